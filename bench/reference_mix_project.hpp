// A 1920 x 1080 drawing layer stored the way an animation package stores a
// drawing that changes a little from frame to frame: 24 SRAW frames, block
// size 64. Frame 0 is all pixel records. In every later frame, 5 % of the
// blocks are pixel records, 6 % are references within the frame (to a
// pixel record of the same frame) and the other 89 % refer to the most
// recent earlier frame that stored that block itself (a pixel record or a
// reference within that frame), so references reach 1 to 23 frames back and
// neighbouring blocks draw from different frames.
//
// Built with the test fixture writers, with the RGBA frames the layer is
// meant to decode to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_frames.hpp"
#include "fixture_project.hpp"

namespace bench {

struct ReferenceMix {
    fx::Bytes bytes;
    std::vector<fx::Bytes> images;
    uint64_t pixel_records = 0, in_frame_refs = 0, earlier_refs = 0, farthest_back = 0;
};

inline ReferenceMix make_reference_mix(uint64_t width = 1920, uint64_t height = 1080, int frames = 24,
                                       uint32_t block_size = 64) {
    ReferenceMix mix;
    // What pixel records show: blocks of a few drawings.
    std::vector<fx::Bytes> drawings;
    for (int k = 0; k < 4; ++k) drawings.push_back(benchframes::drawing_frame(width, height, k * 5));
    const uint64_t grid = fx::grid_block_count(block_size, width, height);
    const uint64_t per_row = (width + block_size - 1) / block_size;
    // Blocks of full height (not in the last band), where in-frame
    // references land on a block of the same shape.
    const uint64_t full = height % block_size == 0 ? grid : grid - per_row;
    // Over the whole layer 5 % pixel records and 6 % references within the
    // frame. Frame 0 stores every block itself: four fifths as pixel
    // records, the rest as references within the frame; the later frames
    // share what remains of both evenly.
    const uint64_t all = grid * uint64_t(frames);
    const uint64_t first_pixels = grid * 4 / 5;
    const uint64_t pixels_later = all * 5 / 100 - std::min(all * 5 / 100, first_pixels);
    const uint64_t copies_later = all * 6 / 100 - std::min(all * 6 / 100, grid - first_pixels);
    // How many of the later frames' share frames 1 .. f take together.
    auto share = [&](uint64_t total, int f) { return total * uint64_t(f) / uint64_t(std::max(1, frames - 1)); };

    auto put = [&](fx::Bytes& image, uint64_t index, const fx::Bytes& packed) {
        const fx::Rect r = fx::grid_block(index, block_size, width, height);
        for (uint64_t i = 0; i < r.rows; ++i)
            std::copy_n(packed.data() + i * r.cols * 4, r.cols * 4, image.data() + ((r.y0 + i) * width + r.x0) * 4);
    };

    benchframes::Rng rng(42);
    std::vector<int> stored_in(grid, 0);  // the frame that last stored each block
    fx::LayerPlan layer;
    layer.name = "Mix";
    for (int f = 0; f < frames; ++f) {
        fx::Bytes image = f == 0 ? fx::Bytes(width * height * 4, 0) : mix.images.back();
        std::vector<fx::Bytes> records(grid);
        std::vector<uint8_t> kind(grid, 0);  // 0 earlier reference, 1 pixel record, 2 in-frame reference
        const uint64_t changed = share(pixels_later, f) - share(pixels_later, std::max(0, f - 1));
        const uint64_t copied = f == 0 ? grid - first_pixels : share(copies_later, f) - share(copies_later, f - 1);
        // Distinct blocks of full height, in [from, full).
        auto pick = [&](uint64_t count, uint64_t from, uint8_t as) {
            for (uint64_t n = 0; n < count && n < full - from;) {
                const uint64_t i = from + rng.next() % (full - from);
                if (kind[i] == 0) kind[i] = as, ++n;
            }
        };
        if (f == 0) {
            pick(copied, 1, 2);  // block 0 stays a pixel record, a target for the others
            for (uint8_t& k : kind) k = k == 0 ? 1 : k;
        } else {
            pick(changed, 0, 1);
            pick(copied, uint64_t(std::find(kind.begin(), kind.end(), 1) - kind.begin()) + 1, 2);
        }
        for (uint64_t i = 0; i < grid; ++i) {
            if (kind[i] != 1) continue;
            const fx::Bytes block =
                fx::packed_block(drawings[(uint64_t(f) + i) % drawings.size()], i, block_size, width, height);
            put(image, i, block);
            records[i] = fx::sraw_block_record(block);
            stored_in[i] = f;
            ++mix.pixel_records;
        }
        for (uint64_t i = 0; i < grid; ++i) {
            if (kind[i] == 2) {
                // A pixel record of this frame before block i.
                uint64_t j = rng.next() % i;
                while (kind[j] != 1) j = (j + 1) % i;
                put(image, i, fx::packed_block(image, j, block_size, width, height));
                records[i] = fx::sraw_ref_record(0, uint32_t(j));
                stored_in[i] = f;
                ++mix.in_frame_refs;
            } else if (kind[i] == 0) {
                const uint64_t back = uint64_t(f - stored_in[i]);
                records[i] = fx::sraw_ref_record(uint32_t(back), uint32_t(i));
                mix.farthest_back = std::max(mix.farthest_back, back);
                ++mix.earlier_refs;
            }
        }
        layer.frames.push_back(fx::sraw_frame(fx::sraw_payload(block_size, records), 2));
        mix.images.push_back(std::move(image));
    }

    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(width), "Height", std::to_string(height), "FrameRate", "24.0"};
    fx::ClipPlan clip{{"Name", "Bench"}, {layer}};
    plan.clips.push_back(std::move(clip));
    mix.bytes = fx::project_bytes(plan);
    return mix;
}

}  // namespace bench

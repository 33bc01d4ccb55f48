// Test fixture: random frames for differential tests. Every frame kind,
// references within and across frames (some reaching before the layer's
// first frame), repeats and patterns, damaged and cut data, and payloads
// split over pieces.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixture_project.hpp"

namespace fx {

// Randomly made frames of a layer of `width` x `height` frames.
struct FrameMaker {
    std::mt19937 rng;
    uint64_t width, height;
    // Nonzero: nearly every SRAW frame has this block size (so that blocks
    // of different frames line up); 0: each frame picks its own.
    uint32_t fixed_block = 0;
    // Blocks held as an animation package holds them: most references take
    // the same block from the frame that last stored it (which refers back
    // to the same frame as the frames between do), among the other shapes.
    bool held = false;
    // Per block of the grid: the frame with pixels (counted from the
    // layer's first) that last stored it, -1 when none did.
    std::vector<int64_t> stored_at;

    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    Bytes picture() {
        Bytes f = pattern_frame(width, height, uint8_t(rng()));
        // Flat areas so that fill runs appear too.
        const uint64_t rows = below(uint32_t(height) + 1);
        for (uint64_t i = 0; i < rows * width * 4; i += 4) f[i] = 0, f[i + 1] = 0, f[i + 2] = 0, f[i + 3] = 0;
        return f;
    }

    // Damage: a cut stream, a flipped byte, or trailing garbage.
    void damage(std::vector<Bytes>& pieces) {
        if (pieces.empty()) return;
        Bytes& p = pieces[below(uint32_t(pieces.size()))];
        switch (below(3)) {
            case 0: p.resize(p.size() / 2); break;
            case 1: if (!p.empty()) p[below(uint32_t(p.size()))] ^= uint8_t(1 + below(255)); break;
            default: p.push_back(0x78), p.push_back(uint8_t(rng())); break;
        }
    }

    FramePlan dbod() {
        Bytes payload = dbod_payload(picture());
        if (chance(10)) payload.resize(payload.size() * 3 / 4);  // a cut run-length stream
        FramePlan f{FramePlan::DBOD, zlib_pieces(payload, 1 + below(3))};
        if (chance(15)) damage(f.pieces);
        return f;
    }

    FramePlan sraw(uint64_t frames_before) {
        const uint32_t block = fixed_block != 0 && !chance(5) ? fixed_block : 1 + below(6);
        const Bytes pic = picture();
        const std::vector<Bytes> blocks = cut_blocks(pic, width, height, block);
        std::vector<Bytes> records;
        const size_t count = blocks.size() + below(3) - (blocks.size() > 2 ? below(3) : 0);
        for (size_t n = 0; n < count; ++n) {
            if (held && n < stored_at.size() && stored_at[n] >= 0 && chance(60)) {
                records.push_back(sraw_ref_record(uint32_t(int64_t(frames_before) - stored_at[n]), uint32_t(n)));
                continue;
            }
            if (held && n < stored_at.size()) stored_at[n] = int64_t(frames_before);
            const uint32_t roll = below(100);
            // Often the block at the same place: stretches of blocks
            // unchanged since an earlier frame.
            const uint32_t index = chance(50) ? uint32_t(n) : below(uint32_t(blocks.size() + 2));
            if (roll < 40 && n < blocks.size()) {
                records.push_back(sraw_block_record(blocks[n]));
            } else if (roll < 55) {
                records.push_back(sraw_ref_record(0, index));  // within the frame
            } else if (roll < 85) {
                // An earlier frame; sometimes one before the layer's first.
                const uint32_t back = 1 + below(uint32_t(frames_before) + (chance(3) ? 2 : 0));
                records.push_back(sraw_ref_record(back, index));
            } else if (roll < 92) {
                records.push_back(sraw_pixel_record({0x05, 1, 2, 3}));  // a cut literal run
            } else {
                records.push_back(sraw_block_record(solid_frame(block, block, uint32_t(rng()))));
            }
        }
        Bytes payload = sraw_payload(block, records, Bytes(below(5), 0xAB));
        if (chance(8)) payload.resize(payload.size() - below(uint32_t(payload.size()) / 2 + 1));
        FramePlan f{FramePlan::SRAW, zlib_pieces(payload, 1 + below(3))};
        if (chance(10)) damage(f.pieces);
        return f;
    }

    LayerPlan layer(const std::string& name) {
        LayerPlan l;
        l.name = name;
        stored_at.assign(held ? size_t(grid_block_count(fixed_block, width, height)) : 0, -1);
        l.fields.frame_offset = int32_t(below(5)) - 2;
        uint64_t with_pixels = 0;
        const uint32_t frames = 1 + below(9);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t roll = below(100);
            if (roll < 30) {
                l.frames.push_back(dbod());
                for (int64_t& at : stored_at) at = int64_t(with_pixels);
                ++with_pixels;
            } else if (roll < 75) {
                l.frames.push_back(sraw(with_pixels));
                ++with_pixels;
            } else {
                const uint32_t kinds[] = {1, 4, 5, 1};
                l.frames.push_back(repeat_frame(kinds[below(4)], chance(50) ? 0 : 2 + below(3)));
            }
        }
        return l;
    }
};

// A project of two clips of two random layers each.
inline ProjectPlan random_project(uint32_t seed, uint32_t fixed_block = 0, bool held = false) {
    FrameMaker m{std::mt19937(seed), 5 + seed % 7, 3 + seed % 5, fixed_block, held, {}};
    ProjectPlan p;
    p.info = {"Width", std::to_string(m.width), "Height", std::to_string(m.height)};
    for (int c = 0; c < 2; ++c) {
        ClipPlan clip{{"Name", "C" + std::to_string(c)}, {}};
        for (int l = 0; l < 2; ++l) clip.layers.push_back(m.layer("L" + std::to_string(l)));
        p.clips.push_back(clip);
    }
    return p;
}

}  // namespace fx

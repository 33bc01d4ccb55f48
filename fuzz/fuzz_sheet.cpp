// Fuzz target: the contact sheet of the bytes, drawn from frames read on
// demand, against the same sheet drawn once every layer is decoded whole
// (read from the layers' own caches): the two must be identical, pixel for
// pixel, or fail alike.
//
// The last byte of the input chooses the sheet (the whole input is the
// project either way): bits 0-5 its width (kGap + 6 * (1 + bits) pixels,
// so that cells of every size up to a few pixels occur); bit 6 set: every
// row shows the timeline frames from two before the first frame any layer
// shows to two after the last, as the repeat modes show them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "container/memory_budget.hpp"
#include "export/contact_sheet.hpp"
#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

// Every frame is scaled, so keep the canvases and the rows small.
constexpr uint64_t kMaxSheetFrameBytes = uint64_t(16) << 10;
constexpr uint64_t kMaxFrames = 256;

struct Sheet {
    std::string error;
    bool over_budget = false;
    std::vector<uint8_t> pixels;
    uint64_t missing = 0;
};

Sheet draw(kes::File& file, const kes::SheetOptions& options) {
    Sheet out;
    try {
        const kes::SheetLayout layout = kes::plan_contact_sheet(file, options);
        out.pixels.resize(size_t(layout.bytes()));
        kes::SheetOptions counted = options;
        counted.missing = [&out](const kes::FrameError&) { ++out.missing; };
        kes::draw_contact_sheet(file, layout, counted, out.pixels.data());
    } catch (const kes::MemoryLimitExceeded& e) {
        out.error = e.what();
        out.over_budget = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

std::optional<std::vector<int64_t>> around_every_layer(const kes::File& file) {
    std::optional<int64_t> lo, hi;
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers)
            if (const std::optional<kes::Layer::OwnFrames> own = layer->frame_range()) {
                lo = std::min(lo.value_or(own->first), own->first);
                hi = std::max(hi.value_or(own->last), own->last);
            }
    std::vector<int64_t> frames;
    for (int64_t f = lo.value_or(0) - 2; f <= hi.value_or(0) + 2 && frames.size() < kMaxFrames; ++f)
        frames.push_back(f);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kes_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kes_fuzz::CpuWatch cpu_watch;
    const kes_fuzz::MemoryWatch watch;
    std::optional<kes::File> file = kes_fuzz::open_project(data, size, kMaxSheetFrameBytes);
    if (!file) return 0;
    uint64_t frames = 0;
    for (const auto& clip : file->clips)
        for (const auto& layer : clip->layers) frames += layer->buffers.size();
    if (frames > kMaxFrames) return 0;
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    kes::SheetOptions options;
    options.max_width = kes::kGap + 6 * (1 + uint64_t(choice & 63));
    options.mark_missing = true;
    if (choice & 64) options.frames = around_every_layer(*file);

    const Sheet on_demand = draw(*file, options);
    for (const auto& clip : file->clips)
        for (const auto& layer : clip->layers) {
            try {
                layer->cache_layer_contents(1);
            } catch (const std::exception&) {
                // The frames decoded before the error stay; the sheet reads
                // the others on demand.
            }
        }
    const Sheet cached = draw(*file, options);
    // Cached layers hold their frames, so only they may pass the budget.
    if (!on_demand.over_budget && !cached.over_budget && (on_demand.error != cached.error || on_demand.pixels != cached.pixels ||
                         on_demand.missing != cached.missing)) {
        std::fprintf(stderr, "the sheet of frames read on demand differs from that of cached layers\n%s\n%s\n",
                     on_demand.error.c_str(), cached.error.c_str());
        std::abort();
    }
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}

// Fuzz target: open the bytes as a project, decode every layer, look up the
// frames around each layer's range under its repeat modes, release.
#include <cstdint>
#include <exception>

#include "fuzz_project.hpp"

namespace {

// The ends and the middle of a handed-out frame are read, so a frame that
// points at freed or unowned memory is caught by the sanitizers (reading
// every byte of every lookup would make large layers slow to fuzz).
uint8_t touch(const kes::FrameCache* cache) {
    if (cache == nullptr || !cache->has_value() || (*cache)->empty()) return 0;
    const kes::Bytes& frame = **cache;
    return uint8_t(frame.front() + frame[frame.size() / 2] + frame.back());
}

// Odd-sized inputs decode on two threads, the others on the calling thread:
// both ways are fuzzed, and the choice repeats for the same input.
void exercise(kes::Layer& layer, unsigned threads) {
    try {
        layer.cache_layer_contents(threads);
    } catch (const std::exception&) {
        // Refused or failed decoding still has to leave a consistent layer.
    }
    const int64_t n = int64_t(layer.buffers.size());
    const int64_t first = layer.frame_offset;
    volatile uint8_t sink = 0;
    auto look = [&](int64_t frame) {
        try {
            sink = uint8_t(sink + touch(layer.get_cache_at_frame(frame)));
        } catch (const std::exception&) {
        }
    };
    // Both sides of the range far enough to wrap each repeat mode twice.
    for (int64_t f = first - 2 * n - 3; f <= first + 3 * n + 3; ++f) look(f);
    look(INT64_MIN);
    look(INT64_MAX);
    layer.clear_layer_contents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kes_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<kes::File> file = kes_fuzz::open_project(data, size);
    if (!file) return 0;
    for (const auto& clip : file->clips)
        for (const auto& layer : clip->layers)
            if (layer) exercise(*layer, size % 2 == 1 ? 2 : 1);
    // Every layer released: nothing may stay counted against the budget.
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}

// Fuzz target: open the bytes as a project, read the frames around each
// layer's range on demand, decode every layer, look up the same frames under
// its repeat modes and check them against what was read on demand, release.
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

// The ends and the middle of a handed-out frame are read, so a frame that
// points at freed or unowned memory is caught by the sanitizers (reading
// every byte of every lookup would make large layers slow to fuzz).
uint8_t touch(const kes::FrameCache* cache) {
    if (cache == nullptr || !cache->has_value() || (*cache)->empty()) return 0;
    const kes::Bytes& frame = **cache;
    return uint8_t(frame.front() + frame[frame.size() / 2] + frame.back());
}

// A frame as compared: absent (no frame), or a hash of its bytes padded or
// cut to the frame size, as read_frame writes it.
constexpr uint64_t kAbsent = 0;
constexpr uint64_t kThrew = 1;

uint64_t frame_hash(const uint8_t* data, uint64_t have, uint64_t size) {
    uint64_t h = 1469598103934665603ull;
    for (uint64_t i = 0; i < size; ++i) h = (h ^ (i < have ? data[i] : 0)) * 1099511628211ull;
    return h | 2;  // never kAbsent or kThrew
}

// Frames read on demand before anything of the layer is decoded.
std::vector<uint64_t> read_on_demand(kes::Layer& layer, int64_t first, int64_t last) {
    std::vector<uint64_t> seen;
    std::vector<uint8_t> out(size_t(layer.frame_size.bytes()));
    for (int64_t f = first; f <= last; ++f) {
        try {
            seen.push_back(layer.read_frame(f, out.data(), out.size()) ? frame_hash(out.data(), out.size(), out.size())
                                                                       : kAbsent);
        } catch (const std::exception&) {
            seen.push_back(kThrew);
        }
    }
    return seen;
}

// Odd-sized inputs decode on two threads, the others on the calling thread:
// both ways are fuzzed, and the choice repeats for the same input.
void exercise(kes::Layer& layer, unsigned threads) {
    const int64_t n = int64_t(layer.buffers.size());
    const int64_t first = layer.frame_offset;
    const int64_t read_from = first - n - 2, read_to = first + 2 * n + 2;
    const std::vector<uint64_t> on_demand = read_on_demand(layer, read_from, read_to);
    bool cached = true;
    try {
        layer.cache_layer_contents(threads);
    } catch (const std::exception&) {
        // Refused or failed decoding still has to leave a consistent layer.
        cached = false;
    }
    // Where the whole layer decoded, every frame read on demand (that was
    // not refused) is the frame the lookup gives.
    const uint64_t frame_bytes = layer.frame_size.bytes();
    for (int64_t f = read_from; cached && f <= read_to; ++f) {
        const uint64_t seen = on_demand[size_t(f - read_from)];
        if (seen == kThrew) continue;
        const kes::FrameCache* cache = layer.get_cache_at_frame(f);
        const uint64_t want = cache->has_value() ? frame_hash((*cache)->data(), (*cache)->size(), frame_bytes) : kAbsent;
        if (seen != want) __builtin_trap();
    }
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
    const kes_fuzz::CpuWatch cpu_watch;
    const kes_fuzz::MemoryWatch watch;
    std::optional<kes::File> file = kes_fuzz::open_project(data, size);
    if (!file) return 0;
    for (const auto& clip : file->clips)
        for (const auto& layer : clip->layers)
            if (layer) exercise(*layer, size % 2 == 1 ? 2 : 1);
    // Every layer released (and the file with it, which drops what reading
    // on demand keeps: the block-source index), and the frames kept for
    // reuse freed: nothing may stay counted against the budget.
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}

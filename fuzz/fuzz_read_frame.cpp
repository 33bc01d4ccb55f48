// Fuzz target: frames read on demand (Layer::read_frame) in an order the
// input chooses, checked against decoding the layer whole.
//
// The input's last bytes choose the frames (the whole input is the project
// either way: bytes after its last chunk are legal). Each of its last
// kReads bytes names one frame of every layer, read in that order: 0xFF
// the last timeline frame, 0xFE the first, any other value v the frame
// v % (3n + 8) - n - 4 counted from the layer's first frame (n frames in
// its list), so that frames before, inside and after the layer, under every
// repeat mode, are read, some twice, in any order. The byte before those
// sets the buffer read into: bit 0 a buffer a few bytes short of the frame,
// bit 1 a few bytes longer; bits 2-3 how many bytes of frames read_frame
// keeps between reads (none, one frame, all); bit 4 reads under a budget of
// two frames and their decoding buffers.
//
// Where the layer also decodes whole within the budget, every frame that
// was read is the bytes cache_layer_contents() then get_cache_at_frame()
// give, cut or zero-filled to the buffer: a differential check of the
// reader (its index of block sources, its cache of recent reads) against
// decoding every frame in list order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "buffers/decode_limits.hpp"
#include "container/memory_budget.hpp"
#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

constexpr size_t kReads = 6;

struct Read {
    int64_t frame = 0;
    bool threw = false;
    bool decoded = false;
    std::vector<uint8_t> bytes;
};

int64_t frame_named(uint8_t v, const kes::Layer& layer) {
    if (v == 0xFF) return INT64_MAX;
    if (v == 0xFE) return INT64_MIN;
    const int64_t n = int64_t(layer.buffers.size());
    return layer.frame_offset + int64_t(v % uint64_t(3 * n + 8)) - n - 4;
}

void exercise(kes::Layer& layer, const uint8_t* tail, size_t tail_len, uint8_t setup) {
    const uint64_t frame_bytes = layer.frame_size.bytes();
    uint64_t capacity = frame_bytes;
    if ((setup & 1) != 0) capacity -= std::min<uint64_t>(capacity, 3);
    if ((setup & 2) != 0) capacity += 5;
    const unsigned keep = (setup >> 2) & 3;
    const bool tight = (setup & 16) != 0;

    std::vector<Read> reads;
    {
        uint64_t previous = 0;
        // Tight: about two frames and the largest payload any frame of this
        // size may inflate to, beside what is in use.
        if (tight)
            previous = kes::set_memory_limit(kes::memory_in_use() + 2 * frame_bytes +
                                             kes::sraw_payload_limit_any(layer.frame_size));
        for (size_t k = 0; k < tail_len; ++k) {
            Read r;
            r.frame = frame_named(tail[k], layer);
            r.bytes.assign(size_t(capacity), 0xA5);  // read_frame writes every byte
            try {
                r.decoded = layer.read_frame(r.frame, r.bytes.data(), capacity);
            } catch (const std::exception&) {
                r.threw = true;
            }
            reads.push_back(std::move(r));
            if (keep == 0) layer.keep_frames_read(0);
            if (keep == 1) layer.keep_frames_read(frame_bytes);
        }
        if (tight) kes::set_memory_limit(previous);
    }

    try {
        layer.cache_layer_contents(1);
    } catch (const std::exception&) {
        // Refused or failed: nothing to compare against; the layer must
        // still be left consistent for the release below.
        layer.clear_layer_contents();
        return;
    }
    for (const Read& r : reads) {
        if (r.threw) continue;
        const kes::FrameCache* cache = layer.get_cache_at_frame(r.frame);
        if (r.decoded != cache->has_value()) __builtin_trap();
        if (!r.decoded) continue;
        // The frame as read_frame writes it: cut or zero-filled to the buffer.
        std::vector<uint8_t> want(size_t(capacity), 0);
        const uint64_t have = std::min<uint64_t>(capacity, (*cache)->size());
        if (have > 0) std::memcpy(want.data(), (*cache)->data(), size_t(have));
        if (want != r.bytes) __builtin_trap();
    }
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
    const size_t tail_len = std::min(size, kReads);
    const uint8_t* tail = data + size - tail_len;
    const uint8_t setup = size > kReads ? data[size - kReads - 1] : 0;
    for (const auto& clip : file->clips)
        for (const auto& layer : clip->layers)
            if (layer) exercise(*layer, tail, tail_len, setup);
    // Every layer released (and with the file what reading on demand kept),
    // and the frames kept for reuse freed: nothing may stay counted.
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}

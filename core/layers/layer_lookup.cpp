// Which frame a layer shows at a timeline frame number, and decoding or
// dropping all of a layer's frames at once.
//
// Entry 0 of `buffers` is shown at frame_offset, entry 1 one frame later and
// so on. Outside that range the repeat mode of the side decides: REPEAT
// cycles, PINGPONG runs forth and back, HOLD keeps the end frame, anything
// else shows the blank frame. REPEAT and PINGPONG are anchored at
// frame_offset on both sides, so they continue the layer without a seam.
#include <fmt/format.h>

#include <stdexcept>
#include <variant>

#include "layers/layer.hpp"

namespace kes {

namespace {

// The distance of a frame from frame_offset may not fit 64 bits (any int64
// frame minus any int32 offset), so it is computed in 128 bits.
using Wide = __int128;

Wide mod_plus(Wide x, Wide y) { return ((x % y) + y) % y; }

}  // namespace

void Layer::throw_no_frames(int64_t frame, repeat_t mode) const {
    throw std::out_of_range(fmt::format("{} holds no frames, so its repeat mode {} has none to show at frame {}",
                                        where(), repeat_t_to_str(mode), frame));
}

const FrameCache* Layer::get_cache_at_frame(const int64_t& frame) {
    const Wide n = Wide(buffers.size());
    const Wide d = Wide(frame) - Wide(frame_offset);
    if (d >= 0 && d < n) return in_range_cache(uint64_t(d));

    const repeat_t mode = d < 0 ? repeat_in_type : repeat_out_type;
    switch (mode) {
        case repeat_t::REPEAT:
            // A layer without entries has no cycle to run through.
            if (n == 0) return blank_frame.get();
            return in_range_cache(uint64_t(mod_plus(d, n)));
        case repeat_t::PINGPONG: {
            if (n == 0) throw_no_frames(frame, mode);
            if (n == 1) return in_range_cache(0);
            if (n == 2) return in_range_cache(uint64_t(d & 1));
            const Wide period = 2 * n - 2;
            const Wide g = mod_plus(d, period);
            return in_range_cache(uint64_t(g < n ? g : period - g));
        }
        case repeat_t::HOLD:
            if (n == 0) throw_no_frames(frame, mode);
            if (d < 0) return in_range_cache(0);
            return in_range_cache(uint64_t(n - 1));
        default:
            return blank_frame.get();
    }
}

const FrameCache* Layer::in_range_cache(const uint64_t& index) {
    if (index >= buffers.size())
        throw std::out_of_range(
            fmt::format("{} has no frame entry {}: it holds {} entries", where(), index, buffers.size()));
    const std::unique_ptr<BufferVariant>& entry = buffers[index];
    if (!entry || entry->valueless_by_exception()) return blank_frame.get();
    switch (entry->index()) {
        case 0: return &std::get<0>(*entry).cache;
        case 1: return &std::get<1>(*entry).cache;
        default: return &std::get<2>(*entry).get_ref_cache();
    }
}

void Layer::cache_layer_contents() {
    // In list order: SRAW frames reuse blocks of earlier frames, and a
    // repeat's target always lies before it. Nothing is copied.
    guarded_decode([this] {
        for (const std::unique_ptr<BufferVariant>& entry : buffers) {
            if (!entry || entry->valueless_by_exception()) continue;
            std::visit([](auto& buffer) { buffer.ensure_decoded(); }, *entry);
        }
    });
}

void Layer::clear_layer_contents() {
    // The shared blank frame is never touched.
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        if (!entry || entry->valueless_by_exception()) continue;
        std::visit([](auto& buffer) { buffer.clear_cache(); }, *entry);
    }
    frame_memory.release();
}

}  // namespace kes

// Which frame a layer shows at a timeline frame number.
//
// Entry 0 of `buffers` is shown at frame_offset, entry 1 one frame later and
// so on. Outside that range the repeat mode of the side decides: REPEAT
// cycles, PINGPONG runs forth and back, HOLD keeps the end frame, anything
// else shows the blank frame. REPEAT and PINGPONG are anchored at
// frame_offset on both sides, so they continue the layer without a seam.
#include <fmt/format.h>

#include <stdexcept>
#include <variant>

#include "container/checked_arithmetic.hpp"
#include "layers/layer.hpp"
#include "layers/pingpong.hpp"

namespace kes {

void Layer::throw_no_frames(int64_t frame, repeat_t mode) const {
    throw std::out_of_range(fmt::format("{} holds no frames, so its repeat mode {} has none to show at frame {}",
                                        where(), repeat_t_to_str(mode), frame));
}

std::optional<Layer::OwnFrames> Layer::frame_range() const {
    const uint64_t n = buffers.size();
    if (n == 0) return std::nullopt;
    // frame_offset comes from a 32-bit field and n is bounded by the file
    // size, so the last frame number fits; the sum is done unsigned anyway.
    return OwnFrames{frame_offset, static_cast<int64_t>(static_cast<uint64_t>(frame_offset) + (n - 1))};
}

std::optional<uint64_t> Layer::position_at_frame(const int64_t& frame) const {
    const uint64_t n = buffers.size();
    // The distance from the layer's first frame may not fit 64 bits (any
    // frame number minus any offset): after the first frame it is taken
    // unsigned, exact for two numbers in order, and a mode that cycles
    // takes it modulo its cycle.
    const bool before = frame < frame_offset;
    if (!before && uint64_t(frame) - uint64_t(frame_offset) < n) return uint64_t(frame) - uint64_t(frame_offset);

    const repeat_t mode = before ? repeat_in_type : repeat_out_type;
    switch (mode) {
        case repeat_t::REPEAT:
            // A layer without entries has no cycle to run through.
            if (n == 0) return std::nullopt;
            return difference_mod(frame, frame_offset, n);
        case repeat_t::PINGPONG: {
            if (n == 0) throw_no_frames(frame, mode);
            if (n == 1) return 0;
            return pingpong_position(difference_mod(frame, frame_offset, pingpong_period(n)), n);
        }
        case repeat_t::HOLD:
            if (n == 0) throw_no_frames(frame, mode);
            if (before) return 0;
            return n - 1;
        default:
            return std::nullopt;
    }
}

const FrameCache* Layer::get_cache_at_frame(const int64_t& frame) {
    const std::optional<uint64_t> position = position_at_frame(frame);
    if (!position) return blank_frame.get();
    return in_range_cache(*position);
}

const FrameCache* Layer::in_range_cache(const uint64_t& index) {
    if (index >= buffers.size())
        throw std::out_of_range(
            fmt::format("{} has no frame entry {}: it holds {} entries", where(), index, buffers.size()));
    const std::unique_ptr<BufferVariant>& entry = buffers[index];
    if (!usable(entry)) return blank_frame.get();
    if (const auto* repeat = std::get_if<Buffer_SRAW_Repeat>(entry.get())) return &repeat->get_ref_cache();
    return &pixel_buffer(entry)->cache;
}

}  // namespace kes

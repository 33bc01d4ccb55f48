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

const FrameCache* Layer::get_cache_at_frame(const int64_t& frame) {
    const WideInt n = WideInt(buffers.size());
    const WideInt d = WideInt(frame) - WideInt(frame_offset);
    if (d >= 0 && d < n) return in_range_cache(uint64_t(d));

    const repeat_t mode = d < 0 ? repeat_in_type : repeat_out_type;
    switch (mode) {
        case repeat_t::REPEAT:
            // A layer without entries has no cycle to run through.
            if (n == 0) return blank_frame.get();
            return in_range_cache(uint64_t(floor_mod(d, n)));
        case repeat_t::PINGPONG: {
            if (n == 0) throw_no_frames(frame, mode);
            if (n == 1) return in_range_cache(0);
            return in_range_cache(pingpong_position(d, uint64_t(n)));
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

}  // namespace kes

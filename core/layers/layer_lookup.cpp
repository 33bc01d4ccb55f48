// Which frame a layer shows at a timeline frame number.
//
// Entry 0 of `buffers` is shown at frame_offset, entry 1 one frame later and
// so on. Outside that range the repeat mode of the side decides: REPEAT
// cycles, PINGPONG runs forth and back, HOLD keeps the end frame, anything
// else shows the blank frame. REPEAT and PINGPONG are anchored at
// frame_offset on both sides, so they continue the layer without a seam.
#include <variant>

#include "layers/layer.hpp"
#include "layers/pingpong.hpp"

namespace kes {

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
            if (n <= 1) return in_range_cache(0);  // out of range when n is 0
            return in_range_cache(pingpong_position(d, uint64_t(n)));
        }
        case repeat_t::HOLD:
            if (d < 0 || n == 0) return in_range_cache(0);
            return in_range_cache(uint64_t(n - 1));
        default:
            return blank_frame.get();
    }
}

const FrameCache* Layer::in_range_cache(const uint64_t& index) {
    const std::unique_ptr<BufferVariant>& entry = buffers.at(index);
    if (!entry || entry->valueless_by_exception()) return blank_frame.get();
    switch (entry->index()) {
        case 0: return &std::get<0>(*entry).cache;
        case 1: return &std::get<1>(*entry).cache;
        default: return &std::get<2>(*entry).get_ref_cache();
    }
}

}  // namespace kes

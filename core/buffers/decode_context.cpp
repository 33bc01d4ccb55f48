#include "buffers/decode_context.hpp"

#include <variant>

#include "buffers/layer_frames.hpp"

namespace kes {

const FrameCache& DecodeContext::earlier_frame(uint64_t position) {
    if (earlier_ != nullptr) return earlier_->decoded_frame(position);
    if (waiter_ != nullptr) waiter_->wait_decoded(position);
    return pixel_buffer(layer_->buffers[position])->cache;
}

}  // namespace kes

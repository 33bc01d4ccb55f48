#include "buffers/decode_context.hpp"

#include <variant>

#include "buffers/layer_frames.hpp"

namespace kes {

const FrameCache& DecodeContext::earlier_frame(uint64_t position) {
    if (earlier_ != nullptr) return earlier_->decoded_frame(position);
    if (waiter_ != nullptr) waiter_->wait_decoded(position);
    BufferVariant& entry = *layer_->buffers[position];
    if (auto* dbod = std::get_if<Buffer_DBOD>(&entry)) return dbod->cache;
    return std::get<Buffer_SRAW>(entry).cache;
}

}  // namespace kes

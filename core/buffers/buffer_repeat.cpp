/*
 * Forwards decoding and frame lookup to the target buffer, so the pixels stay in the target's
 * cache and repeats of one target share a single decoding.
 */
#include "buffers/buffer_repeat.hpp"

#include "buffers/buffer_dbod.hpp"
#include "buffers/buffer_sraw.hpp"
#include "buffers/decode_context.hpp"

namespace kes {

// An empty ByteSpan, not a SpanList: a repeat has no pieces to inflate.
Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(RepeatTarget ref) : reference(ref), sampled(false) { source = ByteSpan{}; }

Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(RepeatTarget ref, const bool& /*flag*/) : reference(ref), sampled(true) {
    source = ByteSpan{};
}

void Buffer_SRAW_Repeat::ensure_decoded(DecodeContext& context) {
    std::visit(
        [&](auto* target) {
            // A failed decoding leaves the target's cache absent, so the next call tries again.
            if (target != nullptr) target->ensure_decoded(context);
        },
        reference);
}

Buffer* Buffer_SRAW_Repeat::target() const {
    // Both alternatives must return one type, hence the explicit Buffer*.
    return std::visit([](auto* shown) -> Buffer* { return shown; }, reference);
}

uint64_t Buffer_SRAW_Repeat::target_frame_index() const {
    // 0 is also a real index; only target() tells a null target apart.
    return std::visit([](auto* shown) -> uint64_t { return shown != nullptr ? shown->frame_index : 0; }, reference);
}

const FrameCache& Buffer_SRAW_Repeat::get_ref_cache() const {
    const FrameCache* shown = &cache;
    std::visit(
        [&](auto* target) {
            if (target != nullptr) shown = &target->cache;
        },
        reference);
    return *shown;
}

}  // namespace kes

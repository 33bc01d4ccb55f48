#include "buffers/buffer_repeat.hpp"

#include "buffers/buffer_dbod.hpp"
#include "buffers/buffer_sraw.hpp"

namespace kes {

namespace {

// Runs `fn` on the target when the repeat has one; `none` otherwise.
template <class Fn, class None>
auto with_target(const RepeatTarget& ref, Fn fn, None none) {
    return std::visit(
        [&](auto* target) {
            if (target == nullptr) return none();
            return fn(*target);
        },
        ref);
}

}  // namespace

Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(RepeatTarget ref) : reference(ref), sampled(false) {
    kind = 0;
    source = ByteSpan{};
}

// The flag marks repeats made by a repeat pattern; its value is not read.
Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(RepeatTarget ref, const bool& /*flag*/) : reference(ref), sampled(true) {
    kind = 0;
    source = ByteSpan{};
}

Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(Buffer_SRAW* target) : Buffer_SRAW_Repeat(RepeatTarget(target)) {}

Buffer_SRAW_Repeat::Buffer_SRAW_Repeat(Buffer_DBOD* target) : Buffer_SRAW_Repeat(RepeatTarget(target)) {}

void Buffer_SRAW_Repeat::unroll_source_to_cache() {
    with_target(
        reference, [](auto& t) { t.unroll_source_to_cache(); }, [] {});
}

Bytes Buffer_SRAW_Repeat::get_framebuffer() {
    return with_target(
        reference, [](auto& t) { return t.get_framebuffer(); }, [] { return Bytes{}; });
}

void Buffer_SRAW_Repeat::ensure_decoded() {
    with_target(
        reference, [](auto& t) { t.ensure_decoded(); }, [] {});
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

bool Buffer_SRAW_Repeat::has_target() const {
    return std::visit([](auto* target) { return target != nullptr; }, reference);
}

}  // namespace kes

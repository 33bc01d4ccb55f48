// Repeat buffers show their target's frame without a copy of their own.
#include <gtest/gtest.h>

#include "buffers/layer_frames.hpp"
#include "buffer_probe.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

struct Target {
    Bytes piece;
    kes::Buffer_DBOD dbod;

    explicit Target(const Bytes& frame, uint64_t w, uint64_t h)
        : piece(fx::zlib(fx::dbod_payload(frame))), dbod(info(w, h), kes::SpanList{{piece.data(), piece.size()}}) {}

    static kes::FrameSize info(uint64_t w, uint64_t h) { return kes::FrameSize::checked(w, h); }
};

TEST(BufferRepeat, ShowsTheTargetsCache) {
    const Bytes frame = fx::pattern_frame(6, 5);
    Target t(frame, 6, 5);
    kes::Buffer_SRAW_Repeat a(&t.dbod);
    kes::Buffer_SRAW_Repeat b(kes::RepeatTarget(&t.dbod));
    EXPECT_EQ(a.size.bytes(), 0u);
    EXPECT_FALSE(a.sampled);

    // Not decoded yet: nothing shown; decoding the repeat decodes the target.
    EXPECT_FALSE(a.get_ref_cache().has_value());
    EXPECT_EQ(probe::framebuffer(a), frame);
    EXPECT_EQ(&a.get_ref_cache(), &t.dbod.cache);
    EXPECT_EQ(&b.get_ref_cache(), &t.dbod.cache);
    EXPECT_EQ(probe::framebuffer(b), frame);
    EXPECT_FALSE(a.has_buffer());  // no pixels of its own
    EXPECT_FALSE(a.cache.has_value());

    // Clearing the repeat leaves the target; clearing the target empties both.
    a.clear_cache();
    EXPECT_TRUE(t.dbod.has_buffer());
    t.dbod.clear_cache();
    EXPECT_FALSE(a.get_ref_cache().has_value());
}

TEST(BufferRepeat, EnsureDecodedWarmsTheTargetWithoutCopying) {
    const Bytes frame = fx::pattern_frame(4, 4);
    Target t(frame, 4, 4);
    kes::Buffer_SRAW_Repeat r(&t.dbod);
    probe::ensure_decoded(r);
    ASSERT_TRUE(t.dbod.has_buffer());
    const uint8_t* data = t.dbod.cache->data();
    probe::ensure_decoded(r);  // already decoded: the same array stays
    EXPECT_EQ(t.dbod.cache->data(), data);
    EXPECT_EQ(r.get_ref_cache(), frame);

    EXPECT_FALSE(r.cache.has_value());
}

TEST(BufferRepeat, WithoutTargetShowsNothing) {
    const bool flag = true;
    for (kes::Buffer_SRAW_Repeat r : {kes::Buffer_SRAW_Repeat(static_cast<kes::Buffer_SRAW*>(nullptr)),
                                      kes::Buffer_SRAW_Repeat(kes::RepeatTarget{}, flag)}) {
        probe::ensure_decoded(r);
        EXPECT_TRUE(probe::framebuffer(r).empty());
        EXPECT_FALSE(r.get_ref_cache().has_value());
    }
    EXPECT_TRUE(kes::Buffer_SRAW_Repeat(kes::RepeatTarget{}, flag).sampled);
}

}  // namespace

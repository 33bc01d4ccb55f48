// Block grid placement, block sampling of a cached frame, and the shared
// cache behaviour of frame buffers.
#include <gtest/gtest.h>

#include "buffers/block_grid.hpp"
#include "buffers/buffer_dbod.hpp"
#include "buffer_probe.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

TEST(BlockGrid, PlacesBlocksRowMajor) {
    struct Case {
        uint64_t index, block_size, width, height;
        kes::BlockRect expected;
    } cases[] = {
        // 100 x 70 with block size 64: two blocks per row, edges narrower.
        {0, 64, 100, 70, {0, 0, 64, 64}},
        {1, 64, 100, 70, {64, 0, 36, 64}},
        {2, 64, 100, 70, {0, 64, 64, 6}},
        {3, 64, 100, 70, {64, 64, 36, 6}},
        {4, 64, 100, 70, {0, 0, 0, 0}},
        {5, 4, 8, 8, {4, 8, 0, 0}},  // below the frame
        {3, 3, 8, 8, {0, 3, 3, 3}},
        {2, 3, 8, 8, {6, 0, 2, 3}},
        {0, 1000, 8, 8, {0, 0, 8, 8}},
        // Damaged sizes: no pixels, no division by zero, no wrap.
        {0, 0, 100, 70, {0, 0, 0, 0}},
        {0, 64, 0, 70, {0, 0, 0, 0}},
        {0, 64, 100, 0, {0, 0, 0, 0}},
        {uint64_t(1) << 40, uint64_t(1) << 32, 1, uint64_t(1) << 40, {0, 0, 0, 0}},
        {~uint64_t(0), 2, ~uint64_t(0), ~uint64_t(0), {~uint64_t(0) - 1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        const kes::BlockRect r = kes::place_block(c.index, c.block_size, c.width, c.height);
        const bool empty = c.expected.cols == 0;
        SCOPED_TRACE(testing::Message() << "block " << c.index << " size " << c.block_size << " in " << c.width
                                        << "x" << c.height);
        EXPECT_EQ(r.cols, c.expected.cols);
        EXPECT_EQ(r.rows, c.expected.rows);
        if (!empty) {
            EXPECT_EQ(r.x0, c.expected.x0);
            EXPECT_EQ(r.y0, c.expected.y0);
        }
    }
}

kes::FrameSize info_of(uint64_t w, uint64_t h) { return kes::FrameSize::checked(w, h); }

kes::Buffer_DBOD cached_buffer(uint64_t w, uint64_t h, Bytes frame) {
    kes::Buffer_DBOD buf(info_of(w, h), kes::SpanList{});
    buf.cache = probe::bytes(frame);
    return buf;
}

TEST(SampleBlock, CopiesPackedBlocksOfTheCachedFrame) {
    const Bytes frame = fx::pattern_frame(100, 70);
    const kes::Buffer_DBOD buf = cached_buffer(100, 70, frame);
    for (uint64_t bs : {64u, 30u, 7u})
        for (uint64_t i = 0; i < fx::grid_block_count(bs, 100, 70) + 1; ++i)
            EXPECT_EQ(buf.sample_block(i, bs), fx::packed_block(frame, i, bs, 100, 70)) << bs << " " << i;
    EXPECT_TRUE(buf.sample_block(0, 0).empty());
}

TEST(SampleBlock, NothingCachedOrShortFrame) {
    const kes::Buffer_DBOD none(info_of(100, 70), kes::SpanList{});
    EXPECT_TRUE(none.sample_block(0, 64).empty());

    // A frame that decoded short: bytes past its end sample as 0.
    const Bytes full = fx::pattern_frame(10, 4);
    const Bytes shorter(full.begin(), full.begin() + (2 * 10 + 5) * 4 + 2);  // 2 rows, 5.5 pixels
    const kes::Buffer_DBOD buf = cached_buffer(10, 4, shorter);
    Bytes expected = fx::packed_block(full, 1, 8, 10, 4);  // x 8..9, rows 0..3
    // Rows 2 and 3 lie past the end (row 2 holds pixels 0..4 and half of 5).
    std::fill(expected.begin() + 2 * 8, expected.end(), 0);
    EXPECT_EQ(buf.sample_block(1, 8), expected);

    Bytes left = fx::packed_block(full, 0, 8, 10, 4);
    std::fill(left.begin() + 2 * 32 + 5 * 4 + 2, left.end(), 0);
    EXPECT_EQ(buf.sample_block(0, 8), left);

    const kes::Buffer_DBOD empty = cached_buffer(10, 4, {});
    EXPECT_EQ(empty.sample_block(0, 8), Bytes(8 * 4 * 4, 0));
}

TEST(BufferCache, EmptyFrameCountsAsHeldAndIsNotDecodedAgain) {
    // An empty DBOD stream: the frame is present and empty.
    const Bytes piece = fx::zlib(fx::dbod_payload_from_stream({}));
    kes::Buffer_DBOD buf(info_of(4, 4), kes::SpanList{{piece.data(), piece.size()}});
    EXPECT_FALSE(buf.has_buffer());
    EXPECT_TRUE(probe::framebuffer(buf).empty());
    EXPECT_TRUE(buf.has_buffer());

    // With a cached frame nothing is decoded again: a source that cannot
    // decode would print.
    buf.source = kes::ByteSpan{};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(probe::framebuffer(buf).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(buf.has_buffer());

    buf.clear_cache();
    EXPECT_FALSE(buf.has_buffer());
    buf.clear_cache();  // nothing cached: nothing happens
    EXPECT_FALSE(buf.has_buffer());
}

}  // namespace

// Frames stored as one whole-frame run-length stream.
#include <gtest/gtest.h>

#include <string>

#include "buffers/buffer_dbod.hpp"
#include "buffer_probe.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

kes::FrameSize info_of(uint64_t w, uint64_t h) { return kes::FrameSize::checked(w, h); }

// Data pieces kept alive for the spans that view them.
kes::SpanList spans(const std::vector<Bytes>& pieces) {
    kes::SpanList list;
    for (const Bytes& p : pieces) list.push_back({p.data(), p.size()});
    return list;
}

TEST(BufferDBOD, DecodesAFrameSplitOverPieces) {
    const Bytes frame = fx::pattern_frame(37, 23, 9);
    for (size_t n : {1u, 3u}) {
        const std::vector<Bytes> pieces = fx::zlib_pieces(fx::dbod_payload(frame), n);
        kes::Buffer_DBOD buf(info_of(37, 23), spans(pieces));
        EXPECT_FALSE(buf.has_buffer());  // nothing decoded at construction
        EXPECT_EQ(probe::framebuffer(buf), frame) << n << " pieces";
        probe::decode(buf);  // decoding again gives the same frame
        EXPECT_EQ(buf.cache, frame);
    }
}

TEST(BufferDBOD, WhatTheStreamYieldsIsTheFrame) {
    const Bytes frame = fx::pattern_frame(8, 4);
    const Bytes half(frame.begin(), frame.begin() + long(frame.size() / 2));
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        Bytes expected;
    } cases[] = {
        {"no pieces", {}, {}},
        {"header only", {fx::zlib(Bytes(8, 1))}, {}},
        {"header and a lone ninth byte", {fx::zlib(Bytes(9, 1))}, {}},
        {"short frame", {fx::zlib(fx::dbod_payload(half))}, half},
        {"one spare byte", {fx::zlib(fx::concat({fx::dbod_payload(frame), {0x42}}))}, frame},
    };
    for (const Case& c : cases) {
        kes::Buffer_DBOD buf(info_of(8, 4), spans(c.pieces));
        probe::decode(buf);
        ASSERT_TRUE(buf.has_buffer()) << c.name;
        EXPECT_EQ(*buf.cache, c.expected) << c.name;
        EXPECT_EQ(probe::framebuffer(buf), c.expected) << c.name;
    }
}

TEST(BufferDBOD, PieceThatFailsToInflateAddsNothing) {
    const Bytes frame = fx::pattern_frame(5, 5);
    const std::vector<Bytes> pieces = {fx::zlib(Bytes(8, 0)), Bytes{1, 2, 3, 4}, fx::zlib(fx::rle_encode(frame))};
    kes::Buffer_DBOD buf(info_of(5, 5), spans(pieces));
    testing::internal::CaptureStderr();
    probe::decode(buf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Decompression error: -3\n");
    EXPECT_EQ(buf.cache, frame);
}

TEST(BufferDBOD, FailuresLeaveNoFrame) {
    const Bytes frame = fx::pattern_frame(5, 5);
    const std::vector<Bytes> good = {fx::zlib(fx::dbod_payload(frame))};
    // A literal run of 3 pixels with one present: pixel 2 would end at 8 + 9.
    const std::vector<Bytes> bad = {fx::zlib(fx::dbod_payload_from_stream({0x02, 1, 2, 3, 4, 5}))};
    kes::Buffer_DBOD buf(info_of(5, 5), spans(good));
    probe::decode(buf);
    ASSERT_TRUE(buf.has_buffer());

    buf.source = spans(bad);
    testing::internal::CaptureStderr();
    probe::decode(buf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading stream at offset: 17\n");
    EXPECT_FALSE(buf.has_buffer());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(probe::framebuffer(buf).empty());  // tries again, fails again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading stream at offset: 17\n");

    // A single span is not a source the decoder accepts; the cache stays.
    buf.source = spans(good);
    probe::decode(buf);
    buf.source = kes::ByteSpan{good[0].data(), good[0].size()};
    testing::internal::CaptureStdout();
    probe::decode(buf);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Source incorrect\n");
    EXPECT_EQ(buf.cache, frame);
}

}  // namespace

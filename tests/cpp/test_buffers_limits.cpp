// Bounds on what decoding damaged or hostile data may produce: peeks at a
// payload header, run-length output limits, and how the frame buffers apply
// the limits (the inflate limit itself is in the zlib table).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "buffers/buffer_dbod.hpp"
#include "buffers/buffer_sraw.hpp"
#include "buffers/stream_decoders.hpp"
#include "fixture_bomb.hpp"
#include "buffer_probe.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

constexpr uint64_t kMiB = uint64_t(1) << 20;

kes::ByteSpan span_of(const Bytes& b) { return kes::ByteSpan{b.data(), b.size()}; }

kes::SpanList spans(const std::vector<Bytes>& pieces) {
    kes::SpanList list;
    for (const Bytes& p : pieces) list.push_back({p.data(), p.size()});
    return list;
}

kes::FrameSize info_of(uint64_t w, uint64_t h) { return kes::FrameSize::checked(w, h); }

Bytes text_bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 13) ^ (i >> 7));
    return b;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }

std::string over(uint64_t limit) { return "Decompression error: output exceeds " + std::to_string(limit) + " bytes\n"; }

TEST(PeekSpanZlib, GivesTheFirstBytesQuietly) {
    const Bytes a = text_bytes(5000);
    const Bytes za = fx::zlib(a);
    struct Case {
        const char* name;
        Bytes input;
        uint64_t n;
        Bytes expected;
    } cases[] = {
        {"inside one stream", za, 16, prefix(a, 16)},
        {"across streams", fx::concat({fx::zlib({1, 2, 3}), fx::zlib({4, 5, 6})}), 5, {1, 2, 3, 4, 5}},
        {"more than there is", fx::zlib({1, 2, 3}), 16, {1, 2, 3}},
        {"a cut stream gives what came before the cut", prefix(za, za.size() - 10), 16, prefix(a, 16)},
        {"corrupt data gives nothing", {0x12, 0x34, 0x56}, 16, {}},
        {"zero bytes asked", za, 0, {}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kes::peek_span_zlib(span_of(c.input), c.n), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

TEST(DecodeRleSpanLimit, KeepsAPrefixButChecksTheWholeStream) {
    // A literal run of two pixels, then one pixel three times.
    const Bytes stream = {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xFE, 9, 10, 11, 12};
    const Bytes full = {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 11, 10, 9, 12, 11, 10, 9, 12};
    for (uint64_t max_out : {0, 4, 6, 8, 10, 12, 20, 1000}) {
        EXPECT_EQ(kes::decode_rle_span(span_of(stream), 0, max_out), prefix(full, max_out)) << max_out;
    }
    EXPECT_EQ(kes::decode_rle_span(span_of(fx::concat({{7, 7}, stream})), 2, 8), prefix(full, 8));

    // A literal run of six pixels with none present, after the bytes kept.
    const Bytes bad = fx::concat({stream, {0x05, 1, 2}});
    for (uint64_t max_out : {0, 4, 20}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kes::decode_rle_span(span_of(bad), 0, max_out), std::nullopt) << max_out;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading stream at offset: 19\n") << max_out;
    }
}

// DBOD, 16 x 16: the frame is 1024 bytes, the payload may inflate to
// 8 + 2 * 1024 + 1 MiB bytes.
constexpr uint64_t kDbodLimit = 8 + 2 * 1024 + kMiB;

TEST(BufferDBODLimit, FrameIsCutToItsSizeButNotPadded) {
    const Bytes frame = fx::pattern_frame(16, 16, 3);
    const Bytes extra = fx::pattern_frame(16, 5, 9);
    const Bytes half = prefix(frame, frame.size() / 2);
    struct Case {
        const char* name;
        Bytes payload;
        Bytes expected;
    } cases[] = {
        {"stream longer than the frame", fx::dbod_payload(fx::concat({frame, extra})), frame},
        {"stream of the frame", fx::dbod_payload(frame), frame},
        {"short stream stays short", fx::dbod_payload(half), half},
    };
    for (const Case& c : cases) {
        const std::vector<Bytes> pieces = fx::zlib_pieces(c.payload, 2);
        kes::Buffer_DBOD buf(info_of(16, 16), spans(pieces));
        EXPECT_EQ(probe::framebuffer(buf), c.expected) << c.name;
    }
}

TEST(BufferDBODLimit, BombPieceAddsNothing) {
    const std::vector<Bytes> pieces = {fx::zlib_bomb(Bytes(8, 0x44), 64 * kMiB)};
    kes::Buffer_DBOD buf(info_of(16, 16), spans(pieces));
    testing::internal::CaptureStderr();
    probe::decode(buf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), over(kDbodLimit));
    ASSERT_TRUE(buf.has_buffer());  // an empty payload is an empty stream
    EXPECT_TRUE(buf.cache->empty());
}

TEST(BufferDBODLimit, PiecesShareOneBudget) {
    // Each piece alone fits; the second does not fit in what the first left.
    const uint8_t px[4] = {10, 20, 30, 255};
    Bytes runs;
    for (int k = 0; k < 120000; ++k) fx::rle_repeat(runs, px, 129);  // 600000 bytes
    const std::vector<Bytes> pieces = {fx::zlib(fx::dbod_payload_from_stream(runs)), fx::zlib(runs)};
    kes::Buffer_DBOD buf(info_of(16, 16), spans(pieces));
    testing::internal::CaptureStderr();
    probe::decode(buf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), over(kDbodLimit - 600008));
    EXPECT_EQ(buf.cache, fx::solid_frame(16, 16, 0x0A141EFF));
}

struct Decoded {
    std::optional<Bytes> frame;
    std::string out;
    std::string err;
};

Decoded decode_sraw(uint64_t w, uint64_t h, const std::vector<Bytes>& pieces) {
    kes::Buffer_SRAW buf(info_of(w, h), spans(pieces), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    probe::decode(buf);
    Decoded d;
    d.out = testing::internal::GetCapturedStdout();
    d.err = testing::internal::GetCapturedStderr();
    if (buf.cache) d.frame = probe::plain(buf.cache);
    return d;
}

TEST(BufferSRAWLimit, LongRecordsDrawAsBefore) {
    // 10 x 6 with blocks of 4: three blocks per row, the last one 2 wide;
    // the second grid row is 2 high. Records 0 and 3 decode to far more
    // than a block; the references draw them into blocks of other shapes.
    const uint64_t w = 10, h = 6, bs = 4;
    const Bytes src = fx::pattern_frame(w, h, 7);
    const Bytes tail = fx::pattern_frame(40, 40, 1);
    const Bytes long0 = fx::concat({fx::packed_block(src, 0, bs, w, h), tail});
    const Bytes long3 = fx::concat({fx::packed_block(src, 3, bs, w, h), tail});
    const std::vector<Bytes> records = {
        fx::sraw_block_record(long0), fx::sraw_ref_record(0, 0), fx::sraw_ref_record(0, 0),
        fx::sraw_block_record(long3), fx::sraw_ref_record(0, 3), fx::sraw_ref_record(0, 0),
    };
    const Decoded d = decode_sraw(w, h, fx::zlib_pieces(fx::sraw_payload(uint32_t(bs), records), 3));
    ASSERT_TRUE(d.frame);
    // Each block drawn from the whole decoded stream, rows of its own width.
    Bytes expected(w * h * 4, 255);
    const Bytes* from[] = {&long0, &long0, &long0, &long3, &long3, &long0};
    for (uint64_t n = 0; n < 6; ++n) {
        const fx::Rect r = fx::grid_block(n, bs, w, h);
        for (uint64_t i = 0; i < r.rows; ++i)
            std::copy_n(from[n]->begin() + long(i * r.cols * 4), r.cols * 4,
                        expected.begin() + long(((r.y0 + i) * w + r.x0) * 4));
    }
    EXPECT_EQ(*d.frame, expected);
    EXPECT_EQ(d.out + d.err, "");
}

TEST(BufferSRAWLimit, VariableSectionIsAllowedForAndBombsAreNot) {
    // 4 x 4, one block: the payload may inflate to 20 + V + 2 * 64 + 12 + 1 MiB.
    const Bytes frame = fx::pattern_frame(4, 4, 2);
    const Bytes payload = fx::sraw_payload(4, {fx::sraw_block_record(frame)}, Bytes(2 * kMiB, 0x56));
    const Decoded wide = decode_sraw(4, 4, fx::zlib_pieces(payload, 2));
    EXPECT_EQ(wide.frame, frame);
    EXPECT_EQ(wide.out + wide.err, "");

    const Bytes header = fx::sraw_payload(4, {});
    const Decoded bomb = decode_sraw(4, 4, {fx::zlib_bomb(header, 64 * kMiB)});
    EXPECT_EQ(bomb.frame, std::nullopt);
    EXPECT_EQ(bomb.err, over(20 + 2 * 64 + 12 + kMiB));
    EXPECT_EQ(bomb.out, "SRAW payload too short: 0 bytes\n");
}

TEST(BufferSRAWLimit, GridsOfSmallBlocksStillDecode) {
    // 640 x 480 in 1-pixel blocks: one pixel record, then a reference to it
    // for every other block. The references alone are 12 bytes per 4-byte
    // pixel, more than twice the frame and a MiB besides; well-formed data
    // like this must not be taken for a bomb.
    const uint64_t w = 640, h = 480;
    const Bytes pixel = {10, 20, 30, 255};
    std::vector<Bytes> records = {fx::sraw_block_record(pixel)};
    const Bytes ref = fx::sraw_ref_record(0, 0);
    records.resize(w * h, ref);
    const Bytes payload = fx::sraw_payload(1, records);
    ASSERT_GT(payload.size(), 2 * w * h * 4 + kMiB);
    const Decoded d = decode_sraw(w, h, fx::zlib_pieces(payload, 2));
    EXPECT_EQ(d.out + d.err, "");
    ASSERT_TRUE(d.frame);
    Bytes expected(w * h * 4);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = pixel[i % 4];
    EXPECT_EQ(*d.frame, expected);

    // The allowance follows the block size the header names: the same
    // header over a 4 x 4 frame in 1-pixel blocks allows 16 references.
    const Decoded bomb = decode_sraw(4, 4, {fx::zlib_bomb(fx::sraw_payload(1, {}), 64 * kMiB)});
    EXPECT_EQ(bomb.err, over(20 + 2 * 64 + 16 * 12 + kMiB));
}

}  // namespace

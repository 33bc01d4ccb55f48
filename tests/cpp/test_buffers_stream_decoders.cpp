// zlib inflate of data pieces (libdeflate against zlib alone on a table of
// damaged pieces) and the 4-byte-pixel run-length code.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "buffers/stream_decoders.hpp"
#include "fixture_bomb.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

kes::ByteSpan span_of(const Bytes& b) { return kes::ByteSpan{b.data(), b.size()}; }

Bytes big_text(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7) ^ (i >> 9));
    return b;
}

std::string over(uint64_t limit) { return "Decompression error: output exceeds " + std::to_string(limit) + " bytes\n"; }

// Every stream of the span is inflated and joined, within the limit; any
// failure prints its message (zlib's code, or the limit passed) and gives
// nothing.
TEST(DecompressSpanZlib, InflatesWithinTheLimitOrFailsWithItsCode) {
    constexpr uint64_t kNoLimit = UINT64_MAX;
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const Bytes a = {1, 2, 3, 4, 5};
    const Bytes big = big_text(300000);  // several times the first guess at the size
    const Bytes text = big_text(100000);
    const Bytes zt = fx::zlib(text);
    const Bytes good = fx::zlib(big_text(5000));
    struct Case {
        const char* name;
        Bytes input;
        uint64_t limit;
        Bytes expected;
        std::string message;
    } cases[] = {
        {"one stream", fx::zlib(a), kNoLimit, a, ""},
        {"two streams back to back", fx::concat({fx::zlib(a), fx::zlib(big)}), kNoLimit, fx::concat({a, big}), ""},
        {"stream of nothing", fx::zlib({}), kNoLimit, {}, ""},
        {"large output", fx::zlib(big, 9), kNoLimit, big, ""},
        {"empty span", {}, kNoLimit, {}, ""},
        {"stream cut short", Bytes(good.begin(), good.end() - 10), kNoLimit, {}, "Decompression error: -5\n"},
        {"not zlib", {0x12, 0x34, 0x56, 0x78, 0x9A}, kNoLimit, {}, "Decompression error: -3\n"},
        // The bytes after a good stream are taken for a second stream.
        {"garbage after a stream", fx::concat({good, {0xFF, 0xFF, 0xFF}}), kNoLimit, {}, "Decompression error: -3\n"},
        {"exactly the limit", zt, 100000, text, ""},
        {"one byte over", zt, 99999, {}, over(99999)},
        {"well within", zt, 10 * kMiB, text, ""},
        {"streams back to back within", fx::concat({zt, zt}), 200000, fx::concat({text, text}), ""},
        {"the limit counts all streams", fx::concat({zt, zt}), 150000, {}, over(150000)},
        {"limit 0, stream of nothing", fx::zlib({}), 0, {}, ""},
        {"limit 0, one byte", fx::zlib({7}), 0, {}, over(0)},
        {"a cut stream keeps its code", Bytes(zt.begin(), zt.end() - 10), 10 * kMiB, {}, "Decompression error: -5\n"},
        {"corrupt data keeps its code", {0x12, 0x34, 0x56}, 10, {}, "Decompression error: -3\n"},
        // 64 MiB of zeros in about 64 KiB: stops at the limit.
        {"a bomb", fx::zlib_bomb({}, 64 * kMiB), kMiB, {}, over(kMiB)},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kes::decompress_span_zlib(span_of(c.input), c.limit), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
    }
}

Bytes repeated(const Bytes& pixel, size_t n) {
    Bytes out(n * pixel.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = pixel[i % pixel.size()];
    return out;
}

TEST(DecodeRleSpan, RunsAndEdges) {
    const Bytes rgb = {30, 20, 10, 40};  // stored as 10 20 30 40
    struct Case {
        const char* name;
        Bytes input;
        uint64_t start;
        std::optional<Bytes> expected;
        std::string message;
    } cases[] = {
        {"start at the end", {0, 1, 2, 3, 4}, 5, Bytes{}, ""},
        {"start past the end", {0, 1, 2, 3, 4}, 99, Bytes{}, ""},
        {"lone last byte after start 8", Bytes(9, 0x77), 8, Bytes{}, ""},
        {"literal of one", {0x00, 10, 20, 30, 40}, 0, rgb, ""},
        {"repeat 0xFF gives 2", {0xFF, 10, 20, 30, 40}, 0, repeated(rgb, 2), ""},
        {"repeat 0x81 gives 128", {0x81, 10, 20, 30, 40}, 0, repeated(rgb, 128), ""},
        {"repeat 0x80 gives 129", {0x80, 10, 20, 30, 40}, 0, repeated(rgb, 129), ""},
        {"literal of two, spare byte", {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE}, 0, Bytes{3, 2, 1, 4, 7, 6, 5, 8}, ""},
        {"runs after a start offset", {9, 9, 0x00, 10, 20, 30, 40, 0xFE, 1, 2, 3, 4}, 2,
         fx::concat({rgb, repeated({3, 2, 1, 4}, 3)}), ""},
        // Three pixels promised, one and a half present: the second pixel
        // would end at 0 + 5 + 4.
        {"literal cut short", {0x02, 1, 2, 3, 4, 5, 6, 7}, 0, std::nullopt, "Error reading stream at offset: 9\n"},
        {"literal with no whole pixel", {0x00, 1, 2}, 0, std::nullopt, "Error reading stream at offset: 5\n"},
        {"repeat cut short", {0x00, 1, 2, 3, 4, 0x90, 1, 2, 3}, 0, std::nullopt,
         "Error reading stream at offset: 10\n"},
        {"offset counts from the span start", {7, 7, 7, 0x05, 1, 2, 3, 4}, 3, std::nullopt,
         "Error reading stream at offset: 12\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kes::decode_rle_span(span_of(c.input), c.start), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
    }
}

TEST(DecodeRleSpan, ReadsWhatTheEncoderWrites) {
    // Mixed content: long flat areas (repeat runs past 129 pixels) and
    // noisy rows (literal runs past 128 pixels).
    Bytes frame = fx::pattern_frame(300, 7, 5);
    const Bytes flat = fx::solid_frame(300, 3, 0x102030FF);
    frame.insert(frame.end(), flat.begin(), flat.end());
    for (const Bytes& stream : {fx::rle_encode(frame), fx::rle_encode_literal(frame)})
        EXPECT_EQ(kes::decode_rle_span(span_of(stream), 0), frame);
}

}  // namespace

namespace {

// The run-length code decoded one pixel at a time, as the format describes
// it: the simple path the one-pass decoder is checked against.
struct SimpleRle {
    bool ok = true;
    uint64_t fail_at = 0;
    Bytes out;
};

SimpleRle simple_rle(const Bytes& s, uint64_t start, uint64_t cap) {
    SimpleRle r;
    uint64_t i = start;
    auto put = [&](const uint8_t* px) {
        const uint8_t rgba[4] = {px[2], px[1], px[0], px[3]};
        for (int k = 0; k < 4; ++k)
            if (r.out.size() < cap) r.out.push_back(rgba[k]);
    };
    while (i + 1 < s.size()) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            for (uint64_t k = 0; k <= c; ++k) {
                if (i + 1 + 4 * k + 4 > s.size()) {
                    r.ok = false;
                    r.fail_at = i + 5 + 4 * k;
                    return r;
                }
                put(&s[i + 1 + 4 * k]);
            }
            i += 1 + 4 * (uint64_t(c) + 1);
        } else {
            if (i + 5 > s.size()) {
                r.ok = false;
                r.fail_at = i + 5;
                return r;
            }
            for (uint64_t k = 0; k < 257 - uint64_t(c); ++k) put(&s[i + 1]);
            i += 5;
        }
    }
    return r;
}

TEST(DecodeRle, OnePassAndMeasureEqualPixelByPixel) {
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        // Long streams of short and long runs of both kinds, so the wide
        // steps far from the ends and the careful steps near them both run.
        Bytes s(rng() % 3);
        const int runs = int(rng() % 400);
        for (int r = 0; r < runs; ++r) {
            const uint8_t c = uint8_t(rng() % 2 ? rng() % (rng() % 2 ? 8 : 128) : 0x80 + rng() % 128);
            s.push_back(c);
            const size_t body = c < 0x80 ? 4 * (size_t(c) + 1) : 4;
            for (size_t k = 0; k < body; ++k) s.push_back(uint8_t(rng()));
        }
        if (rng() % 3 == 0 && !s.empty()) s.resize(rng() % s.size());  // cut anywhere
        const uint64_t start = s.empty() ? 0 : rng() % 3;
        const uint64_t cap = rng() % 4 == 0 ? rng() % (s.size() * 4 + 10) : UINT64_MAX;
        const SimpleRle want = simple_rle(s, start, cap);

        testing::internal::CaptureStderr();
        const std::optional<kes::Bytes> got = kes::decode_rle_span(span_of(s), start, cap);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.has_value(), want.ok) << "round " << round;
        if (want.ok) {
            EXPECT_EQ(*got, want.out) << "round " << round;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "Error reading stream at offset: " + std::to_string(want.fail_at) + "\n");
        }
        // Walking the stream without writing: the same verdict, and the
        // whole decoded length.
        const SimpleRle whole = simple_rle(s, 0, UINT64_MAX);
        uint64_t length = 0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(kes::measure_rle(s.data(), s.size(), length), whole.ok) << "round " << round;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (whole.ok) {
            EXPECT_EQ(length, whole.out.size()) << "round " << round;
        }
    }
}

// zlib alone, piece by piece, as the payload was inflated before libdeflate.
std::vector<uint8_t> zlib_only(const kes::SpanList& pieces, uint64_t max_bytes) {
    std::vector<uint8_t> payload;
    for (const kes::ByteSpan& piece : pieces) {
        const std::vector<uint8_t> out = kes::decompress_span_zlib(piece, max_bytes - payload.size());
        payload.insert(payload.end(), out.begin(), out.end());
    }
    return payload;
}

TEST(PayloadInflater, EqualsZlibAlone) {
    std::mt19937 rng(99);
    kes::PayloadInflater inflater;  // reused, as a decoding thread does
    for (int round = 0; round < 300; ++round) {
        std::vector<Bytes> pieces;
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i) {
            Bytes raw(rng() % 5000);
            for (auto& b : raw) b = uint8_t(rng() % 7);
            Bytes z = fx::zlib(raw, int(rng() % 10));
            if (rng() % 3 == 0) z = fx::concat({z, fx::zlib(raw)});  // two streams in one piece
            switch (rng() % 6) {
                case 0: z.resize(rng() % (z.size() + 1)); break;                  // cut
                case 1: if (!z.empty()) z[rng() % z.size()] ^= uint8_t(1 + rng() % 255); break;
                case 2: z.push_back(uint8_t(rng())); break;                          // trailing byte
                case 3: if (z.size() > 4) z[z.size() - 1] ^= 1; break;              // bad checksum
                default: break;
            }
            pieces.push_back(z);
        }
        kes::SpanList spans;
        for (const Bytes& p : pieces) spans.push_back({p.data(), p.size()});
        const uint64_t limit = rng() % 3 == 0 ? rng() % 12000 : UINT64_MAX / 2;

        testing::internal::CaptureStderr();
        const std::vector<uint8_t> expected = zlib_only(spans, limit);
        const std::string expected_err = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const kes::ByteSpan got = inflater.inflate(spans, limit, rng() % 2 ? 0 : 100);
        const std::string got_err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::vector<uint8_t>(got.ptr, got.ptr + got.len), expected) << "round " << round;
        EXPECT_EQ(got_err, expected_err) << "round " << round;
    }
}

}  // namespace

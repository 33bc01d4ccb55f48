// zlib inflate of data pieces and the 4-byte-pixel run-length code.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "buffers/stream_decoders.hpp"
#include "fixture_pixels.hpp"

namespace {

using fx::Bytes;

kes::ByteSpan span_of(const Bytes& b) { return kes::ByteSpan{b.data(), b.size()}; }

Bytes big_text(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7) ^ (i >> 9));
    return b;
}

TEST(DecompressSpanZlib, InflatesOneOrSeveralStreams) {
    const Bytes a = {1, 2, 3, 4, 5};
    const Bytes big = big_text(300000);  // several times the first guess at the size
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    } cases[] = {
        {"one stream", fx::zlib(a), a},
        {"two streams back to back", fx::concat({fx::zlib(a), fx::zlib(big)}), fx::concat({a, big})},
        {"stream of nothing", fx::zlib({}), {}},
        {"large output", fx::zlib(big, 9), big},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kes::decompress_span_zlib(span_of(c.input)), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

TEST(DecompressSpanZlib, FailuresPrintZlibCodeAndYieldNothing) {
    const Bytes good = fx::zlib(big_text(5000));
    struct Case {
        const char* name;
        Bytes input;
        const char* message;
    } cases[] = {
        {"empty span", {}, ""},
        {"stream cut short", Bytes(good.begin(), good.end() - 10), "Decompression error: -5\n"},
        {"not zlib", {0x12, 0x34, 0x56, 0x78, 0x9A}, "Decompression error: -3\n"},
        // The bytes after a good stream are taken for a second stream.
        {"garbage after a stream", fx::concat({good, {0xFF, 0xFF, 0xFF}}), "Decompression error: -3\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(kes::decompress_span_zlib(span_of(c.input)).empty()) << c.name;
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
        if (whole.ok) EXPECT_EQ(length, whole.out.size()) << "round " << round;
    }
}

}  // namespace

// Frames stored as one whole-frame run-length stream.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "buffers/buffer_dbod.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "buffer_probe.hpp"
#include "container/memory_budget.hpp"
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

// Poorly compressed frames are inflated a window at a time, the runs of
// each window decoded into the frame and a run cut by the window's end
// carried to the next. Reference: the run-length decoder over the whole
// payload at once, with its messages (a payload of the header alone is an
// empty frame). Streams of random runs longer than several windows, cut
// into pieces and into several zlib streams per piece, stored (the
// windowed way) and compressed.
struct RunStream {
    std::mt19937 rng;
    Bytes bytes;
    // Runs of random kinds and lengths, about `pixels` pixels in all.
    void runs(uint64_t pixels, int literal_percent) {
        uint64_t made = 0;
        while (made < pixels) {
            const uint32_t n = 1 + uint32_t(rng() % 128);
            uint8_t px[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            if (int(rng() % 100) < literal_percent) {
                bytes.push_back(uint8_t(n - 1));
                for (uint32_t k = 0; k < 4 * n; ++k) bytes.push_back(uint8_t(rng()));
                made += n;
            } else {
                fx::rle_repeat(bytes, px, n + 1);
                made += n + 1;
            }
        }
    }
};

struct Decoded {
    std::optional<Bytes> frame;
    std::string err;
};

Decoded reference(const Bytes& payload, uint64_t frame_bytes) {
    Decoded d;
    if (payload.size() <= 8) return Decoded{Bytes{}, ""};
    testing::internal::CaptureStderr();
    std::optional<kes::Bytes> f = kes::decode_rle_span(kes::ByteSpan{payload.data(), payload.size()}, 8, frame_bytes);
    d.err = testing::internal::GetCapturedStderr();
    if (f) d.frame = Bytes(f->begin(), f->end());
    return d;
}

Decoded decoded(uint64_t w, uint64_t h, const std::vector<Bytes>& pieces) {
    kes::Buffer_DBOD buf(info_of(w, h), spans(pieces));
    testing::internal::CaptureStderr();
    probe::decode(buf);
    Decoded d;
    d.err = testing::internal::GetCapturedStderr();
    if (buf.cache) d.frame = probe::plain(buf.cache);
    return d;
}

// The payload in `n` parts, each stored as `streams` zlib streams back to
// back in one piece.
std::vector<Bytes> pieces_of(const Bytes& payload, size_t n, size_t streams, int level) {
    std::vector<Bytes> out;
    const size_t step = (payload.size() + n - 1) / n;
    for (size_t i = 0; i < n; ++i) {
        const size_t a = std::min(payload.size(), i * step), b = std::min(payload.size(), a + step);
        const size_t cut = a + (b - a) / streams;
        Bytes piece = fx::zlib(Bytes(payload.begin() + long(a), payload.begin() + long(streams > 1 ? cut : b)), level);
        if (streams > 1) {
            const Bytes second = fx::zlib(Bytes(payload.begin() + long(cut), payload.begin() + long(b)), level);
            piece.insert(piece.end(), second.begin(), second.end());
        }
        out.push_back(piece);
    }
    return out;
}

TEST(BufferDBOD, WindowedInflateDecodesAsTheWholePayload) {
    constexpr uint64_t W = 300, H = 290, F = W * H * 4;  // the payloads span several windows
    struct Case {
        const char* name;
        uint64_t pixels;     // decoded pixels wanted
        int literal_percent;
        int64_t cut;         // bytes taken off (>0) or lone bytes added (<0) at the end
    } cases[] = {
        {"noise, exact frame", W * H, 100, 0},
        {"mixed runs, short frame", W * H / 2, 70, 0},
        {"mixed runs, longer than the frame", W * H * 3 / 2, 80, 0},
        {"last run cut", W * H, 90, 3},
        {"last fill run cut", W * H, 0, 2},
        {"a lone last byte", W * H, 90, -1},
        {"the header alone", 0, 100, 0},
        {"header cut", 0, 100, 5},
    };
    int windowed = 0;
    for (const Case& c : cases) {
        RunStream runs{std::mt19937(uint32_t(c.pixels + c.literal_percent))};
        runs.runs(c.pixels, c.literal_percent);
        Bytes payload = fx::dbod_payload_from_stream(runs.bytes);
        if (c.cut > 0) payload.resize(payload.size() - size_t(c.cut));
        if (c.cut < 0) payload.push_back(0x05);
        const Decoded want = reference(payload, F);
        for (size_t n : {1u, 3u, 7u})
            for (size_t streams : {1u, 2u})
                for (int level : {0, 6}) {
                    const std::vector<Bytes> pieces = pieces_of(payload, n, streams, level);
                    uint64_t stored = 0;
                    for (const Bytes& p : pieces) stored += p.size();
                    windowed += kes::dbod_inflates_in_windows(stored, info_of(W, H));
                    const Decoded got = decoded(W, H, pieces);
                    const std::string where = std::string(c.name) + ", " + std::to_string(n) + " pieces, " +
                                              std::to_string(streams) + " streams, level " + std::to_string(level);
                    EXPECT_EQ(got.err, want.err) << where;
                    ASSERT_EQ(got.frame.has_value(), want.frame.has_value()) << where;
                    if (want.frame) EXPECT_TRUE(*got.frame == *want.frame) << where;
                }
    }
    EXPECT_GT(windowed, 40);  // most cases went the windowed way
}

// A piece that does not inflate sends the windowed way back to the whole
// payload: the piece adds nothing, zlib says why, and the memory that takes
// is counted (refused when it does not fit, nothing decoded).
TEST(BufferDBOD, DamagedWindowedPayloadIsInflatedWholeWithinTheBudget) {
    constexpr uint64_t W = 200, H = 150, F = W * H * 4;
    // Three parts of whole runs, so that the first and the last alone are a
    // stream too.
    RunStream runs{std::mt19937(7)};
    runs.runs(W * H / 3, 100);
    const Bytes a = fx::dbod_payload_from_stream(runs.bytes);
    runs.bytes.clear();
    runs.runs(W * H / 3, 100);
    const Bytes b = runs.bytes;
    runs.bytes.clear();
    runs.runs(W * H / 3, 100);
    const Bytes c = runs.bytes;
    const Bytes payload = fx::concat({a, b, c});
    std::vector<Bytes> pieces = {fx::zlib(a, 0), fx::zlib(b, 0), fx::zlib(c, 0)};
    pieces[1][pieces[1].size() / 2] ^= 0x5A;  // the Adler-32 check fails
    const Decoded want = reference(fx::concat({a, c}), F);
    const Decoded got = decoded(W, H, pieces);
    EXPECT_EQ(got.err, "Decompression error: -3\n" + want.err);
    ASSERT_TRUE(want.frame && got.frame);
    EXPECT_TRUE(*got.frame == *want.frame);

    uint64_t stored = 0;
    for (const Bytes& p : pieces) stored += p.size();
    ASSERT_TRUE(kes::dbod_inflates_in_windows(stored, info_of(W, H)));
    EXPECT_EQ(kes::dbod_inflate_bytes(stored, info_of(W, H)), kes::kWindowedInflateBytes);
    const uint64_t whole = kes::inflate_memory_bound(stored, kes::dbod_payload_limit(info_of(W, H)),
                                                     kes::dbod_payload_expected(info_of(W, H)));
    const uint64_t before = kes::memory_in_use();
    const uint64_t previous = kes::set_memory_limit(before + whole - kes::kWindowedInflateBytes - 1);
    kes::Buffer_DBOD buf(info_of(W, H), spans(pieces));
    {
        kes::DecodeContext context;
        EXPECT_THROW(buf.ensure_decoded(context), kes::MemoryLimitExceeded);
        EXPECT_FALSE(buf.cache);
        kes::set_memory_limit(before + whole - kes::kWindowedInflateBytes);
        testing::internal::CaptureStderr();
        buf.ensure_decoded(context);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), got.err);
        EXPECT_TRUE(probe::plain(buf.cache) == *want.frame);
        // Back to what the decoding's owner counted.
        EXPECT_EQ(kes::memory_in_use(), before);
        // An undamaged frame after it needs no more than that.
        kes::set_memory_limit(before);
        const std::vector<Bytes> whole_piece = {fx::zlib(payload, 0)};
        kes::Buffer_DBOD good(info_of(W, H), spans(whole_piece));
        good.ensure_decoded(context);
        EXPECT_TRUE(probe::plain(good.cache) == *reference(payload, F).frame);
    }
    kes::set_memory_limit(previous);
}

}  // namespace

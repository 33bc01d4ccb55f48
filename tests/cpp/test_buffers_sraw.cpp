// Frames stored as a grid of run-length blocks with references to blocks of
// the same frame or of earlier frames of the layer.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>

#include "buffers/decode_context.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/memory_budget.hpp"
#include "buffer_probe.hpp"
#include "fixture_pixels.hpp"
#include "fixture_random_frames.hpp"

namespace {

using fx::Bytes;

// A layer's frames, filled by hand; keeps the data pieces its spans view.
struct TestLayer {
    std::shared_ptr<kes::LayerFrames> frames = std::make_shared<kes::LayerFrames>();
    std::deque<std::vector<Bytes>> store;
    kes::FrameSize info;

    TestLayer(uint64_t w, uint64_t h) : info(kes::FrameSize::checked(w, h)) {}

    kes::SpanList keep(std::vector<Bytes> pieces) {
        store.push_back(std::move(pieces));
        kes::SpanList list;
        for (const Bytes& p : store.back()) list.push_back({p.data(), p.size()});
        return list;
    }

    template <class T, class... Args>
    T& add(Args&&... args) {
        frames->buffers.push_back(
            std::make_unique<kes::BufferVariant>(std::in_place_type<T>, std::forward<Args>(args)...));
        frames->frame_table.push_back(frames->buffers.size() - 1);
        return std::get<T>(*frames->buffers.back());
    }
    kes::Buffer_SRAW& sraw(const Bytes& payload, size_t pieces = 1) {
        const uint64_t index = frames->frame_table.size();
        return add<kes::Buffer_SRAW>(info, keep(fx::zlib_pieces(payload, pieces)), index);
    }
    kes::Buffer_DBOD& dbod(const Bytes& payload) {
        return add<kes::Buffer_DBOD>(info, keep(fx::zlib_pieces(payload)));
    }
};

struct Output {
    std::string out;
    std::string err;
};

// Decodes `buf` as a frame of `layer` (null: a frame whose layer is gone).
Output decode(kes::Buffer_SRAW& buf, const kes::LayerFrames* layer) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    probe::decode(buf, layer);
    Output r{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

// The frame a decoder should produce: 255 everywhere, then each given
// packed block drawn into its grid position (rows of that block's width).
Bytes paint(uint64_t w, uint64_t h, uint64_t bs, const std::vector<std::optional<Bytes>>& blocks) {
    Bytes f(w * h * 4, 255);
    for (uint64_t n = 0; n < blocks.size(); ++n) {
        if (!blocks[n]) continue;
        const fx::Rect r = fx::grid_block(n, bs, w, h);
        const Bytes& b = *blocks[n];
        for (uint64_t i = 0; i < r.rows && (i + 1) * r.cols * 4 <= b.size(); ++i)
            std::copy(b.begin() + long(i * r.cols * 4), b.begin() + long((i + 1) * r.cols * 4),
                      f.begin() + long(((r.y0 + i) * w + r.x0) * 4));
    }
    return f;
}

TEST(BufferSRAW, DecodesAWholeGrid) {
    // 100 x 70: the last block of each grid row is narrower, the last grid
    // row shorter.
    const Bytes frame = fx::pattern_frame(100, 70, 3);
    for (uint32_t bs : {64u, 30u}) {
        TestLayer layer(100, 70);
        std::vector<Bytes> records;
        for (const Bytes& b : fx::cut_blocks(frame, 100, 70, bs)) records.push_back(fx::sraw_block_record(b));
        kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(bs, records, Bytes(5, 0xAB)), 2);
        EXPECT_EQ(buf.block_size, 0u);
        const Output r = decode(buf, layer.frames.get());
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(buf.block_size, bs);
        EXPECT_EQ(buf.cache, frame) << "block size " << bs;
        EXPECT_EQ(probe::framebuffer(buf), frame);
        decode(buf, layer.frames.get());  // a second run gives the same frame
        EXPECT_EQ(buf.cache, frame);
    }
}

TEST(BufferSRAW, RecordsWithinOneFrame) {
    // 8 x 8, block size 4: blocks A B / C D.
    const Bytes frame = fx::pattern_frame(8, 8, 1);
    const std::vector<Bytes> blk = fx::cut_blocks(frame, 8, 8, 4);
    const Bytes A = blk[0], B = blk[1], C = blk[2];
    auto px = [](const Bytes& b) { return fx::sraw_block_record(b); };
    auto ref = fx::sraw_ref_record;
    const Bytes be32_100 = {0, 0, 0, 100};
    const Bytes A_row0(A.begin(), A.begin() + 16), A_1_5rows(A.begin(), A.begin() + 24);
    using Blocks = std::vector<std::optional<Bytes>>;
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        Blocks expected;
        const char* out;
    } cases[] = {
        {"records run out", {px(A), px(B)}, {A, B}, ""},
        {"1 byte left", {px(A), {0}}, {A}, ""},
        {"2 bytes left", {px(A), {0, 0}}, {A}, ""},
        {"3 bytes left", {px(A), {0, 0, 7}}, {A}, ""},
        {"reference to a later pixel record", {ref(0, 2), px(B), px(C)}, {C, B, C}, ""},
        {"reference to a reference", {px(A), ref(0, 2), ref(0, 0)}, {A, std::nullopt, A}, "TIME TRAVEL FAILED!\n"},
        {"reference to itself", {ref(0, 0), px(B)}, {std::nullopt, B}, "TIME TRAVEL FAILED!\n"},
        // Past the entries nothing is drawn, however far back it points.
        {"block index past the entries", {px(A), ref(0, 5), ref(7, 3)}, {A}, ""},
        {"reference cut short", {px(A), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {A}, ""},
        {"record running past the payload", {px(A), fx::concat({be32_100, fx::rle_encode(B)})}, {A, B}, ""},
        {"packed block of 1.5 rows", {fx::sraw_pixel_record(fx::rle_encode(A_1_5rows))}, {A_row0}, ""},
        {"packed block longer than the block", {fx::sraw_pixel_record(fx::rle_encode(fx::concat({A, B})))}, {A}, ""},
    };
    for (const Case& c : cases) {
        TestLayer layer(8, 8);
        kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(4, c.records));
        const Output r = decode(buf, layer.frames.get());
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(buf.cache, paint(8, 8, 4, c.expected)) << c.name;
    }
}

TEST(BufferSRAW, EdgeBlockRowsTakeTheirOwnWidth) {
    // 6 x 6, block size 4: block 1 is 2 x 4, block 2 is 4 x 2, block 3 2 x 2.
    const Bytes frame = fx::pattern_frame(6, 6, 2);
    const Bytes A = fx::packed_block(frame, 0, 4, 6, 6);
    TestLayer layer(6, 6);
    kes::Buffer_SRAW& buf =
        layer.sraw(fx::sraw_payload(4, {fx::sraw_block_record(A), fx::sraw_ref_record(0, 0),
                                        fx::sraw_ref_record(0, 0), fx::sraw_ref_record(0, 0)}));
    decode(buf, layer.frames.get());
    EXPECT_EQ(buf.cache, paint(6, 6, 4, {A, A, A, A}));
}

// Blocks of another width that show a block drawn while parsing are copied
// into the record arena, once per block of the grid: never more than the
// frame, however many references past the grid name that block too. The
// records beyond one per block are counted while the context keeps them.
TEST(BufferSRAW, CopiedBlocksStayWithinAFrameAndRecordsAreCounted) {
    constexpr uint64_t kRows = 64, kPast = 20000;
    // 5 x 256, block size 4: a 4 x 4 block and a 1 x 4 block per grid row.
    const Bytes A = fx::packed_block(fx::pattern_frame(4, 4, 5), 0, 4, 4, 4);
    std::vector<Bytes> records = {fx::sraw_block_record(A)};
    records.resize(2 * kRows + kPast, fx::sraw_ref_record(0, 0));
    TestLayer layer(5, 4 * kRows);
    kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(4, records));
    const uint64_t before = kes::memory_in_use();
    const uint64_t tables = records.size() * (sizeof(kes::SrawRecord) + sizeof(kes::SrawEntry)) +
                            2 * kRows * sizeof(kes::SrawBlockDraw);
    const uint64_t previous = kes::set_memory_limit(before + tables - 1);
    {
        kes::DecodeContext context;
        context.set_layer(layer.frames.get());
        // The tables do not fit: refused before they grow.
        EXPECT_THROW(buf.ensure_decoded(context), kes::MemoryLimitExceeded);
        EXPECT_FALSE(buf.cache);
        kes::set_memory_limit(before + tables);
        testing::internal::CaptureStdout();
        buf.ensure_decoded(context);
        EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
        EXPECT_EQ(buf.cache, paint(5, 4 * kRows, 4, std::vector<std::optional<Bytes>>(2 * kRows, A)));
        EXPECT_LE(context.records.capacity(), buf.size.bytes());
        // What the context counted goes once the frame is decoded.
        EXPECT_EQ(kes::memory_in_use(), before);
    }
    kes::set_memory_limit(previous);
}

TEST(BufferSRAW, ReferencesToEarlierFrames) {
    // 12 x 8, block size 4: 3 blocks per row, 6 blocks.
    const uint64_t W = 12, H = 8;
    const Bytes f0 = fx::pattern_frame(W, H, 10), f1 = fx::pattern_frame(W, H, 20);
    auto blk = [&](const Bytes& f, uint64_t i) { return fx::packed_block(f, i, 4, W, H); };
    TestLayer layer(W, H);
    kes::Buffer_DBOD& frame0 = layer.dbod(fx::dbod_payload(f0));
    kes::Buffer_SRAW& frame1 = layer.sraw(fx::sraw_frame_payload(f1, W, H, 4));
    kes::Buffer_SRAW& frame2 = layer.sraw(fx::sraw_payload(4, {
                                                                  fx::sraw_ref_record(2, 3),  // f0 block 3
                                                                  fx::sraw_ref_record(1, 0),  // f1 block 0
                                                                  fx::sraw_ref_record(0, 0),  // resolved above
                                                                  fx::sraw_ref_record(0, 4),  // not yet resolved
                                                                  fx::sraw_ref_record(1, 2),  // f1 block 2
                                                              }));
    EXPECT_EQ(frame2.frame_index, 2u);
    probe::framebuffer(frame0);
    probe::framebuffer(frame1);
    const Output r = decode(frame2, layer.frames.get());
    EXPECT_EQ(r.out, "TIME TRAVEL FAILED!\n");
    const Bytes expected = paint(W, H, 4, {blk(f0, 3), blk(f1, 0), blk(f0, 3), std::nullopt, blk(f1, 2)});
    EXPECT_EQ(frame2.cache, expected);
}

TEST(BufferSRAW, EarlierFramesThatShowNothing) {
    const Bytes f0 = fx::pattern_frame(8, 8, 4);
    const Bytes refs = fx::sraw_payload(4, {fx::sraw_ref_record(1, 0), fx::sraw_ref_record(1, 3),
                                            fx::sraw_ref_record(1, 1), fx::sraw_ref_record(1, 2)});
    const Bytes untouched = paint(8, 8, 4, {});

    {  // earlier frame not decoded: its sample is empty
        TestLayer layer(8, 8);
        layer.dbod(fx::dbod_payload(f0));
        kes::Buffer_SRAW& buf = layer.sraw(refs);
        EXPECT_EQ(decode(buf, layer.frames.get()).out, "");
        EXPECT_EQ(buf.cache, untouched);
    }
    {  // earlier frame is a repeat
        TestLayer layer(8, 8);
        kes::Buffer_DBOD& d = layer.dbod(fx::dbod_payload(f0));
        probe::framebuffer(d);
        layer.add<kes::Buffer_SRAW_Repeat>(&d);
        kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(4, {fx::sraw_ref_record(1, 0)}));
        EXPECT_EQ(decode(buf, layer.frames.get()).out, "");
        EXPECT_EQ(buf.cache, untouched);
    }
    {  // the layer is gone
        TestLayer layer(8, 8);
        kes::Buffer_SRAW buf(layer.info, layer.keep(fx::zlib_pieces(refs)), 1);
        EXPECT_EQ(decode(buf, nullptr).out, "");
        EXPECT_EQ(buf.cache, untouched);
    }
    {  // earlier frame decoded short: rows past its end sample as 0
        TestLayer layer(8, 8);
        const Bytes half(f0.begin(), f0.begin() + 8 * 4 * 4);  // rows 0..3
        probe::framebuffer(layer.dbod(fx::dbod_payload(half)));
        kes::Buffer_SRAW& buf = layer.sraw(refs);
        decode(buf, layer.frames.get());
        EXPECT_EQ(buf.cache, paint(8, 8, 4, {fx::packed_block(f0, 0, 4, 8, 8), Bytes(64, 0),
                                             fx::packed_block(f0, 1, 4, 8, 8), Bytes(64, 0)}));
    }
}

TEST(BufferSRAW, OutOfRangeFramePositionsThrow) {
    const Bytes kept = {1, 2, 3};
    {  // frames back 1 in the first frame of the layer
        TestLayer layer(8, 8);
        kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(4, {fx::sraw_ref_record(1, 0)}));
        buf.cache = probe::bytes(kept);
        EXPECT_THROW(probe::decode(buf, layer.frames.get()), std::out_of_range);
        EXPECT_EQ(buf.cache, kept);
    }
    {  // a frame-table entry past the buffers
        TestLayer layer(8, 8);
        layer.dbod(fx::dbod_payload(fx::pattern_frame(8, 8)));
        layer.frames->frame_table[0] = 7;
        kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(4, {fx::sraw_ref_record(1, 0)}));
        EXPECT_THROW(probe::decode(buf, layer.frames.get()), std::out_of_range);
        EXPECT_FALSE(buf.has_buffer());
    }
}

TEST(BufferSRAW, FailedBlockDropsTheFrame) {
    const Bytes frame = fx::pattern_frame(8, 8);
    TestLayer layer(8, 8);
    // Block 1's literal run promises 3 pixels and holds 1.
    kes::Buffer_SRAW& buf = layer.sraw(fx::sraw_payload(
        4, {fx::sraw_block_record(fx::packed_block(frame, 0, 4, 8, 8)), fx::sraw_pixel_record({0x02, 1, 2, 3, 4, 5}),
            fx::sraw_ref_record(0, 0)}));
    buf.cache = probe::bytes(frame);
    const Output r = decode(buf, layer.frames.get());
    EXPECT_EQ(r.err, "Error reading stream at offset: 9\n");
    EXPECT_EQ(r.out, "FAILED\nFAILED PARSE!\n");
    EXPECT_FALSE(buf.has_buffer());
    EXPECT_EQ(decode(buf, layer.frames.get()).out, "FAILED\nFAILED PARSE!\n");  // the same again
}

TEST(BufferSRAW, DamagedPayloads) {
    const Bytes A = fx::packed_block(fx::pattern_frame(4, 4), 0, 4, 4, 4);
    const Bytes header = fx::sraw_payload(4, {});
    struct Case {
        const char* name;
        uint64_t w, h;
        std::vector<Bytes> pieces;
        std::optional<Bytes> expected;
        const char* out;
    } cases[] = {
        {"no pieces", 4, 4, {}, std::nullopt, "SRAW payload too short: 0 bytes\n"},
        {"shorter than the header", 4, 4, {fx::zlib(Bytes(header.begin(), header.begin() + 19))}, std::nullopt,
         "SRAW payload too short: 19 bytes\n"},
        {"shorter than the variable section", 4, 4,
         {fx::zlib(Bytes(header.begin(), header.begin() + 12)), fx::zlib({0, 0, 0, 9, 0, 0, 0, 0, 1, 2})},
         std::nullopt, "SRAW payload too short: 22 bytes\n"},
        {"header only", 4, 4, {fx::zlib(header)}, Bytes(64, 255), ""},
        {"block size 0", 4, 4, {fx::zlib(fx::sraw_payload(0, {fx::sraw_block_record(A)}))}, Bytes(64, 255), ""},
        {"width 0", 0, 4, {fx::zlib(fx::sraw_payload(4, {fx::sraw_block_record(A)}))}, Bytes{}, ""},
    };
    for (const Case& c : cases) {
        TestLayer layer(c.w, c.h);
        kes::Buffer_SRAW& buf = layer.add<kes::Buffer_SRAW>(layer.info, layer.keep(c.pieces), 0);
        buf.cache = kes::Bytes{9};
        const Output r = decode(buf, layer.frames.get());
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(buf.cache, c.expected) << c.name;
    }

    TestLayer layer(4, 4);
    kes::Buffer_SRAW buf(layer.info, kes::ByteSpan{}, 0);
    buf.cache = kes::Bytes{9};
    EXPECT_EQ(decode(buf, layer.frames.get()).out, "Source incorrect\n");
    EXPECT_EQ(buf.cache, Bytes{9});
}

// Frames as the format describes them, decoded the simplest way: every
// record kept as its own array until the frame is assembled, drawn in record
// order into a frame filled with white first. The frames of earlier frames
// are those this decoder made itself.
using Frame = std::optional<std::vector<uint8_t>>;

uint32_t be32_at(const std::vector<uint8_t>& b, uint64_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

struct Rect {
    uint64_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

Rect block_rect(uint64_t n, uint64_t bs, uint64_t w, uint64_t h) {
    if (bs == 0 || w == 0 || h == 0) return {};
    const uint64_t per_row = (w + bs - 1) / bs;
    const uint64_t y0 = n / per_row * bs;
    if (y0 >= h) return {};
    const uint64_t x0 = n % per_row * bs;
    return Rect{x0, y0, std::min(bs, w - x0), std::min(bs, h - y0)};
}

std::vector<uint8_t> sample(const Frame& f, uint64_t n, uint64_t bs, uint64_t w, uint64_t h) {
    if (!f) return {};
    const Rect r = block_rect(n, bs, w, h);
    std::vector<uint8_t> out(r.cols * r.rows * 4, 0);
    for (uint64_t i = 0; i < r.rows; ++i)
        for (uint64_t b = 0; b < r.cols * 4; ++b) {
            const uint64_t at = ((r.y0 + i) * w + r.x0) * 4 + b;
            if (at >= f->size()) return out;
            out[i * r.cols * 4 + b] = (*f)[at];
        }
    return out;
}

void draw(std::vector<uint8_t>& frame, uint64_t w, const Rect& r, const std::vector<uint8_t>& packed) {
    if (r.cols == 0) return;
    for (uint64_t i = 0; i < r.rows && (i + 1) * r.cols * 4 <= packed.size(); ++i)
        for (uint64_t b = 0; b < r.cols * 4; ++b) frame[((r.y0 + i) * w + r.x0) * 4 + b] = packed[i * r.cols * 4 + b];
}

Frame simple_sraw(const kes::SpanList& pieces, uint64_t w, uint64_t h, uint64_t index,
                  const std::vector<Frame>& earlier) {
    kes::PayloadInflater inflater;
    const kes::ByteSpan inflated = inflater.inflate(pieces, UINT64_MAX / 4, 0);
    const std::vector<uint8_t> payload(inflated.ptr, inflated.ptr + inflated.len);
    if (payload.size() < 20) return std::nullopt;
    const uint64_t bs = be32_at(payload, 8);
    uint64_t p = 20 + uint64_t(be32_at(payload, 12));
    if (p > payload.size()) return std::nullopt;
    struct Ref {
        uint64_t block, back;
    };
    struct Failed {};
    std::vector<std::variant<std::vector<uint8_t>, Ref, Failed>> interim;
    const uint64_t record_limit = std::min(bs * bs * 4, w * h * 4);
    while (payload.size() - p >= 4) {
        const uint64_t len = be32_at(payload, p);
        if (len == 0) {
            if (payload.size() - p < 12) break;
            interim.push_back(Ref{be32_at(payload, p + 8), be32_at(payload, p + 4)});
            p += 12;
            continue;
        }
        const uint64_t take = std::min(len, payload.size() - p - 4);
        const auto block = kes::decode_rle_span(kes::ByteSpan{payload.data() + p + 4, take}, 0, record_limit);
        if (block) interim.push_back(std::vector<uint8_t>(block->begin(), block->end()));
        else interim.push_back(Failed{});
        if (len > take) break;
        p += 4 + len;
    }
    std::vector<uint8_t> frame(w * h * 4, 255);
    for (uint64_t n = 0; n < interim.size(); ++n) {
        const Rect r = block_rect(n, bs, w, h);
        if (auto* packed = std::get_if<std::vector<uint8_t>>(&interim[n])) {
            draw(frame, w, r, *packed);
        } else if (std::holds_alternative<Failed>(interim[n])) {
            return std::nullopt;
        } else {
            const Ref ref = std::get<Ref>(interim[n]);
            if (ref.block >= interim.size()) continue;
            if (ref.back == 0) {
                if (auto* packed = std::get_if<std::vector<uint8_t>>(&interim[ref.block])) draw(frame, w, r, *packed);
                continue;
            }
            if (ref.back > index) throw std::out_of_range("before the first frame");
            std::vector<uint8_t> s = sample(earlier[index - ref.back], ref.block, bs, w, h);
            draw(frame, w, r, s);
            interim[n] = std::move(s);
        }
    }
    return frame;
}

// A context whose owner counted its tables (as a layer's decoding does)
// keeps them, and with them what the last frame's blocks showed, from frame
// to frame.
constexpr uint64_t kTablesCounted = uint64_t(1) << 30;

// A random layer of DBOD and SRAW frames.
TestLayer random_layer(fx::FrameMaker& m) {
    TestLayer layer(m.width, m.height);
    m.stored_at.assign(m.held ? size_t(fx::grid_block_count(m.fixed_block, m.width, m.height)) : 0, -1);
    const uint32_t frames = 1 + m.below(9);
    for (uint32_t k = 0; k < frames; ++k) {
        if (m.chance(40)) {
            layer.add<kes::Buffer_DBOD>(layer.info, layer.keep(m.dbod().pieces));
            for (int64_t& at : m.stored_at) at = int64_t(k);
        } else {
            layer.add<kes::Buffer_SRAW>(layer.info, layer.keep(m.sraw(k).pieces), uint64_t(k));
        }
    }
    return layer;
}

kes::FrameCache& cache_of(kes::BufferVariant& v) {
    return std::visit([](auto& b) -> kes::FrameCache& { return b.cache; }, v);
}

// Random layers of DBOD and SRAW frames, decoded in list order as a layer
// decodes them (an error stops the decoding), against the simplest decoder.
// One decoding context serves the whole layer, as on a decoding thread: a
// block that shows what it showed in the frame before is then copied from
// that frame. `held` layers have many such blocks (fixed_block lines the
// grids up).
void check_against_simplest(uint32_t seed, uint32_t fixed_block, bool held, int& frames_compared) {
    fx::FrameMaker m{std::mt19937(seed), 5 + seed % 7, 3 + seed % 5, fixed_block, held, {}};
    const uint64_t w = m.width, h = m.height;
    for (int l = 0; l < 4; ++l) {
        TestLayer layer = random_layer(m);
        const uint64_t frames = layer.frames->buffers.size();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The simple decoder, frame by frame, stopping where an error
        // stops decoding.
        std::vector<Frame> want;
        for (uint64_t k = 0; k < frames; ++k) {
            const kes::BufferVariant& v = *layer.frames->buffers[k];
            if (auto* d = std::get_if<kes::Buffer_DBOD>(&v)) {
                kes::PayloadInflater inflater;
                const kes::ByteSpan payload = inflater.inflate(std::get<kes::SpanList>(d->source), UINT64_MAX / 4, 0);
                const auto f = kes::decode_rle_span(payload, 8, w * h * 4);
                want.push_back(f ? Frame(std::vector<uint8_t>(f->begin(), f->end())) : std::nullopt);
                continue;
            }
            try {
                want.push_back(simple_sraw(std::get<kes::SpanList>(std::get<kes::Buffer_SRAW>(v).source), w, h, k, want));
            } catch (const std::out_of_range&) {
                break;
            }
        }
        kes::DecodeContext context;
        context.set_layer(layer.frames.get());
        context.tables_counted = kTablesCounted;
        try {
            for (const auto& entry : layer.frames->buffers)
                std::visit([&](auto& buffer) { buffer.ensure_decoded(context); }, *entry);
        } catch (const std::out_of_range&) {
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        for (uint64_t k = 0; k < want.size(); ++k) {
            const kes::FrameCache& got = cache_of(*layer.frames->buffers[k]);
            const Frame have = got ? Frame(std::vector<uint8_t>(got->begin(), got->end())) : std::nullopt;
            EXPECT_EQ(have, want[k]) << "seed " << seed << " layer " << l << " frame " << k;
            ++frames_compared;
        }
    }
}

TEST(SrawAssembly, EqualsTheSimplestDecoder) {
    int frames_compared = 0;
    for (uint32_t seed = 100; seed < 160; ++seed) check_against_simplest(seed, 0, false, frames_compared);
    EXPECT_GT(frames_compared, 200);
}

TEST(SrawAssembly, HeldBlocksEqualTheSimplestDecoder) {
    int frames_compared = 0;
    for (uint32_t seed = 200; seed < 260; ++seed) check_against_simplest(seed, 1 + seed % 4, true, frames_compared);
    EXPECT_GT(frames_compared, 200);
}

// The table above reaches the copies from the frame before: with that
// frame's pixels spoiled after it was decoded, the next frame decoded with
// the same context differs from the same frame decoded with a fresh one
// (which reads the spoiled frame only where it refers to it itself).
TEST(SrawAssembly, HeldBlocksAreCopiedFromTheFrameBefore) {
    int copied = 0;
    for (uint32_t seed = 200; seed < 260; ++seed) {
        fx::FrameMaker m{std::mt19937(seed), 5 + seed % 7, 3 + seed % 5, 1 + seed % 4, true, {}};
        for (int l = 0; l < 4; ++l) {
        TestLayer layer = random_layer(m);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto& buffers = layer.frames->buffers;
        for (uint64_t k = 1; k < buffers.size(); ++k) {
            auto* sraw = std::get_if<kes::Buffer_SRAW>(buffers[k].get());
            if (sraw == nullptr) continue;
            kes::DecodeContext shared;
            shared.set_layer(layer.frames.get());
            shared.tables_counted = kTablesCounted;
            try {
                for (uint64_t j = 0; j < k; ++j) {
                    cache_of(*buffers[j]).reset();
                    std::visit([&](auto& b) { b.ensure_decoded(shared); }, *buffers[j]);
                }
                kes::FrameCache& before = cache_of(*buffers[k - 1]);
                if (!before) continue;
                std::fill(before->begin(), before->end(), uint8_t(0x5A));
                kes::DecodeContext fresh;
                fresh.set_layer(layer.frames.get());
                copied += sraw->decode(shared) != sraw->decode(fresh);
            } catch (const std::out_of_range&) {
            }
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        }
    }
    EXPECT_GT(copied, 20);
}

}  // namespace

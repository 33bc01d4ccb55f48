// The walk over a layer's frame chunks: images, plain repeats, the three
// repeat patterns and their random source, and damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/bytes.hpp"
#include "fixture_bomb.hpp"
#include "fixture_bytes.hpp"
#include "layers/byte_hash.hpp"
#include "layers/layer.hpp"
#include "layers/pattern_random.hpp"

namespace {

using fx::Bytes;
using kes::Layer;

// The walk never looks inside image pieces, so any bytes do.
Bytes dbod() { return fx::image_chunk("DBOD", {fx::zlib(Bytes(12, 0x44))}); }
Bytes sraw() { return fx::image_chunk("SRAW", {fx::zlib(Bytes(20, 0x53))}); }
Bytes rep(uint32_t kind, uint32_t window) { return fx::repeat_chunk(kind, window); }

struct Walked {
    Bytes header;
    Bytes body;
    std::shared_ptr<Layer> layer;
    uint64_t cursor = 0;
    std::string out;  // standard output of the walk
};

// Builds a layer and walks `chunks` (then "LEXT"/"UDAT" when `close`).
std::unique_ptr<Walked> walk(const std::vector<Bytes>& chunks, bool close = true, const std::string& name = "L",
                             uint64_t clip = 0, uint64_t index = 0) {
    auto w = std::make_unique<Walked>();
    w->header = fx::layer_header(name, name, {});
    w->layer = std::make_shared<Layer>(kes::ByteSpan{w->header.data(), w->header.size()}, clip, index,
                                       kes::FrameSize::checked(2, 2));
    for (const Bytes& c : chunks) w->body.insert(w->body.end(), c.begin(), c.end());
    if (close) {
        const Bytes end = fx::layer_end();
        w->body.insert(w->body.end(), end.begin(), end.end());
    }
    w->body.shrink_to_fit();  // any read past the end leaves the allocation
    testing::internal::CaptureStdout();
    w->layer->read_into_layer(kes::FileView{w->body.data(), w->body.size()}, w->cursor);
    w->out = testing::internal::GetCapturedStdout();
    return w;
}

// For each entry, the position of the image it shows: its own for DBOD and
// SRAW, its target's for a repeat, -1 for a repeat without a target.
std::vector<int> shown(const Layer& l) {
    auto position = [&](const kes::Buffer* b) {
        for (size_t k = 0; k < l.buffers.size(); ++k)
            if (std::visit([](const auto& x) -> const kes::Buffer* { return &x; }, *l.buffers[k]) == b)
                return int(k);
        return -1;
    };
    std::vector<int> out;
    for (const auto& e : l.buffers) {
        if (auto* r = std::get_if<kes::Buffer_SRAW_Repeat>(e.get())) {
            out.push_back(std::visit([&](auto* t) { return t ? position(t) : -1; }, r->reference));
        } else {
            out.push_back(position(std::visit([](const auto& x) -> const kes::Buffer* { return &x; }, *e)));
        }
    }
    return out;
}

bool sampled(const Layer& l, size_t k) { return std::get<kes::Buffer_SRAW_Repeat>(*l.buffers.at(k)).sampled; }

using V = std::vector<int>;

TEST(FrameTable, LextFirstGivesNoFramesAndKeepsCursor) {
    auto w = walk({});
    EXPECT_TRUE(w->layer->buffers.empty());
    EXPECT_EQ(w->cursor, 0u);
}

TEST(FrameTable, ImagesAndFrameIndices) {
    // Bytes that are no chunk are stepped over one at a time (before the
    // first chunk, after a repeat chunk's single piece, and the one byte an
    // image chunk's reader leaves before the next tag); the cursor ends on
    // "LEXT".
    auto w = walk({Bytes{'Z', 'C', 'H', 'K', 1, 2}, dbod(), Bytes{7}, sraw(), rep(1, 0), Bytes(7, 0x5A), sraw(),
                   dbod()});
    const Layer& l = *w->layer;
    ASSERT_EQ(l.buffers.size(), 5u);
    EXPECT_EQ(l.buffers[0]->index(), 0u);
    EXPECT_EQ(l.buffers[1]->index(), 1u);
    EXPECT_EQ(l.buffers[2]->index(), 2u);
    EXPECT_EQ(l.buffers[3]->index(), 1u);
    EXPECT_EQ(l.buffers[4]->index(), 0u);
    EXPECT_EQ(l.frame_table, (std::vector<uint64_t>{0, 1, 3, 4}));
    // An SRAW frame's index counts the images (DBOD and SRAW) before it.
    EXPECT_EQ(std::get<kes::Buffer_SRAW>(*l.buffers[1]).frame_index, 1u);
    EXPECT_EQ(std::get<kes::Buffer_SRAW>(*l.buffers[3]).frame_index, 2u);
    EXPECT_EQ(shown(l), (V{0, 1, 1, 3, 4}));
    EXPECT_TRUE(kes::tag_at({w->body.data(), w->body.size()}, w->cursor, "LEXT"));
    for (const auto& e : l.buffers)
        std::visit([](const auto& b) { EXPECT_FALSE(b.cache.has_value()); }, *e);
}

TEST(FrameTable, PlainRepeatsAndPatterns) {
    const Bytes A = dbod(), B = dbod(), C = sraw(), D = dbod();
    const struct { const char* what; std::vector<Bytes> chunks; V expected; } cases[] = {
        {"window 1, no open pattern: plain repeat of the latest image", {A, B, rep(1, 1)}, {0, 1, 1}},
        {"window 0 likewise", {A, B, rep(4, 0)}, {0, 1, 1}},
        {"loop", {A, B, C, rep(1, 3), rep(1, 0), rep(9, 1), rep(1, 0), rep(1, 0), rep(1, 0)},
         {0, 1, 2, 0, 1, 2, 0, 1, 2}},
        {"ping-pong over 3", {A, B, C, rep(4, 3), rep(1, 0), rep(1, 0), rep(1, 0), rep(1, 0), rep(1, 0)},
         {0, 1, 2, 1, 0, 1, 2, 1, 0}},
        {"ping-pong over 2", {A, B, rep(4, 2), rep(1, 0), rep(1, 0), rep(1, 0)}, {0, 1, 0, 1, 0, 1}},
        {"an image closes the pattern", {A, B, C, rep(1, 3), D, rep(1, 1)}, {0, 1, 2, 0, 4, 4}},
        {"unknown kind adds nothing, nor do its continuations", {A, B, C, rep(2, 3), rep(1, 0), rep(1, 1)},
         {0, 1, 2}},
        {"a new pattern restarts from the current size",
         {A, B, C, rep(1, 3), rep(1, 0), rep(1, 2), rep(1, 0), rep(1, 0)}, {0, 1, 2, 0, 1, 2, 2, 2}},
        {"window wider than the entries before it", {A, B, rep(1, 5), rep(1, 0), rep(1, 0)}, {0, 1, 0, 0, 0}},
        // Window entries that are pattern repeats show the latest image (B),
        // not the image they repeat (A).
        {"pattern repeat in the window resolves to the latest image",
         {A, B, rep(1, 2), rep(1, 2), rep(1, 0)}, {0, 1, 0, 1, 1}},
        // A plain repeat in the window shows what it repeats.
        {"plain repeat in the window resolves to its own target", {A, rep(1, 0), B, rep(1, 2), rep(1, 0)},
         {0, 0, 2, 0, 2}},
        {"repeat before any image has no target", {rep(1, 0), A, rep(1, 1)}, {-1, 1, 1}},
        {"pattern opened on an empty layer has no target", {rep(1, 3), rep(1, 0), A}, {-1, -1, 2}},
    };
    for (const auto& c : cases) {
        auto w = walk(c.chunks);
        EXPECT_EQ(shown(*w->layer), c.expected) << c.what;
    }
}

TEST(FrameTable, SampledFlagAndLoopLines) {
    auto w = walk({dbod(), dbod(), dbod(), rep(1, 3), rep(1, 0), rep(1, 0), dbod(), rep(1, 0)});
    EXPECT_TRUE(sampled(*w->layer, 3));
    EXPECT_TRUE(sampled(*w->layer, 5));
    EXPECT_FALSE(sampled(*w->layer, 7));
    EXPECT_EQ(w->out,
              "current idx: 3, sampled idx: 0, offset: 0\n"
              "current idx: 4, sampled idx: 1, offset: 0\n"
              "current idx: 5, sampled idx: 2, offset: 0\n");

    // Positions below 0 print as 0; the offset prints as computed.
    auto wide = walk({dbod(), dbod(), rep(1, 5)});
    EXPECT_EQ(wide->out, "current idx: 2, sampled idx: 0, offset: -3\n");
    // Ping-pong and random print nothing.
    EXPECT_EQ(walk({dbod(), dbod(), rep(4, 2), rep(5, 2)})->out, "");
}

TEST(PatternRandom, ByteHashIsPinnedForEveryTailLength) {
    // Seeds must not depend on the C++ library: the written-out hash against
    // pinned values, and against GCC's own where the build uses it.
    EXPECT_EQ(kes::hash_bytes("", 0, 0xc70f6907), 6142509188972423790u);
    EXPECT_EQ(kes::hash_bytes("12Ink", 5, 0xc70f6907), 11527238336606050416u);
#ifdef __GLIBCXX__
    std::string text;
    for (int n = 0; n <= 40; ++n, text += char(0x80 + n * 7)) {
        EXPECT_EQ(kes::hash_bytes(text.data(), text.size(), 0xc70f6907), std::hash<std::string>{}(text)) << n;
        EXPECT_EQ(kes::hash_bytes(text.data(), text.size(), 1), std::_Hash_bytes(text.data(), text.size(), 1)) << n;
    }
#endif
}

TEST(PatternRandom, SeedAndDrawsArePinned) {
    // The identity text of the third layer of clip 1 named Ink is "12Ink";
    // its seed is the low half of the string hash 11527238336606050416.
    EXPECT_EQ(kes::layer_seed(1, 2, "Ink"), 1990924400u);
#ifdef __GLIBCXX__
    EXPECT_EQ(kes::layer_seed(1, 2, "Ink"), uint32_t(std::hash<std::string>{}("12Ink")));
#endif
    std::mt19937 gen(1990924400u);
    std::vector<uint32_t> draws;
    for (int k = 0; k < 10; ++k) draws.push_back(kes::draw_below(gen, 3));
    EXPECT_EQ(draws, (std::vector<uint32_t>{1, 0, 2, 1, 1, 2, 2, 2, 0, 0}));

    // A range just above 2^31 rejects almost half the outputs: each draw
    // still ends in range, and equal generators give equal draws.
    std::mt19937 g1(7), g2(7);
    for (int k = 0; k < 1000; ++k) {
        const uint32_t r = kes::draw_below(g1, 0x80000001u);
        EXPECT_LT(r, 0x80000001u);
        EXPECT_EQ(r, kes::draw_below(g2, 0x80000001u));
    }
}

TEST(PatternRandom, RandomPatternPicksFollowTheLayerIdentity) {
    const std::vector<Bytes> chunks = {dbod(), dbod(), dbod(), rep(5, 3), rep(1, 0), rep(1, 0),
                                       rep(1, 0), rep(1, 0), rep(1, 0)};
    auto ink = walk(chunks, true, "Ink", 1, 2);
    EXPECT_EQ(shown(*ink->layer), (V{0, 1, 2, 1, 0, 2, 1, 1, 2}));
    EXPECT_EQ(shown(*walk(chunks, true, "Ink", 1, 2)->layer), shown(*ink->layer));
    EXPECT_EQ(shown(*walk(chunks, true, "Ink", 0, 0)->layer), (V{0, 1, 2, 1, 1, 1, 0, 0, 1}));
}

TEST(FrameTable, DamagedInput) {
    // No "LEXT": the walk ends at the end of the data.
    auto open_end = walk({dbod(), Bytes{9, 9}}, false);
    EXPECT_EQ(open_end->cursor, open_end->body.size());
    EXPECT_EQ(open_end->layer->buffers.size(), 1u);

    // Image chunks cut short at every length must neither hang nor read past
    // the end (run under a sanitizer to see the latter).
    const Bytes whole = fx::concat({dbod(), rep(1, 3), sraw()});
    testing::internal::CaptureStderr();  // cut repeat payloads do not inflate
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        auto w = walk({Bytes(whole.begin(), whole.begin() + long(cut))}, false);
        EXPECT_EQ(w->cursor, cut);
    }
    testing::internal::GetCapturedStderr();

    // A repeat payload too short for its fields, or one that does not
    // inflate, reads as window 0: a plain repeat.
    Bytes short_payload = fx::Builder().fill(12, 0).be32(1).b;  // kind only, 16 bytes
    const Bytes short_rep = fx::image_chunk("SRAW", {fx::zlib(short_payload)}, {12, 1, 100});
    const Bytes bad_rep = fx::image_chunk("SRAW", {Bytes{1, 2, 3, 4, 5}}, {12, 1, 100});
    testing::internal::CaptureStderr();
    auto w = walk({dbod(), dbod(), rep(1, 2), short_rep, bad_rep});
    testing::internal::GetCapturedStderr();
    // The short payloads continue the open loop (window 0 is no new pattern).
    EXPECT_EQ(shown(*w->layer), (V{0, 1, 0, 1, 0}));
    auto plain = walk({dbod(), short_rep});
    EXPECT_EQ(shown(*plain->layer), (V{0, 0}));
    EXPECT_FALSE(sampled(*plain->layer, 1));
}

TEST(FrameTable, RepeatPayloadInflatesToAtMost64KiB) {
    // A loop over two frames, its payload padded with zeros: up to 64 KiB
    // it is read; beyond that it does not inflate and reads as window 0.
    const Bytes fields = fx::Builder().fill(12, 0x11).be32(1).be32(2).b;
    auto padded = [&](uint64_t zeros) {
        return fx::image_chunk("SRAW", {fx::zlib_bomb(fields, zeros)}, {12, 1, 100});
    };
    const struct { const char* what; uint64_t zeros; V expected; std::string err; } cases[] = {
        {"64 KiB in all", (64u << 10) - 20, {0, 1, 0, 1}, ""},
        {"one byte more", (64u << 10) - 19, {0, 1, 1, 1}, "Decompression error: output exceeds 65536 bytes\n"},
        {"64 MiB of zeros", uint64_t(64) << 20, {0, 1, 1, 1}, "Decompression error: output exceeds 65536 bytes\n"},
    };
    for (const auto& c : cases) {
        const Bytes rep_chunk = padded(c.zeros);
        testing::internal::CaptureStderr();
        auto w = walk({dbod(), dbod(), rep_chunk, rep(1, 0)});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(shown(*w->layer), c.expected) << c.what;
    }
}

TEST(FrameTable, ImageNeedsAnOwnedLayer) {
    const Bytes header = fx::layer_header("L", "L", {});
    for (const Bytes& image : {dbod(), sraw()}) {
        const Bytes body = fx::concat({rep(1, 0), image, fx::layer_end()});
        Layer unowned(kes::ByteSpan{header.data(), header.size()}, 0, 0, kes::FrameSize::checked(2, 2));
        uint64_t cursor = 0;
        EXPECT_THROW(unowned.read_into_layer({body.data(), body.size()}, cursor), std::bad_weak_ptr);
        EXPECT_EQ(unowned.buffers.size(), 1u);  // the repeat before it stays
        EXPECT_TRUE(unowned.frame_table.empty());
    }
}

}  // namespace

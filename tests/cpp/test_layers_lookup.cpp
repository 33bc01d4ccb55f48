// Frame lookup under the repeat modes, and caching / clearing a layer's
// decoded frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fixture_bytes.hpp"
#include "fixture_pixels.hpp"
#include "layers/layer.hpp"

namespace {

using fx::Bytes;
using kes::Layer;
using kes::repeat_t;

constexpr int kBlank = -1;

struct Built {
    Bytes body;
    std::shared_ptr<Layer> layer;
};

// A 2x2 layer at `offset` whose frames are the given chunks.
std::unique_ptr<Built> build(const std::vector<Bytes>& chunks, int32_t offset, uint8_t in, uint8_t out) {
    auto b = std::make_unique<Built>();
    fx::LayerFields f;
    f.frame_offset = offset;
    f.repeat_in = in;
    f.repeat_out = out;
    const Bytes header = fx::layer_header("L", "L", f);
    b->layer = std::make_shared<Layer>(kes::ByteSpan{header.data(), header.size()}, 0, 0, kes::FrameSize::checked(2, 2));
    for (const Bytes& c : chunks) b->body.insert(b->body.end(), c.begin(), c.end());
    const Bytes end = fx::layer_end();
    b->body.insert(b->body.end(), end.begin(), end.end());
    uint64_t cursor = 0;
    testing::internal::CaptureStdout();  // loop patterns print a line per frame
    b->layer->read_into_layer({b->body.data(), b->body.size()}, cursor);
    testing::internal::GetCapturedStdout();
    return b;
}

Bytes solid(uint32_t rgba) { return fx::image_chunk("DBOD", fx::zlib_pieces(fx::dbod_payload(fx::solid_frame(2, 2, rgba)))); }

std::unique_ptr<Built> images(size_t n, int32_t offset, repeat_t in, repeat_t out) {
    std::vector<Bytes> chunks;
    for (size_t k = 0; k < n; ++k) chunks.push_back(solid(0x10203000u + uint32_t(k)));
    return build(chunks, offset, uint8_t(in), uint8_t(out));
}

// Which entry (or the blank frame) a lookup lands on, by cache identity.
int entry_at(Layer& l, int64_t frame) {
    const kes::FrameCache* c = l.get_cache_at_frame(frame);
    if (c == l.blank_frame.get()) return kBlank;
    for (size_t k = 0; k < l.buffers.size(); ++k)
        if (c == l.in_range_cache(k)) return int(k);
    return -2;
}

std::vector<int> entries(Layer& l, int64_t from, int64_t to) {
    std::vector<int> out;
    for (int64_t f = from; f <= to; ++f) out.push_back(entry_at(l, f));
    return out;
}

using V = std::vector<int>;
const int B = kBlank;

TEST(FrameLookup, ThreeEntriesAtOffsetTen) {
    const struct { repeat_t mode; V frames_4_to_17; } cases[] = {
        {repeat_t::NONE, {B, B, B, B, B, B, 0, 1, 2, B, B, B, B, B}},
        {repeat_t::REPEAT, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}},
        {repeat_t::PINGPONG, {2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1}},
        {repeat_t::HOLD, {0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2}},
        {repeat_t(7), {B, B, B, B, B, B, 0, 1, 2, B, B, B, B, B}},
    };
    for (const auto& c : cases) {
        auto b = images(3, 10, c.mode, c.mode);
        EXPECT_EQ(entries(*b->layer, 4, 17), c.frames_4_to_17) << int(c.mode);
    }
    // The two sides are independent.
    auto mixed = images(3, 10, repeat_t::REPEAT, repeat_t::HOLD);
    EXPECT_EQ(entries(*mixed->layer, 4, 17), (V{0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(FrameLookup, SmallAndOddLayers) {
    // Four entries ping-pong with period 6 from the offset on.
    auto four = images(4, 0, repeat_t::PINGPONG, repeat_t::PINGPONG);
    EXPECT_EQ(entries(*four->layer, -6, 11), (V{0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1}));

    // Two entries follow the parity of the distance on both sides.
    auto two = images(2, 5, repeat_t::PINGPONG, repeat_t::PINGPONG);
    EXPECT_EQ(entries(*two->layer, 0, 10), (V{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));

    // One entry: every mode but NONE shows it everywhere.
    for (repeat_t m : {repeat_t::REPEAT, repeat_t::PINGPONG, repeat_t::HOLD}) {
        auto one = images(1, 3, m, m);
        EXPECT_EQ(entries(*one->layer, -2, 8), V(11, 0)) << int(m);
        EXPECT_EQ(entry_at(*one->layer, INT64_MIN), 0);
        EXPECT_EQ(entry_at(*one->layer, INT64_MAX), 0);
    }

    // A negative offset puts entry 0 before frame 0.
    auto neg = images(3, -2, repeat_t::NONE, repeat_t::NONE);
    EXPECT_EQ(entries(*neg->layer, -3, 1), (V{B, 0, 1, 2, B}));
}

TEST(FrameLookup, FarFramesDoNotOverflow) {
    // frame - offset does not fit 64 bits here; the side must still be right.
    auto before = images(3, INT32_MAX, repeat_t::HOLD, repeat_t::NONE);
    EXPECT_EQ(entry_at(*before->layer, INT64_MIN), 0);
    auto after = images(3, INT32_MIN, repeat_t::NONE, repeat_t::HOLD);
    EXPECT_EQ(entry_at(*after->layer, INT64_MAX), 2);

    const struct { int32_t offset; int64_t frame; int repeat, pingpong; } cases[] = {
        {10, INT64_MAX, 0, 1},
        {INT32_MAX, INT64_MIN, 0, 1},
        {INT32_MIN, INT64_MIN, 0, 0},
        {INT32_MIN, INT64_MAX, 0, 1},  // d = 2^63 - 1 + 2^31
    };
    for (const auto& c : cases) {
        auto r = images(3, c.offset, repeat_t::REPEAT, repeat_t::REPEAT);
        auto p = images(3, c.offset, repeat_t::PINGPONG, repeat_t::PINGPONG);
        EXPECT_EQ(entry_at(*r->layer, c.frame), c.repeat) << c.offset << " " << c.frame;
        EXPECT_EQ(entry_at(*p->layer, c.frame), c.pingpong) << c.offset << " " << c.frame;
    }
}

TEST(FrameLookup, EmptyLayerAndBadIndex) {
    auto none = images(0, 0, repeat_t::REPEAT, repeat_t::NONE);
    EXPECT_EQ(none->layer->get_cache_at_frame(-5), none->layer->blank_frame.get());  // no division by zero
    EXPECT_EQ(none->layer->get_cache_at_frame(0), none->layer->blank_frame.get());
    for (repeat_t m : {repeat_t::HOLD, repeat_t::PINGPONG}) {
        auto e = images(0, 0, m, m);
        EXPECT_THROW(e->layer->get_cache_at_frame(-1), std::out_of_range);
        EXPECT_THROW(e->layer->get_cache_at_frame(3), std::out_of_range);
    }
    auto three = images(3, 0, repeat_t::NONE, repeat_t::NONE);
    EXPECT_THROW(three->layer->in_range_cache(3), std::out_of_range);
    EXPECT_THROW(three->layer->in_range_cache(UINT64_MAX), std::out_of_range);
}

TEST(LayerCache, CacheClearAndRepeatsShareTheirTarget) {
    auto b = build({solid(0x11223344), solid(0xAABBCCDD), fx::repeat_chunk(1, 0), fx::repeat_chunk(1, 3)}, 0,
                   uint8_t(repeat_t::NONE), uint8_t(repeat_t::NONE));
    Layer& l = *b->layer;
    ASSERT_EQ(l.buffers.size(), 4u);

    // Nothing is decoded while the layer is read or looked up.
    for (int64_t f = 0; f < 4; ++f) EXPECT_FALSE(l.get_cache_at_frame(f)->has_value()) << f;
    const kes::FrameCache* blank = l.get_cache_at_frame(-1);
    ASSERT_TRUE(blank->has_value());
    EXPECT_EQ(**blank, Bytes(16, 0));

    l.cache_layer_contents();
    ASSERT_TRUE(l.get_cache_at_frame(0)->has_value());
    EXPECT_EQ(**l.get_cache_at_frame(0), fx::solid_frame(2, 2, 0x11223344));
    EXPECT_EQ(**l.get_cache_at_frame(1), fx::solid_frame(2, 2, 0xAABBCCDD));
    // The plain repeat shows B, the loop frame A: the same arrays.
    EXPECT_EQ(l.get_cache_at_frame(2), l.get_cache_at_frame(1));
    EXPECT_EQ(l.get_cache_at_frame(3), l.get_cache_at_frame(0));
    // The repeats hold no frame of their own.
    EXPECT_FALSE(std::get<kes::Buffer_SRAW_Repeat>(*l.buffers[2]).cache.has_value());

    const kes::Bytes* first = &**l.get_cache_at_frame(0);
    l.cache_layer_contents();  // already decoded: nothing is redone
    EXPECT_EQ(&**l.get_cache_at_frame(0), first);

    l.clear_layer_contents();
    for (int64_t f = 0; f < 4; ++f) EXPECT_FALSE(l.get_cache_at_frame(f)->has_value()) << f;
    EXPECT_EQ(**l.get_cache_at_frame(100), Bytes(16, 0));  // the blank frame is never cleared

    l.cache_layer_contents();
    EXPECT_EQ(**l.get_cache_at_frame(3), fx::solid_frame(2, 2, 0x11223344));
}

TEST(LayerCache, FailedFrameStaysAbsentAndOthersDecode) {
    // A literal run of six pixels that holds only one.
    const Bytes broken = fx::image_chunk("DBOD", {fx::zlib(fx::dbod_payload_from_stream({5, 1, 2, 3, 4}))});
    auto b = build({broken, fx::repeat_chunk(1, 0), solid(0x01020304)}, 0, 0, 0);
    Layer& l = *b->layer;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    l.cache_layer_contents();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(l.get_cache_at_frame(0)->has_value());
    EXPECT_FALSE(l.get_cache_at_frame(1)->has_value());
    ASSERT_TRUE(l.get_cache_at_frame(2)->has_value());
    EXPECT_EQ(**l.get_cache_at_frame(2), fx::solid_frame(2, 2, 0x01020304));
}

}  // namespace

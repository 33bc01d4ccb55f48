// Frames of an opened project: nothing is decoded by the open; after the
// layer is cached every timeline frame shows the pixels that were stored.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

constexpr uint64_t kW = 16, kH = 9;
constexpr uint32_t kBlock = 8;

struct MixedProject {
    Bytes solid = fx::solid_frame(kW, kH, 0x11223344);
    Bytes pattern = fx::pattern_frame(kW, kH, 5);
    Bytes mixed;  // top blocks from `pattern`, bottom blocks white-ish
    Bytes bytes;

    MixedProject() {
        // Frame 2: blocks 0 and 1 refer to the frame before, blocks 2 and 3
        // (the one-row strip at the bottom) carry their own pixels.
        const Bytes bottom = fx::solid_frame(kW, kH, 0x0A0B0C0D);
        mixed = pattern;
        for (uint64_t i = 8 * kW * 4; i < mixed.size(); ++i) mixed[i] = bottom[i];
        const Bytes refs = fx::sraw_payload(
            kBlock, {fx::sraw_ref_record(1, 0), fx::sraw_ref_record(1, 1),
                     fx::sraw_block_record(fx::packed_block(bottom, 2, kBlock, kW, kH)),
                     fx::sraw_block_record(fx::packed_block(bottom, 3, kBlock, kW, kH))});

        fx::LayerPlan layer;
        layer.name = "Mix";
        layer.fields.frame_offset = 10;
        layer.frames = {
            fx::dbod_frame(solid, 2),                                          // 0
            fx::sraw_frame(fx::sraw_frame_payload(pattern, kW, kH, kBlock)),   // 1
            fx::sraw_frame(refs, 3),                                           // 2
            fx::repeat_frame(1, 0),                                            // 3: plain repeat of 2
            fx::repeat_frame(1, 3),                                            // 4: loop over 1, 2, 3 -> 1
            fx::repeat_frame(1, 0),                                            // 5: -> 2
            fx::repeat_frame(1, 0),                                            // 6: -> repeat 3 shows 2
        };
        fx::ProjectPlan p;
        p.clips.push_back(fx::ClipPlan{{"Name", "C"}, {fx::solid_layer("Plain", 1), layer}});
        bytes = fx::project_bytes(p);
    }
};

bool decoded(const kes::BufferVariant& v) {
    return std::visit([](const auto& b) { return b.has_buffer(); }, v);
}

TEST(DocumentFrames, OpeningDecodesNothing) {
    const MixedProject m;
    testing::internal::CaptureStdout();
    const kes::File f(kes::FileView{m.bytes.data(), m.bytes.size()});
    testing::internal::GetCapturedStdout();
    size_t buffers = 0;
    for (const auto& clip : f.clips)
        for (const auto& layer : clip->layers)
            for (const auto& v : layer->buffers) {
                ++buffers;
                EXPECT_FALSE(decoded(*v));
            }
    EXPECT_EQ(buffers, 8u);
}

TEST(DocumentFrames, CachedLayerShowsStoredFrames) {
    const MixedProject m;
    testing::internal::CaptureStdout();
    const kes::File f(kes::FileView{m.bytes.data(), m.bytes.size()});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(f.clips.size(), 1u);
    ASSERT_EQ(f.clips[0]->layers.size(), 2u);
    kes::Layer& layer = *f.clips[0]->layers[1];
    ASSERT_EQ(layer.buffers.size(), 7u);

    // Before caching: in-range frames are absent, frames outside show the
    // blank frame.
    for (int64_t t = 10; t < 17; ++t) EXPECT_FALSE(layer.get_cache_at_frame(t)->has_value()) << t;
    const kes::FrameCache* outside = layer.get_cache_at_frame(9);
    ASSERT_TRUE(outside->has_value());
    EXPECT_EQ(outside, layer.blank_frame.get());

    layer.cache_layer_contents();
    const std::vector<const Bytes*> expected = {&m.solid, &m.pattern, &m.mixed, &m.mixed,
                                                &m.pattern, &m.mixed, &m.mixed};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const kes::FrameCache* c = layer.get_cache_at_frame(int64_t(10 + i));
        ASSERT_TRUE(c->has_value());
        EXPECT_EQ(**c, *expected[i]);
    }
    // Repeats share their target's frame; nothing is copied.
    EXPECT_EQ(layer.get_cache_at_frame(13), layer.get_cache_at_frame(12));
    EXPECT_EQ(layer.get_cache_at_frame(14), layer.get_cache_at_frame(11));
    EXPECT_EQ(layer.get_cache_at_frame(16), layer.get_cache_at_frame(12));

    // The other layer of the clip was not cached along.
    EXPECT_FALSE(f.clips[0]->layers[0]->get_cache_at_frame(0)->has_value());

    layer.clear_layer_contents();
    EXPECT_FALSE(layer.get_cache_at_frame(12)->has_value());
}

}  // namespace

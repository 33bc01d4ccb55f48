// A project cut short at any byte either fails to open with an exception or
// opens as a smaller document whose layers can all be cached and looked up.
// Each prefix is copied into its own allocation of exactly its length, so a
// read past the end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

constexpr uint64_t kW = 16, kH = 9;

Bytes rich_project() {
    const Bytes pattern = fx::pattern_frame(kW, kH, 1);
    const Bytes pattern2 = fx::pattern_frame(kW, kH, 9);

    fx::LayerPlan a;
    a.name = "Sketch";
    a.fields.repeat_in = 1;
    a.fields.repeat_out = 3;
    a.frames = {fx::dbod_frame(fx::solid_frame(kW, kH, 0x01020304), 2),
                fx::sraw_frame(fx::sraw_frame_payload(pattern, kW, kH, 8)),
                fx::sraw_frame(fx::sraw_payload(8, {fx::sraw_ref_record(1, 0), fx::sraw_ref_record(0, 0),
                                                    fx::sraw_block_record(fx::packed_block(pattern2, 2, 8, kW, kH)),
                                                    fx::sraw_ref_record(2, 3)}),
                               2),
                fx::repeat_frame(1, 0)};
    fx::LayerPlan b;
    b.name = "Ink";
    b.fields.frame_offset = -2;
    b.fields.repeat_out = 2;
    b.frames = {fx::sraw_frame(fx::sraw_frame_payload(pattern2, kW, kH, 4), 2),
                fx::dbod_frame(pattern),
                fx::repeat_frame(1, 2),
                fx::repeat_frame(1, 0),
                fx::repeat_frame(4, 2),
                fx::repeat_frame(5, 2)};
    fx::LayerPlan c = fx::solid_layer("Paint", 2);
    c.frames.push_back(fx::repeat_frame(4, 2));
    c.frames.push_back(fx::repeat_frame(1, 0));

    fx::ProjectPlan p;
    p.clips.push_back(fx::ClipPlan{{"Name", "One", "MarkIn", "1", "MarkInPosition", "2"}, {a, b}});
    p.clips.push_back(fx::ClipPlan{{"Name", "Two", "Hidden", "1"}, {c, fx::solid_layer("Empty", 0)}});
    p.trailing = 2;
    return fx::project_bytes(p);
}

struct Outcome {
    bool opened = false;
    size_t clips = 0;
    size_t layers = 0;
};

// Opens `bytes`, caches every layer and looks up frames around each one.
Outcome open_and_cache(const uint8_t* data, size_t size) {
    Outcome o;
    std::unique_ptr<kes::File> f;
    try {
        f = std::make_unique<kes::File>(kes::FileView{data, size});
    } catch (const std::exception&) {
        return o;
    }
    o.opened = true;
    o.clips = f->clips.size();
    for (const auto& clip : f->clips) {
        EXPECT_FALSE(clip->layers.empty()) << "prefix " << size;
        for (const auto& layer : clip->layers) {
            ++o.layers;
            try {
                layer->cache_layer_contents();
            } catch (const std::exception&) {
                // A reference to a frame that was cut off may fail to resolve.
            }
            for (int64_t t = -12; t < 12; ++t) {
                try {
                    const kes::FrameCache* c = layer->get_cache_at_frame(t);
                    EXPECT_NE(c, nullptr);
                    if (c->has_value()) {
                        EXPECT_LE((*c)->size(), kW * kH * 4);
                    }
                } catch (const std::out_of_range&) {
                    // HOLD / PINGPONG on a layer whose frames were all cut off.
                    EXPECT_TRUE(layer->buffers.empty());
                }
            }
            layer->clear_layer_contents();
        }
    }
    return o;
}

TEST(DocumentTruncated, EveryPrefixOpensOrFailsCleanly) {
    const Bytes full = rich_project();
    size_t opened = 0;
    size_t max_layers = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Outcome whole = open_and_cache(full.data(), full.size());
    for (size_t n = 0; n < full.size(); ++n) {
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n == 0 ? 1 : n]);
        if (n > 0) std::memcpy(prefix.get(), full.data(), n);
        const Outcome o = open_and_cache(n == 0 ? nullptr : prefix.get(), n);
        if (o.opened) {
            ++opened;
            EXPECT_LE(o.clips, 2u) << "prefix " << n;
            EXPECT_LE(o.layers, 4u) << "prefix " << n;
            if (o.layers > max_layers) max_layers = o.layers;
        }
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(whole.opened);
    EXPECT_EQ(whole.clips, 2u);
    EXPECT_EQ(whole.layers, 4u);
    // Most cuts leave a readable shorter document; the last layer header
    // (all four layers) is reached by prefixes too.
    EXPECT_GT(opened, full.size() / 2);
    EXPECT_EQ(max_layers, 4u);
}

}  // namespace

// Opening whole projects: the order in which the blocks are taken, the clip
// cycle and its end, the per-layer values and the failures of the open.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

kes::FileView view(const Bytes& b) { return kes::FileView{b.data(), b.size()}; }

fx::ClipPlan clip_of(const std::string& name, std::vector<fx::LayerPlan> layers) {
    return fx::ClipPlan{{"Name", name, "MarkIn", "1", "MarkInPosition", "-5", "ColorIdx", "3"}, std::move(layers)};
}

fx::ProjectPlan one_clip_one_layer() {
    fx::ProjectPlan p;
    p.clips.push_back(clip_of("Intro", {fx::solid_layer("Ink", 2)}));
    return p;
}

TEST(DocumentOpen, ReadsEveryRecordFromItsBlock) {
    fx::ProjectPlan p = one_clip_one_layer();
    // Every passed-over block carries keys of every record type; none of
    // them may end up in the document.
    p.skipped_payload = fx::header_text({"Name", "X", "Width", "1", "Height", "1", "Drawings", "7"});
    const Bytes bytes = fx::project_bytes(p);
    const kes::File f(view(bytes));

    EXPECT_EQ(f.info.width, 16u);
    EXPECT_EQ(f.info.height, 9u);
    EXPECT_EQ(f.info.fps, 24.0);
    EXPECT_EQ(f.thumb_info.width, 4u);
    EXPECT_EQ(f.thumb_info.height, 2u);
    EXPECT_EQ(f.thumb_info.type, 1u);
    // The shot is the fifth block after the thumbnail pixels.
    EXPECT_EQ(f.shot.name, "Shot 1");
    EXPECT_EQ(f.shot.drawings, 3u);
    ASSERT_EQ(f.clips.size(), 1u);
    EXPECT_EQ(f.clips[0]->name, "Intro");
    EXPECT_TRUE(f.clips[0]->mark_in);
    EXPECT_EQ(f.clips[0]->mark_in_pos, -5);
    EXPECT_EQ(f.clips[0]->color_idx, 3u);
    ASSERT_EQ(f.clips[0]->layers.size(), 1u);
    EXPECT_EQ(f.clips[0]->layers[0]->name, "Ink");
    EXPECT_EQ(f.clips[0]->layers[0]->buffers.size(), 2u);
    EXPECT_EQ(f.cursor, bytes.size());
}

// 0..3 bytes after the last "FCFG" end the file; 4 or more make the cycle
// look for another clip, which finds no layer and is not kept.
TEST(DocumentOpen, TrailingBytesAfterLastClip) {
    for (size_t trailing : {0u, 1u, 2u, 3u, 4u, 5u, 64u}) {
        SCOPED_TRACE(trailing);
        fx::ProjectPlan p = one_clip_one_layer();
        p.trailing = trailing;
        const Bytes bytes = fx::project_bytes(p);
        const kes::File f(view(bytes));
        ASSERT_EQ(f.clips.size(), 1u);
        EXPECT_EQ(f.clips[0]->name, "Intro");
        EXPECT_EQ(f.clips[0]->layers.size(), 1u);
    }
}

TEST(DocumentOpen, ClipAndLayerIndicesAndFrameSize) {
    fx::ProjectPlan p;
    p.clips.push_back(clip_of("A", {fx::solid_layer("a0", 1), fx::solid_layer("a1", 3)}));
    p.clips.push_back(clip_of("B", {fx::solid_layer("b0", 2), fx::solid_layer("b1", 1), fx::solid_layer("b2", 1)}));
    const Bytes bytes = fx::project_bytes(p);
    const kes::File f(view(bytes));

    ASSERT_EQ(f.clips.size(), 2u);
    EXPECT_EQ(f.clips[0]->name, "A");
    EXPECT_EQ(f.clips[1]->name, "B");
    const std::vector<std::vector<std::string>> names = {{"a0", "a1"}, {"b0", "b1", "b2"}};
    const std::vector<std::vector<size_t>> frames = {{1, 3}, {2, 1, 1}};
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(f.clips[c]->layers.size(), names[c].size());
        for (size_t l = 0; l < names[c].size(); ++l) {
            const kes::Layer& layer = *f.clips[c]->layers[l];
            SCOPED_TRACE(layer.name);
            EXPECT_EQ(layer.name, names[c][l]);
            EXPECT_EQ(layer.clip_index, c);
            EXPECT_EQ(layer.layer_index, l);
            EXPECT_EQ(layer.buffers.size(), frames[c][l]);
            // 16 x 9 x 4 bytes per frame.
            ASSERT_TRUE(layer.blank_frame && layer.blank_frame->has_value());
            EXPECT_EQ(layer.frame_size.bytes(), 576u);
        }
    }
}

TEST(DocumentOpen, BadNumberInClipHeaderFailsTheOpen) {
    fx::ProjectPlan p = one_clip_one_layer();
    p.clips.push_back(fx::ClipPlan{{"Name", "Bad", "MarkInPosition", "1.5"}, {fx::solid_layer("x", 1)}});
    const Bytes bytes = fx::project_bytes(p);
    EXPECT_THROW(kes::File{view(bytes)}, std::bad_variant_access);
}

TEST(DocumentOpen, MissingBlocksGiveDefaults) {
    // Nothing to find at all: every record keeps its defaults, no clips.
    for (const Bytes& bytes : {Bytes{}, Bytes(3, 0x5A), Bytes(5000, 0x00)}) {
        SCOPED_TRACE(bytes.size());
        const kes::File f(view(bytes));
        EXPECT_EQ(f.info.width, 0u);
        EXPECT_EQ(f.shot.name, "");
        EXPECT_TRUE(f.clips.empty());
    }
    // The blocks before the clips, but no clip.
    fx::ProjectPlan p;
    const Bytes head = fx::project_head(p);
    const kes::File f(view(head));
    EXPECT_EQ(f.info.width, 16u);
    EXPECT_EQ(f.shot.name, "Shot 1");
    EXPECT_TRUE(f.clips.empty());
}

// A clip header with no layer after it ends the cycle; the clips read
// before it stay, the empty clip is not kept.
TEST(DocumentOpen, ClipWithoutLayersEndsTheCycle) {
    fx::ProjectPlan p = one_clip_one_layer();
    p.trailing = 4;
    Bytes bytes = fx::project_bytes(p);
    const Bytes lonely = fx::clip_bytes(fx::ClipPlan{{"Name", "Lonely"}, {}});
    bytes.insert(bytes.end(), lonely.begin(), lonely.end());
    const kes::File f(view(bytes));
    ASSERT_EQ(f.clips.size(), 1u);
    EXPECT_EQ(f.clips[0]->name, "Intro");
}

// The frame size is checked when the first layer is built, not before.
TEST(DocumentOpen, OversizedFrameFailsOnlyWithLayers) {
    for (const auto& wh : std::vector<std::pair<std::string, std::string>>{{"-1", "-1"}, {"65536", "65536"}}) {
        SCOPED_TRACE(wh.first + "x" + wh.second);
        fx::ProjectPlan p = one_clip_one_layer();
        p.info = {"Width", wh.first, "Height", wh.second};
        const Bytes with_layers = fx::project_bytes(p);
        EXPECT_THROW(kes::File{view(with_layers)}, std::length_error);

        p.clips.clear();
        const Bytes without = fx::project_bytes(p);
        const kes::File f(view(without));
        EXPECT_TRUE(f.clips.empty());
    }
}

TEST(DocumentOpen, BrokenLayerHeaderFailsTheOpen) {
    // An empty LNAW payload has no terminator to drop.
    fx::ProjectPlan p = one_clip_one_layer();
    Bytes bytes = fx::project_head(p);
    fx::Builder w;
    w.raw(fx::header_block(Bytes(12, 0))).raw(fx::header_block(fx::header_text({"Name", "C"})));
    w.raw(fx::chunk("XS24", Bytes(20, 0)));
    w.raw(fx::chunk("LNAM", Bytes{'a', 0})).raw(fx::chunk("LNAW", Bytes{}));
    w.raw(fx::chunk("LRHD", fx::lrhd_payload(fx::LayerFields{})));
    w.raw(fx::layer_end()).raw(fx::clip_close());
    bytes.insert(bytes.end(), w.b.begin(), w.b.end());
    EXPECT_THROW(kes::File{view(bytes)}, std::length_error);
}

TEST(DocumentOpen, PrintLayersListsClipsThenTheirLayers) {
    fx::ProjectPlan p;
    p.clips.push_back(clip_of("A", {fx::solid_layer("a0", 1), fx::solid_layer("a1", 1)}));
    p.clips.push_back(clip_of("B", {fx::solid_layer("b0", 1)}));
    const Bytes bytes = fx::project_bytes(p);
    const kes::File f(view(bytes));

    std::string expected;
    for (const auto& clip : f.clips) {
        expected += clip->report() + "\n";
        for (const auto& layer : clip->layers) expected += layer->name + "\n" + layer->report() + "\n";
    }
    testing::internal::CaptureStdout();
    f.print_layers();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.rfind("Clip:\nName: A\n", 0), 0u);
    EXPECT_NE(out.find("\nb0\nLayer:\nName: b0\n"), std::string::npos);
}

}  // namespace

// Layer frame export: file names, progress lines, PNG contents, the mark
// range under the repeat modes, and what happens to frames that are short,
// long, undecodable or unwritable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"
#include "export/frame_errors.hpp"
#include "export/layer_export.hpp"
#include "export/png_writer.hpp"
#include "model/file.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;
using namespace std::string_literals;

constexpr uint64_t kW = 5;
constexpr uint64_t kH = 3;

// One project of kW x kH holding one clip with one layer built by the test.
struct OneLayer {
    Bytes bytes;
    std::optional<kes::File> file;

    explicit OneLayer(const fx::LayerPlan& layer) {
        fx::ProjectPlan p;
        p.info = {"Width", std::to_string(kW), "Height", std::to_string(kH), "FrameRate", "24.0"};
        p.clips.push_back(fx::ClipPlan{{"Name", "Intro"}, {layer}});
        bytes = fx::project_bytes(p);
        file.emplace(kes::FileView{bytes.data(), bytes.size()});
    }
    kes::Layer& layer() { return *file->clips.at(0)->layers.at(0); }
};

Bytes frame(uint8_t seed) { return fx::pattern_frame(kW, kH, seed); }

// A layer of `n` distinct DBOD frames (seeds 1..n) at `offset`.
fx::LayerPlan ink_layer(int32_t offset, size_t n = 3, const std::string& name = "Ink") {
    fx::LayerPlan l;
    l.name = name;
    l.fields.frame_offset = offset;
    l.fields.frames_amount = uint32_t(n);
    for (size_t i = 0; i < n; ++i) l.frames.push_back(fx::dbod_frame(frame(uint8_t(i + 1))));
    return l;
}

Bytes png_pixels(const fs::path& path) {
    const pngr::Image img = pngr::read_png(path.string());
    EXPECT_EQ(img.width, kW);
    EXPECT_EQ(img.height, kH);
    return img.rgba;
}

// The layer's files go into `dir`, named after the layer.
kes::LayerTarget into(const std::string& dir) {
    kes::LayerTarget t;
    t.dir = dir;
    return t;
}

bool layer_decoded(kes::Layer& layer, uint64_t index) { return layer.in_range_cache(index)->has_value(); }

class LayerExport : public exptest::ScratchDirTest {};

TEST_F(LayerExport, WritesEveryFrameAtItsFrameNumber) {
    OneLayer p(ink_layer(10));
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Writing out out/Ink_filedump_0010.png\n"
              "Writing out out/Ink_filedump_0011.png\n"
              "Writing out out/Ink_filedump_0012.png\n");
    EXPECT_EQ(tree("out"), (std::set<std::string>{"Ink_filedump_0010.png", "Ink_filedump_0011.png",
                                                   "Ink_filedump_0012.png"}));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(png_pixels(fmt::format("out/Ink_filedump_{:04}.png", 10 + k)), frame(uint8_t(k + 1))) << k;
    // The decoded frames are released at the end.
    for (uint64_t k = 0; k < 3; ++k) EXPECT_FALSE(layer_decoded(p.layer(), k));
}

TEST_F(LayerExport, NegativeOffsetAndNamesWithZeroBytes) {
    OneLayer p(ink_layer(-2, 3, "Ink\0junk"s));
    testing::internal::CaptureStdout();
    kes::dump_frames(p.layer(), into("out"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree("out"), (std::set<std::string>{"Ink_filedump_-0002.png", "Ink_filedump_-0001.png",
                                                   "Ink_filedump_0000.png"}));
    EXPECT_EQ(png_pixels("out/Ink_filedump_-0002.png"), frame(1));
}

// A layer name from the file never puts a file outside the directory.
TEST_F(LayerExport, HostileLayerNameStaysInTheDirectory) {
    OneLayer p(ink_layer(0, 1, "../evil"));
    testing::internal::CaptureStdout();
    kes::dump_frames(p.layer(), into("out"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing out out/_.._evil_filedump_0000.png\n");
    EXPECT_EQ(tree(root), (std::set<std::string>{"work", "work/out", "work/out/_.._evil_filedump_0000.png"}));
}

TEST_F(LayerExport, LayerWithoutFramesCreatesOnlyTheDirectory) {
    OneLayer p(ink_layer(4, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_directory("out"));
    EXPECT_TRUE(tree("out").empty());
}

// Mark-in 8 to mark-out 13 around the frames 10..12: both ends are written;
// outside the layer the repeat modes decide, NONE giving all-zero images.
TEST_F(LayerExport, MarkRangeUnderTheRepeatModes) {
    const Bytes blank(kW * kH * 4, 0);
    const struct {
        uint8_t repeat_in, repeat_out;
        std::vector<Bytes> expected;  // frames 8..13
    } cases[] = {
        {0, 0, {blank, blank, frame(1), frame(2), frame(3), blank}},
        {1, 3, {frame(2), frame(3), frame(1), frame(2), frame(3), frame(3)}},  // REPEAT before, HOLD after
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.repeat_in));
        fx::LayerPlan plan = ink_layer(10);
        plan.fields.repeat_in = c.repeat_in;
        plan.fields.repeat_out = c.repeat_out;
        OneLayer p(plan);
        const std::string dir = "mark" + std::to_string(c.repeat_in);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kes::dump_frames_markin_markout(p.layer(), into(dir), 8, 13), 0u);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Writing out " + dir + "/Ink_filedump_0008.png\n", 0), 0u);
        EXPECT_EQ(tree(dir).size(), 6u);
        for (int f = 8; f <= 13; ++f)
            EXPECT_EQ(png_pixels(fmt::format("{}/Ink_filedump_{:04}.png", dir, f)), c.expected[size_t(f - 8)]) << f;
        EXPECT_FALSE(layer_decoded(p.layer(), 0));
    }
}

// from > to writes nothing, yet still decodes and then clears the layer,
// also when a script had cached it before.
TEST_F(LayerExport, EmptyMarkRangeWritesNothingAndClears) {
    OneLayer p(ink_layer(10));
    p.layer().cache_layer_contents();
    ASSERT_TRUE(layer_decoded(p.layer(), 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::dump_frames_markin_markout(p.layer(), into("out"), 5, 4), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(tree("out").empty());
    EXPECT_FALSE(layer_decoded(p.layer(), 0));
}

TEST_F(LayerExport, DirectoryHandling) {
    OneLayer p(ink_layer(10, 1));
    testing::internal::CaptureStdout();
    // An existing directory is reused, and so are the files in it.
    fs::create_directory("out");
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 0u);
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree("out"), (std::set<std::string>{"Ink_filedump_0010.png"}));

    // A missing parent, or a file in the directory's place, is a filesystem
    // error raised before anything is decoded.
    std::ofstream("plain_file").put('x');
    for (const char* dir : {"missing/out", "plain_file"}) {
        SCOPED_TRACE(dir);
        EXPECT_THROW(kes::dump_frames(p.layer(), into(dir)), fs::filesystem_error);
        EXPECT_THROW(kes::dump_frames_markin_markout(p.layer(), into(dir), 0, 1), fs::filesystem_error);
        EXPECT_FALSE(layer_decoded(p.layer(), 0));
    }
    EXPECT_FALSE(fs::exists("missing"));
}

// A frame that does not decode stops the export at that frame, after its
// progress line, with the standard bad-optional-access error, now naming the
// layer and the frame. The decoded frames are released all the same.
TEST_F(LayerExport, UndecodableFrameStopsTheExport) {
    fx::LayerPlan plan = ink_layer(10);
    // A literal run promising 6 pixels but holding one.
    plan.frames[1] = fx::FramePlan{fx::FramePlan::DBOD, {fx::zlib(fx::dbod_payload_from_stream({0x05, 1, 2, 3, 4}))}};
    OneLayer p(plan);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        kes::dump_frames(p.layer(), into("out"));
        ADD_FAILURE() << "no error";
    } catch (const std::bad_optional_access& e) {
        const auto* where = dynamic_cast<const kes::FrameError*>(&e);
        ASSERT_NE(where, nullptr);
        EXPECT_EQ(where->frame(), 11);
        EXPECT_EQ(where->layer(), "Ink");
        EXPECT_STREQ(e.what(), "layer 'Ink', frame 11: the frame could not be decoded");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Writing out out/Ink_filedump_0010.png\n"
              "Writing out out/Ink_filedump_0011.png\n");
    EXPECT_EQ(tree("out"), (std::set<std::string>{"Ink_filedump_0010.png"}));
    EXPECT_FALSE(layer_decoded(p.layer(), 0));
    EXPECT_FALSE(layer_decoded(p.layer(), 2));
}

// A whole-frame stream that decodes short (or to nothing): the image keeps
// the project's size, completed with zero bytes. A long stream still gives a
// correct image (the decoder may already have cut it).
TEST_F(LayerExport, ShortAndLongFramesKeepTheImageSize) {
    const Bytes full = frame(1);
    const Bytes short_frame(full.begin(), full.begin() + 4 * 4);  // 4 pixels
    Bytes long_frame = full;
    const Bytes extra = frame(9);
    long_frame.insert(long_frame.end(), extra.begin(), extra.end());

    fx::LayerPlan plan;
    plan.name = "Odd";
    plan.frames = {fx::dbod_frame(short_frame), fx::dbod_frame(long_frame), fx::dbod_frame(Bytes{})};
    OneLayer p(plan);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("Odd_filedump_0000.png holds 16 bytes, 60 expected; filled up with transparent pixels"),
              std::string::npos)
        << err;

    Bytes padded(full.size(), 0);
    std::copy(short_frame.begin(), short_frame.end(), padded.begin());
    EXPECT_EQ(png_pixels("out/Odd_filedump_0000.png"), padded);
    EXPECT_EQ(png_pixels("out/Odd_filedump_0001.png"), full);
    EXPECT_EQ(png_pixels("out/Odd_filedump_0002.png"), Bytes(full.size(), 0));
}

// The writer itself, handed a frame longer than the image: the extra bytes
// are left out and said so.
TEST_F(LayerExport, PngWriterLeavesOutExtraBytes) {
    Bytes long_frame = frame(1);
    long_frame.resize(long_frame.size() + 7, 0xEE);
    testing::internal::CaptureStderr();
    const std::optional<uint64_t> written =
        kes::write_png_rgba("long.png", "long.png", kes::Bytes(long_frame.begin(), long_frame.end()), kW, kH);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, std::filesystem::file_size("long.png"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("holds 67 bytes, 60 expected; extra bytes left out"),
              std::string::npos);
    EXPECT_EQ(png_pixels("long.png"), frame(1));
}

// A PNG that cannot be written (here a directory is in its place) is counted
// and the export goes on with the next frame.
TEST_F(LayerExport, UnwritablePngIsCountedAndSkipped) {
    OneLayer p(ink_layer(10));
    fs::create_directories("out/Ink_filedump_0011.png");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kes::dump_frames(p.layer(), into("out")), 1u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not write PNG file out/Ink_filedump_0011.png"),
              std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 3 * std::string("Writing out out/Ink_filedump_0010.png\n").size());
    EXPECT_EQ(png_pixels("out/Ink_filedump_0012.png"), frame(3));
    EXPECT_FALSE(layer_decoded(p.layer(), 0));
}

}  // namespace

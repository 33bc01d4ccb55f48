// Whole-project export: the report, the clip and layer directories, the mark
// variant, hostile clip and layer names, and directory failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"
#include "export/frame_errors.hpp"
#include "export/project_export.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

struct Project {
    Bytes bytes;
    std::optional<kes::File> file;

    explicit Project(const fx::ProjectPlan& p) : bytes(fx::project_bytes(p)) {
        file.emplace(kes::FileView{bytes.data(), bytes.size()});
    }
};

fx::LayerPlan layer(const std::string& name, size_t frames, uint32_t colour) {
    return fx::solid_layer(name, frames, 16, 9, colour);
}

// Intro (layers BG of 2 frames and FG of 1) marked from -1 to 1, and Outro
// (layer BG of 1 frame).
fx::ProjectPlan intro_outro() {
    fx::ProjectPlan p;
    p.clips.push_back(fx::ClipPlan{{"Name", "Intro", "MarkIn", "1", "MarkInPosition", "-1", "MarkOut", "1",
                                    "MarkOutPosition", "1"},
                                   {layer("BG", 2, 0x11223344), layer("FG", 1, 0x55667788)}});
    p.clips.push_back(fx::ClipPlan{{"Name", "Outro"}, {layer("BG", 1, 0x99AABBCC)}});
    return p;
}

class FileExport : public exptest::ScratchDirTest {};

TEST_F(FileExport, DumpFileWritesOneDirectoryPerClipAndLayer) {
    Project p(intro_outro());
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::export_project(*p.file, kes::ExportRange::all_frames), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              p.file->info.report() +
                  "Dumping all file contents...\n"
                  "BG\n"
                  "Writing out dump_Intro/BG/BG_filedump_0000.png\n"
                  "Writing out dump_Intro/BG/BG_filedump_0001.png\n"
                  "FG\n"
                  "Writing out dump_Intro/FG/FG_filedump_0000.png\n"
                  "BG\n"
                  "Writing out dump_Outro/BG/BG_filedump_0000.png\n");
    EXPECT_EQ(tree("."), (std::set<std::string>{"dump_Intro", "dump_Intro/BG", "dump_Intro/BG/BG_filedump_0000.png",
                                                 "dump_Intro/BG/BG_filedump_0001.png", "dump_Intro/FG",
                                                 "dump_Intro/FG/FG_filedump_0000.png", "dump_Outro", "dump_Outro/BG",
                                                 "dump_Outro/BG/BG_filedump_0000.png"}));
    EXPECT_EQ(pngr::read_png("dump_Intro/BG/BG_filedump_0001.png").rgba, fx::solid_frame(16, 9, 0x11223345));
    EXPECT_EQ(pngr::read_png("dump_Outro/BG/BG_filedump_0000.png").rgba, fx::solid_frame(16, 9, 0x99AABBCC));

    // A second run in the same place reuses the directories.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::export_project(*p.file, kes::ExportRange::all_frames), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree(".").size(), 9u);
}

TEST_F(FileExport, DumpFileMarkWritesEachClipsMarkedFrames) {
    Project p(intro_outro());
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::export_project(*p.file, kes::ExportRange::marked_frames), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dumping all file contents...\nBG\nWriting out markin_markout_Intro/BG/BG_filedump_-0001.png\n"),
              std::string::npos);
    EXPECT_EQ(tree("markin_markout_Intro/BG"),
              (std::set<std::string>{"BG_filedump_-0001.png", "BG_filedump_0000.png", "BG_filedump_0001.png"}));
    EXPECT_EQ(tree("markin_markout_Intro/FG").size(), 3u);
    // Outro's marks are 0 and 0.
    EXPECT_EQ(tree("markin_markout_Outro/BG"), (std::set<std::string>{"BG_filedump_0000.png"}));
    // Frame -1 lies before the layer, whose repeat mode is NONE.
    EXPECT_EQ(pngr::read_png("markin_markout_Intro/BG/BG_filedump_-0001.png").rgba, Bytes(16 * 9 * 4, 0));
    EXPECT_EQ(pngr::read_png("markin_markout_Intro/FG/FG_filedump_0001.png").rgba, Bytes(16 * 9 * 4, 0));
}

// Clip and layer names are taken from the file; none may lead out of the
// working directory, and a missing clip name gives "dump_".
TEST_F(FileExport, HostileNamesStayInsideTheWorkingDirectory) {
    fx::ProjectPlan p;
    const char* names[] = {"../evil", "a/b", ".", ".."};
    for (const char* n : names) p.clips.push_back(fx::ClipPlan{{"Name", n}, {layer(n, 1, 0x01020304)}});
    p.clips.push_back(fx::ClipPlan{{}, {layer("BG", 1, 0x01020304)}});
    Project project(p);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::export_project(*project.file, kes::ExportRange::all_frames), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree(root), (std::set<std::string>{
                              "work",
                              "work/dump_.._evil",
                              "work/dump_.._evil/_.._evil",
                              "work/dump_.._evil/_.._evil/_.._evil_filedump_0000.png",
                              "work/dump_a_b",
                              "work/dump_a_b/a_b",
                              "work/dump_a_b/a_b/a_b_filedump_0000.png",
                              "work/dump_.",
                              "work/dump_./_.",
                              "work/dump_./_./_._filedump_0000.png",
                              "work/dump_..",
                              "work/dump_../_..",
                              "work/dump_../_../_.._filedump_0000.png",
                              "work/dump_",
                              "work/dump_/BG",
                              "work/dump_/BG/BG_filedump_0000.png",
                          }));
}

TEST_F(FileExport, ClipDirectoryFailuresAreFilesystemErrors) {
    Project p(intro_outro());
    std::ofstream("dump_Intro").put('x');
    testing::internal::CaptureStdout();
    EXPECT_THROW(kes::export_project(*p.file, kes::ExportRange::all_frames), fs::filesystem_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree("."), (std::set<std::string>{"dump_Intro"}));
}

// Mark positions are read from text and may be far apart; a marked
// range too long to be real is refused before anything is printed or created.
TEST_F(FileExport, AbsurdMarkedRangeIsRefused) {
    for (auto marks : {std::pair<const char*, const char*>{"-5", "999995"},
                       {"-2147483648", "2147483647"}}) {
        fx::ProjectPlan plan = intro_outro();
        plan.clips[1].records = {"Name", "Outro", "MarkInPosition", marks.first, "MarkOutPosition", marks.second};
        Project p(plan);
        testing::internal::CaptureStdout();
        EXPECT_THROW(kes::export_project(*p.file, kes::ExportRange::marked_frames), std::length_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(tree(".").empty());
    }
}

// PNG files that cannot be written are counted over all layers.
TEST_F(FileExport, FailedPngsAreCountedOverTheProject) {
    Project p(intro_outro());
    fs::create_directories("dump_Intro/BG/BG_filedump_0001.png");
    fs::create_directories("dump_Outro/BG/BG_filedump_0000.png");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kes::export_project(*p.file, kes::ExportRange::all_frames), 2u);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_regular_file("dump_Intro/FG/FG_filedump_0000.png"));
}

// Clips, or layers of one clip, that would share a directory: equal names,
// names equal once made safe, names that already end in _2, empty names. The
// later of each pair gets the first free numbered name, the files follow
// their directory, and every frame lands exactly once with its own pixels.
TEST_F(FileExport, CollidingNamesGetDirectoriesOfTheirOwn) {
    struct Want {
        const char* clip_dir;
        const char* layer_dir;
    };
    fx::ProjectPlan p;
    std::vector<Want> wants;
    uint32_t colour = 0x01020304;
    auto add = [&](size_t clip, const std::string& name, Want want) {
        p.clips[clip].layers.push_back(layer(name, 2, colour));
        colour += 0x10101010;
        wants.push_back(want);
    };
    p.clips.push_back(fx::ClipPlan{{"Name", "Intro"}, {}});
    add(0, "BG", {"dump_Intro", "BG"});
    add(0, "BG", {"dump_Intro", "BG_2"});
    add(0, "BG_2", {"dump_Intro", "BG_2_2"});
    add(0, "a/b", {"dump_Intro", "a_b"});
    add(0, "a_b", {"dump_Intro", "a_b_2"});
    add(0, "", {"dump_Intro", "_"});
    add(0, "", {"dump_Intro", "__2"});
    p.clips.push_back(fx::ClipPlan{{"Name", "Intro"}, {}});
    add(1, "BG", {"dump_Intro_2", "BG"});
    p.clips.push_back(fx::ClipPlan{{"Name", "Intro_2"}, {}});
    add(2, "BG", {"dump_Intro_2_2", "BG"});
    p.clips.push_back(fx::ClipPlan{{"Name", "C:\\cut\\*?"}, {}});
    add(3, "x\\y:*?", {"dump_C:\\cut\\*?", "x\\y:*?"});
    Project project(p);

    testing::internal::CaptureStdout();
    EXPECT_EQ(kes::export_project(*project.file, kes::ExportRange::all_frames), 0u);
    const std::string out = testing::internal::GetCapturedStdout();

    std::set<std::string> expected;
    uint32_t c = 0x01020304;
    for (const Want& w : wants) {
        const std::string dir = std::string(w.clip_dir) + "/" + w.layer_dir;
        expected.insert(w.clip_dir);
        expected.insert(dir);
        for (int f = 0; f < 2; ++f) {
            const std::string file = dir + "/" + w.layer_dir + "_filedump_000" + std::to_string(f) + ".png";
            expected.insert(file);
            EXPECT_NE(out.find("Writing out " + file + "\n"), std::string::npos) << file;
            EXPECT_EQ(pngr::read_png(file).rgba, fx::solid_frame(16, 9, c + uint32_t(f))) << file;
        }
        c += 0x10101010;
    }
    EXPECT_EQ(tree("."), expected);
}

// A layer without frames whose repeat mode asks for one, and an SRAW block
// taken from before the layer's first frame, are frame errors naming the
// clip, the layer and the frame, still of the standard out-of-range type; the
// decoded frames are released.
TEST_F(FileExport, DamagedFramesAreFrameErrors) {
    fx::LayerPlan sraw;
    sraw.name = "Ref";
    sraw.fields.frame_offset = 4;
    sraw.frames.push_back(fx::sraw_frame(fx::sraw_payload(8, {fx::sraw_ref_record(1, 0)})));
    const struct {
        fx::LayerPlan layer;
        uint8_t repeat_in, repeat_out;
        kes::ExportRange range;
        int64_t frame;
        const char* reason;
    } cases[] = {
        {fx::solid_layer("Empty", 0), 0, 2, kes::ExportRange::marked_frames, 0,
         "the layer holds no frames for its repeat mode to show"},
        {fx::solid_layer("Empty", 0), 3, 0, kes::ExportRange::marked_frames, -1,
         "the layer holds no frames for its repeat mode to show"},
        {sraw, 0, 0, kes::ExportRange::all_frames, 4, "a block refers to a frame the layer does not hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        fx::ProjectPlan p;
        fx::LayerPlan l = c.layer;
        l.fields.repeat_in = c.repeat_in;
        l.fields.repeat_out = c.repeat_out;
        p.clips.push_back(fx::ClipPlan{{"Name", "Shot", "MarkInPosition", "-1", "MarkOutPosition", "2"},
                                       {layer("Fine", 1, 0x01020304), l}});
        Project project(p);
        testing::internal::CaptureStdout();
        try {
            kes::export_project(*project.file, c.range);
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range& e) {
            const auto* where = dynamic_cast<const kes::FrameError*>(&e);
            ASSERT_NE(where, nullptr) << e.what();
            EXPECT_EQ(where->clip(), "Shot");
            EXPECT_EQ(where->layer(), l.name);
            EXPECT_EQ(where->frame(), c.frame);
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("clip 'Shot', layer '" + l.name + "', frame ", 0), 0u) << e.what();
        }
        testing::internal::GetCapturedStdout();
        kes::Layer& damaged = *project.file->clips[0]->layers[1];
        for (uint64_t k = 0; k < damaged.buffers.size(); ++k) EXPECT_FALSE(damaged.in_range_cache(k)->has_value());
    }
}

}  // namespace

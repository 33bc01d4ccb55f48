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

#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

struct Project {
    Bytes bytes;
    std::optional<kes::File> file;

    explicit Project(const fx::ProjectPlan& p) : bytes(fx::project_bytes(p)) {
        file.emplace(kes::MapView{bytes.data(), bytes.size()});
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
    EXPECT_EQ(p.file->dump_file(), 0u);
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
    EXPECT_EQ(p.file->dump_file(), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree(".").size(), 9u);
}

TEST_F(FileExport, DumpFileMarkWritesEachClipsMarkedFrames) {
    Project p(intro_outro());
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.file->dump_file_mark(), 0u);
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
    EXPECT_EQ(project.file->dump_file(), 0u);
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
    EXPECT_THROW(p.file->dump_file(), fs::filesystem_error);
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
        EXPECT_THROW(p.file->dump_file_mark(), std::length_error);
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
    EXPECT_EQ(p.file->dump_file(), 2u);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_regular_file("dump_Intro/FG/FG_filedump_0000.png"));
}

}  // namespace

// Parallel export against serial export, on a table of generated projects:
// the same files with the same bytes, and the same lines in the same order,
// also when frames are short (writer messages) or files cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export/project_export.hpp"
#include "export_run.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

// Exports each generated project once with one thread and then with 2, 3 and 5, each time into a
// directory of its own, and compares failures, printed lines and files with the serial run.
// cases() supplies the plans, project_bytes turns a plan into file bytes, and this function
// performs one run. It also checks that frame_written was called once for each planned frame.
exptest::ExportRun export_into(const fx::Bytes& bytes, kes::ExportRange range, const fs::path& root, unsigned threads,
                               const std::vector<std::string>& blocked) {
    // The directories must exist before the export starts: a directory already holding a PNG's
    // name makes that file impossible to write.
    for (const std::string& b : blocked) fs::create_directories(root / b);
    uint64_t written = 0, planned = 0;
    kes::ExportOptions options;
    // The counter is a plain integer captured by reference, so this needs the calls to come one at
    // a time, whatever the thread count.
    options.frame_written = [&written](const kes::WrittenFrame&) { ++written; };
    exptest::ExportRun run = exptest::run_export(bytes, root, threads, options, [&](kes::File& file, const kes::ExportOptions& o) {
        planned = kes::planned_frames(file, range);
        return kes::export_project(file, range, o);
    });
    // planned_frames is given the file and range but not the output directory, so it cannot leave
    // out blocked frames. The counts match only if frames that fail to be written are reported
    // too.
    EXPECT_EQ(written, planned);
    return run;
}

// Even frames are stored as dbod and odd ones as sraw, so a layer of two or more frames exercises
// both kinds. The seed grows with the frame, so a frame written under another's number changes the
// bytes.
fx::LayerPlan mixed_layer(const std::string& name, int32_t offset, size_t n, uint64_t w, uint64_t h, uint8_t seed) {
    fx::LayerPlan l;
    l.name = name;
    l.fields.frame_offset = offset;
    for (size_t k = 0; k < n; ++k) {
        const Bytes rgba = fx::pattern_frame(w, h, uint8_t(seed + k));
        if (k % 2 == 0) l.frames.push_back(fx::dbod_frame(rgba));
        else l.frames.push_back(fx::sraw_frame(fx::sraw_frame_payload(rgba, w, h, 8)));
    }
    return l;
}

struct Case {
    // Also the start of each run's directory name, so it must be unique among the cases and hold
    // no slash.
    const char* name;
    fx::ProjectPlan plan;
    kes::ExportRange range;
    std::vector<std::string> blocked;  // directories put where PNG files go
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        fx::ProjectPlan p;
        p.info = {"Width", "37", "Height", "23", "FrameRate", "24.0"};
        // Two layers share the name Ink, so the names they are given must not depend on which
        // thread gets there first.
        p.clips.push_back(fx::ClipPlan{{"Name", "A"},
                                       {mixed_layer("Ink", -3, 9, 37, 23, 1), mixed_layer("Ink", 0, 1, 37, 23, 50),
                                        mixed_layer("Paint", 100, 12, 37, 23, 90)}});
        p.clips.push_back(fx::ClipPlan{{"Name", "B"}, {mixed_layer("", 2, 5, 37, 23, 7)}});
        out.push_back({"many layers", p, kes::ExportRange::all_frames, {}});
        fx::ProjectPlan marked = p;
        // Counted from its offset of -3, the first layer's nine frames cover -3 to 5. The marks
        // reach past both ends, which brings its repeat modes into play.
        marked.clips[0].records = {"Name", "A", "MarkInPosition", "-6", "MarkOutPosition", "14"};
        marked.clips[0].layers[0].fields.repeat_in = 2;  // PINGPONG
        marked.clips[0].layers[0].fields.repeat_out = 1; // REPEAT
        marked.clips[0].layers[2].fields.repeat_out = 3; // HOLD
        out.push_back({"marked, repeat modes", marked, kes::ExportRange::marked_frames, {}});
    }
    {
        // Short frames make the writer print a message per frame; blocked
        // files fail and print too.
        fx::ProjectPlan p;
        p.info = {"Width", "8", "Height", "8", "FrameRate", "24.0"};
        fx::LayerPlan l;
        l.name = "Odd";
        // Frames are 4 pixels wide and 1, 2 or 3 high in turn, against an 8x8 image, so each one
        // is short.
        for (int k = 0; k < 10; ++k) l.frames.push_back(fx::dbod_frame(fx::pattern_frame(4, uint64_t(1 + k % 3), uint8_t(k))));
        p.clips.push_back(fx::ClipPlan{{"Name", "C"}, {l}});
        // Frames 3 and 7 lie between frames that do get written, so failure lines must land in the
        // right place among the other messages.
        out.push_back({"messages and failures", p, kes::ExportRange::all_frames,
                       {"dump_C/Odd/Odd_filedump_0003.png", "dump_C/Odd/Odd_filedump_0007.png"}});
    }
    return out;
}

class ParallelExport : public exptest::ScratchDirTest {};

TEST_F(ParallelExport, SameFilesAndLinesAsSerial) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = fx::project_bytes(c.plan);
        const exptest::ExportRun serial = export_into(bytes, c.range, work / (std::string(c.name) + "_serial"), 1, c.blocked);
        // Two empty exports would compare equal, so the serial run has to have produced something.
        ASSERT_FALSE(serial.files.empty());
        for (unsigned threads : {2u, 3u, 5u}) {
            SCOPED_TRACE(threads);
            const exptest::ExportRun parallel = export_into(bytes, c.range, work / (std::string(c.name) + "_" + std::to_string(threads)),
                                             threads, c.blocked);
            EXPECT_EQ(parallel.failures, serial.failures);
            // The runs have different roots, so equal lines also require that the captured text
            // does not depend on the root.
            EXPECT_EQ(parallel.lines, serial.lines);
            EXPECT_TRUE(parallel.files == serial.files);
        }
    }
}

}  // namespace

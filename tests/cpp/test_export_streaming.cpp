// Streaming export against whole-layer decoding, on a table of generated
// projects with long reference chains, repeats and frames that fail: the
// same files with the same bytes, and the same lines in the same order,
// serial and parallel. Chosen frames write what a full export writes for
// them, and a held frame is encoded once.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "container/memory_budget.hpp"
#include "export/frame_errors.hpp"
#include "export/project_export.hpp"
#include "layers/frame_pool.hpp"
#include "export_run.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

using exptest::ExportRun;

// Exports `bytes` into `root`: the whole project (`range`), or with `chosen`
// the first layer's chosen frames.
ExportRun export_into(const Bytes& bytes, kes::ExportRange range, const fs::path& root, unsigned threads,
                      bool whole_layer, const std::vector<int64_t>* chosen = nullptr) {
    kes::ExportOptions options;
    options.whole_layer = whole_layer;
    return exptest::run_export(bytes, root, threads, options, [&](kes::File& file, const kes::ExportOptions& o) {
        if (chosen == nullptr) return kes::export_project(file, range, o);
        kes::LayerTarget target;
        target.dir = "chosen";
        return kes::dump_chosen_frames(*file.clips[0]->layers[0], target, *chosen, o);
    });
}

// A pixel record whose run-length stream is cut short: the frame fails.
Bytes broken_record() { return fx::sraw_pixel_record(Bytes{0x05, 1, 2, 3, 4}); }

// A layer of `n` entries drawn at random: DBOD frames, SRAW frames whose
// blocks are mostly taken from the frame before (chains as long as the
// layer), some from further back or from within the frame, repeats and
// repeat patterns, and now and then a frame that fails; with
// `reach_before`, one block reaches before the layer's first frame.
fx::LayerPlan random_layer(std::mt19937& rng, const std::string& name, size_t n, uint64_t w, uint64_t h,
                           bool reach_before) {
    const uint32_t bs = 4;
    const uint64_t blocks = fx::grid_block_count(bs, w, h);
    fx::LayerPlan l;
    l.name = name;
    l.fields.frame_offset = int32_t(rng() % 7) - 3;
    l.fields.repeat_in = rng() % 4;
    l.fields.repeat_out = rng() % 4;
    uint32_t images = 0;
    for (size_t k = 0; k < n; ++k) {
        const unsigned kind = rng() % 10;
        if (images > 0 && kind == 0) {
            l.frames.push_back(fx::repeat_frame(1 + rng() % 2, rng() % 3 == 0 ? 1 + rng() % images : 0));
            continue;
        }
        if (kind == 1 || images == 0) {
            l.frames.push_back(fx::dbod_frame(fx::pattern_frame(w, h, uint8_t(rng()))));
            ++images;
            continue;
        }
        const Bytes rgba = fx::pattern_frame(w, h, uint8_t(rng()));
        std::vector<Bytes> records;
        for (uint64_t b = 0; b < blocks; ++b) {
            const unsigned r = rng() % 20;
            if (r < 12) records.push_back(fx::sraw_ref_record(1, uint32_t(b)));
            else if (r < 14) records.push_back(fx::sraw_ref_record(1 + rng() % images, uint32_t(rng() % (blocks + 2))));
            else if (r < 15 && b > 0) records.push_back(fx::sraw_ref_record(0, uint32_t(rng() % b)));
            else records.push_back(fx::sraw_block_record(fx::packed_block(rgba, b, bs, w, h)));
        }
        if (rng() % 12 == 0) records[rng() % blocks] = broken_record();
        if (reach_before && k == n / 2) records[0] = fx::sraw_ref_record(images + 1, 0);
        l.frames.push_back(fx::sraw_frame(fx::sraw_payload(bs, records)));
        ++images;
    }
    return l;
}

struct Case {
    std::string name;
    fx::ProjectPlan plan;
    kes::ExportRange range;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        fx::ProjectPlan p;
        const uint64_t w = 9 + rng() % 8, h = 5 + rng() % 6;
        p.info = {"Width", std::to_string(w), "Height", std::to_string(h), "FrameRate", "24.0"};
        fx::ClipPlan clip{{"Name", "A", "MarkInPosition", std::to_string(-int(rng() % 9)), "MarkOutPosition",
                           std::to_string(20 + rng() % 30)},
                          {}};
        clip.layers.push_back(random_layer(rng, "Chain", 30 + rng() % 40, w, h, seed == 5));
        clip.layers.push_back(random_layer(rng, "Ink", 1 + rng() % 12, w, h, false));
        clip.layers.push_back(fx::LayerPlan{"Empty", {}, {}});
        clip.layers.back().fields.repeat_out = seed % 4;
        p.clips.push_back(clip);
        out.push_back({"all, seed " + std::to_string(seed), p, kes::ExportRange::all_frames});
        out.push_back({"marked, seed " + std::to_string(seed), p, kes::ExportRange::marked_frames});
    }
    return out;
}

class StreamingExport : public exptest::ScratchDirTest {};

TEST_F(StreamingExport, SameFilesAndLinesAsWholeLayerDecoding) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = fx::project_bytes(c.plan);
        const ExportRun whole = export_into(bytes, c.range, work / (c.name + "_whole"), 1, true);
        ASSERT_FALSE(whole.files.empty());
        for (unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(threads);
            const ExportRun stream = export_into(bytes, c.range, work / (c.name + "_" + std::to_string(threads)),
                                                 threads, false);
            EXPECT_EQ(stream.error, whole.error);
            EXPECT_EQ(stream.failures, whole.failures);
            EXPECT_EQ(stream.lines, whole.lines);
            EXPECT_TRUE(stream.files == whole.files);
        }
    }
}

TEST_F(StreamingExport, ChosenFramesAreThoseOfAFullExport) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        fx::ProjectPlan p;
        p.info = {"Width", "11", "Height", "7", "FrameRate", "24.0"};
        fx::LayerPlan layer = random_layer(rng, "L", 40, 11, 7, false);
        p.clips.push_back(fx::ClipPlan{{"Name", "A"}, {layer}});
        const Bytes bytes = fx::project_bytes(p);
        const int64_t first = layer.fields.frame_offset - 5, last = layer.fields.frame_offset + 45;
        std::vector<int64_t> all;
        for (int64_t f = first; f <= last; ++f) all.push_back(f);
        const ExportRun full = export_into(bytes, {}, work / ("full" + std::to_string(seed)), 2, false, &all);
        std::vector<int64_t> chosen;
        for (int64_t f = first; f <= last; ++f)
            if (rng() % 5 == 0) chosen.push_back(f);
        for (unsigned threads : {1u, 3u}) {
            const ExportRun some =
                export_into(bytes, {}, work / ("some" + std::to_string(seed) + std::to_string(threads)), threads, false,
                            &chosen);
            // Every file written is the full export's file (which stops at
            // its first frame that fails); up to a frame that fails, every
            // chosen frame is written.
            for (const auto& [path, data] : some.files) {
                if (!full.files.count(path)) {
                    EXPECT_NE(full.error, "") << path;
                    continue;
                }
                EXPECT_TRUE(full.files.at(path) == data) << path;
            }
            if (some.error.empty()) {
                EXPECT_EQ(some.files.size(), chosen.size() + 1);
            }
        }
    }
}

// A held frame and its repeats: one stored frame shown five times is encoded
// once; each name gets a regular file of its own with the same bytes.
TEST_F(StreamingExport, HeldFrameEncodedOnceWrittenUnderEveryName) {
    fx::ProjectPlan p;
    p.info = {"Width", "16", "Height", "9", "FrameRate", "24.0"};
    fx::LayerPlan l;
    l.name = "Held";
    l.fields.repeat_out = 3;  // HOLD
    l.frames.push_back(fx::dbod_frame(fx::pattern_frame(16, 9, 3)));
    for (int k = 0; k < 4; ++k) l.frames.push_back(fx::repeat_frame(1, 0));
    p.clips.push_back(fx::ClipPlan{{"Name", "A", "MarkInPosition", "0", "MarkOutPosition", "9"}, {l}});
    const Bytes bytes = fx::project_bytes(p);
    for (unsigned threads : {1u, 2u}) {
        const ExportRun run = export_into(bytes, kes::ExportRange::marked_frames,
                                          work / ("held" + std::to_string(threads)), threads, false);
        const std::string first = run.files.at("markin_markout_A/Held/Held_filedump_0000.png");
        for (int f = 0; f <= 9; ++f) {
            const fs::path file = work / ("held" + std::to_string(threads)) /
                                  fmt::format("markin_markout_A/Held/Held_filedump_{:04}.png", f);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(fs::hard_link_count(file), 1u);
            EXPECT_EQ(run.files.at(fs::relative(file, work / ("held" + std::to_string(threads))).string()), first);
        }
    }
}

// One project of a w x h canvas holding `layer` in clip "A".
Bytes one_layer_project(const fx::LayerPlan& layer, uint64_t w, uint64_t h) {
    fx::ProjectPlan p;
    p.info = {"Width", std::to_string(w), "Height", std::to_string(h), "FrameRate", "24.0"};
    p.clips.push_back(fx::ClipPlan{{"Name", "A"}, {layer}});
    return fx::project_bytes(p);
}

// A DBOD frame, then `n` - 1 SRAW frames that take every block (of size
// `bs`) from the frame before.
fx::LayerPlan chain_layer(const std::string& name, size_t n, uint64_t w, uint64_t h, uint32_t bs) {
    fx::LayerPlan l;
    l.name = name;
    l.frames.push_back(fx::dbod_frame(fx::pattern_frame(w, h, 1)));
    std::vector<Bytes> records;
    for (uint64_t b = 0; b < fx::grid_block_count(bs, w, h); ++b) records.push_back(fx::sraw_ref_record(1, uint32_t(b)));
    for (size_t k = 1; k < n; ++k) l.frames.push_back(fx::sraw_frame(fx::sraw_payload(bs, records)));
    return l;
}

// A layer of 60 chained frames under a memory limit of a dozen frames (and
// their decoding buffers): the export narrows to what fits and writes every
// frame; a limit of one frame and the frame it draws from, without room
// to decode or encode, fails as decoding the layer would.
TEST_F(StreamingExport, LongChainWithinASmallMemoryLimit) {
    const uint64_t w = 64, h = 48;
    const Bytes bytes = one_layer_project(chain_layer("Chain", 60, w, h, 16), w, h);
    const ExportRun unlimited = export_into(bytes, kes::ExportRange::all_frames, work / "unlimited", 2, false);
    ASSERT_EQ(unlimited.error, "");

    const uint64_t frame = w * h * 4;
    const uint64_t scratch = 2 * frame + (uint64_t(17) << 20) + frame;  // decoding buffers of one frame
    kes::FramePool::instance().clear();  // what it keeps would count as in use
    const uint64_t previous = kes::set_memory_limit(kes::memory_in_use() + 2 * scratch + 12 * frame);
    const ExportRun limited = export_into(bytes, kes::ExportRange::all_frames, work / "limited", 2, false);
    kes::FramePool::instance().clear();
    kes::set_memory_limit(kes::memory_in_use() + 2 * frame);
    const ExportRun too_small = export_into(bytes, kes::ExportRange::all_frames, work / "too_small", 2, false);
    kes::set_memory_limit(previous);
    EXPECT_EQ(limited.error, "");
    EXPECT_TRUE(limited.files == unlimited.files);
    EXPECT_EQ(limited.lines, unlimited.lines);
    EXPECT_NE(too_small.error.find("Memory limit of"), std::string::npos) << too_small.error;
}

// A frame whose compressed data is damaged: finding which frames it draws
// from reads that data before decoding does, and prints nothing; the
// message comes once, where decoding the frame prints it.
TEST_F(StreamingExport, DamagedCompressedDataReportedOnce) {
    fx::LayerPlan l = chain_layer("Z", 3, 16, 8, 8);
    for (size_t i = 2; i < l.frames[1].pieces[0].size(); ++i) l.frames[1].pieces[0][i] ^= 0x5a;  // past the zlib header
    const Bytes bytes = one_layer_project(l, 16, 8);
    const ExportRun whole = export_into(bytes, kes::ExportRange::all_frames, work / "whole", 1, true);
    ASSERT_NE(whole.lines.find("E:Decompression error"), std::string::npos);
    for (unsigned threads : {1u, 2u}) {
        const ExportRun stream =
            export_into(bytes, kes::ExportRange::all_frames, work / std::to_string(threads), threads, false);
        EXPECT_EQ(stream.lines, whole.lines);
        EXPECT_EQ(stream.error, whole.error);
        EXPECT_TRUE(stream.files == whole.files);
    }
}

}  // namespace

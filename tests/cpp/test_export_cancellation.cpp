// Stopping a layer's decoding and a project's export early, and what they
// leave: no decoded frame, no memory reserved, only complete PNG files under
// frame names and no temporary files. Also the writer's own care: a file is
// renamed into place whole, replacing whatever had its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/file_source.hpp"
#include "container/memory_budget.hpp"
#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/png_writer.hpp"
#include "export/project_export.hpp"
#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"
#include "fixture_project.hpp"
#include "layers/frame_pool.hpp"
#include "model/file.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

constexpr uint64_t kW = 24;
constexpr uint64_t kH = 10;

// One clip of layers that mix DBOD frames, SRAW frames (which copy blocks
// of the frame before) and repeats.
Bytes project(size_t layers, size_t frames) {
    fx::ProjectPlan p;
    p.info = {"Width", std::to_string(kW), "Height", std::to_string(kH), "FrameRate", "24.0"};
    fx::ClipPlan clip{{"Name", "Shot"}, {}};
    for (size_t l = 0; l < layers; ++l) {
        fx::LayerPlan layer;
        layer.name = "L" + std::to_string(l);
        for (size_t k = 0; k < frames; ++k) {
            const Bytes rgba = fx::pattern_frame(kW, kH, uint8_t(l * 31 + k));
            if (k % 3 == 0) layer.frames.push_back(fx::dbod_frame(rgba));
            else if (k % 3 == 1) layer.frames.push_back(fx::sraw_frame(fx::sraw_frame_payload(rgba, kW, kH, 8)));
            else layer.frames.push_back(fx::repeat_frame(1, 0));
        }
        clip.layers.push_back(layer);
    }
    p.clips.push_back(clip);
    return fx::project_bytes(p);
}

bool any_decoded(kes::Layer& layer) {
    for (uint64_t k = 0; k < layer.buffers.size(); ++k)
        if (layer.in_range_cache(k)->has_value()) return true;
    return false;
}

// Every file below `dir`, relative to it.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// Decoding stops when cancelled before it starts, or by the poll at its
// first look (the poll runs on the calling thread, also with a pool), and
// leaves the layer with nothing decoded and no memory reserved, also when
// its frames had been decoded before the call.
TEST(Cancellation, DecodingStopsAndLeavesTheLayerUncached) {
    const Bytes bytes = project(1, 30);
    for (bool decoded_before : {false, true}) {
        for (unsigned threads : {1u, 3u}) {
            for (bool by_poll : {false, true}) {
                SCOPED_TRACE(testing::Message() << "decoded before " << decoded_before << ", " << threads
                                                << " threads, by poll " << by_poll);
                kes::File file(kes::FileView{bytes.data(), bytes.size()});
                kes::Layer& layer = *file.clips.at(0)->layers.at(0);
                const uint64_t in_use = kes::memory_in_use() - kes::FramePool::instance().bytes();
                if (decoded_before) layer.cache_layer_contents(1);

                kes::Cancellation cancellation;
                int polls = 0;
                const std::thread::id caller = std::this_thread::get_id();
                cancellation.poll = [&] {
                    EXPECT_EQ(std::this_thread::get_id(), caller);
                    ++polls;
                    cancellation.cancel();
                };
                if (!by_poll) cancellation.cancel();
                EXPECT_THROW(layer.cache_layer_contents(threads, &cancellation), kes::Cancelled);
                EXPECT_EQ(polls, by_poll ? 1 : 0);
                EXPECT_FALSE(any_decoded(layer));
                // Freed frames may be kept for reuse, counted as they are.
                EXPECT_EQ(kes::memory_in_use(), in_use + kes::FramePool::instance().bytes());
            }
        }
    }
}

class CancelledExport : public exptest::ScratchDirTest {};

// Cancelled from the frame_written callback after a few frames: the export
// throws Cancelled, every file it leaves is a complete PNG under a frame's
// name, and no temporary file is left, serial or with a pool.
TEST_F(CancelledExport, LeavesOnlyCompleteFiles) {
    const Bytes bytes = project(3, 12);
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        kes::File file(kes::FileView{bytes.data(), bytes.size()});
        const fs::path out = work / ("out" + std::to_string(threads));
        fs::create_directory(out);
        std::optional<kes::WorkPool> pool;
        if (threads > 1) pool.emplace(threads);
        kes::Cancellation cancellation;
        kes::ExportOptions options;
        options.root = out;
        options.pool = pool ? &*pool : nullptr;
        options.cancellation = &cancellation;
        options.print_progress = false;
        uint64_t written = 0;
        options.frame_written = [&](const kes::WrittenFrame& w) {
            EXPECT_TRUE(w.bytes.has_value());
            EXPECT_EQ(*w.bytes, fs::file_size(out / std::string(w.path)));
            if (++written == 14) cancellation.cancel();
        };
        testing::internal::CaptureStdout();
        EXPECT_THROW(kes::export_project(file, kes::ExportRange::all_frames, options), kes::Cancelled);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Stopped at the next frame, once the files in flight (two a
        // thread, and one encoding) were written.
        const uint64_t in_flight = 2 * threads + 1;
        EXPECT_GE(written, 14u);
        EXPECT_LE(written, 14u + in_flight);

        const std::set<std::string> files = files_below(out);
        EXPECT_GE(files.size(), written);
        EXPECT_LE(files.size(), written + in_flight);
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            ASSERT_EQ(f.rfind("dump_Shot/L", 0), 0u);
            const pngr::Image img = pngr::read_png((out / f).string());
            EXPECT_EQ(img.width, kW);
            EXPECT_EQ(img.height, kH);
        }
        for (const auto& clip : file.clips)
            for (const auto& layer : clip->layers) EXPECT_FALSE(any_decoded(*layer));
    }
}

// Bytes this process has read from files so far.
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Before a layer's frames are decoded, the export reads the block records
// of every frame to learn which frames it draws from: on a long layer that
// is a pass over the layer's data. Cancelled before it starts, or by the
// poll at its first look, the export reads none of it (every frame of the
// layer, all or chosen, serial or with a pool), and leaves the layer as it
// was.
TEST_F(CancelledExport, PlanningStopsAtItsFirstLook) {
    constexpr uint64_t w = 64, h = 64, frames = 120;
    std::mt19937 rng(7);
    fx::ProjectPlan p;
    p.info = {"Width", std::to_string(w), "Height", std::to_string(h), "FrameRate", "24.0"};
    fx::LayerPlan layer;
    layer.name = "Long";
    for (uint64_t k = 0; k < frames; ++k) {
        // Stored near its full size, several units of the file's reading
        // each: what a decoding read is given back after it but for the
        // units a piece shares with its neighbours, so it is read again.
        Bytes noise(w * h * 4);
        for (uint8_t& b : noise) b = uint8_t(rng());
        layer.frames.push_back(fx::sraw_frame(fx::sraw_frame_payload(noise, w, h, 8)));
    }
    p.clips.push_back(fx::ClipPlan{{"Name", "Shot"}, {layer}});
    const Bytes bytes = fx::project_bytes(p);
    const fs::path path = work / "long.kesp";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    kes::FileSource source(path.string());
    kes::File file(source.view());
    kes::Layer& long_layer = *file.clips.at(0)->layers.at(0);
    uint64_t before = bytes_read();
    long_layer.cache_layer_contents(1);
    const uint64_t layer_data = bytes_read() - before;
    long_layer.clear_layer_contents();
    ASSERT_GT(layer_data, frames * w * h * 4 / 2);

    std::vector<int64_t> every_frame;
    for (uint64_t k = 0; k < frames; ++k) every_frame.push_back(int64_t(k));
    for (bool chosen : {false, true}) {
        for (unsigned threads : {1u, 3u}) {
            for (bool by_poll : {false, true}) {
                SCOPED_TRACE(testing::Message() << "chosen " << chosen << ", " << threads << " threads, by poll "
                                                << by_poll);
                std::optional<kes::WorkPool> pool;
                if (threads > 1) pool.emplace(threads);
                kes::Cancellation cancellation;
                int polls = 0;
                cancellation.poll = [&] {
                    ++polls;
                    cancellation.cancel();
                };
                if (!by_poll) cancellation.cancel();
                kes::ExportOptions options;
                options.pool = pool ? &*pool : nullptr;
                options.cancellation = &cancellation;
                options.print_progress = false;
                kes::LayerTarget target;
                target.dir = "out";
                const uint64_t in_use = kes::memory_in_use() - kes::FramePool::instance().bytes();
                before = bytes_read();
                if (chosen)
                    EXPECT_THROW(kes::dump_chosen_frames(long_layer, target, every_frame, options), kes::Cancelled);
                else
                    EXPECT_THROW(kes::dump_frames(long_layer, target, options), kes::Cancelled);
                EXPECT_LT(bytes_read() - before, layer_data / 20);
                EXPECT_EQ(polls, by_poll ? 1 : 0);
                EXPECT_FALSE(any_decoded(long_layer));
                EXPECT_EQ(kes::memory_in_use(), in_use + kes::FramePool::instance().bytes());
                EXPECT_TRUE(files_below("out").empty());
            }
        }
    }
}

class PngFile : public exptest::ScratchDirTest {};

// A frame's file replaces what had its name, a link included (which is not
// followed); where it cannot be put (a directory has the name) nothing is
// left behind.
TEST_F(PngFile, RenamedIntoPlaceWhole) {
    const Bytes pattern = fx::pattern_frame(kW, kH, 7);
    const kes::Bytes rgba(pattern.begin(), pattern.end());
    std::ofstream("old.png") << "stale";
    std::ofstream("elsewhere.txt") << "keep";
    fs::create_symlink("elsewhere.txt", "link.png");
    fs::create_directory("taken.png");
    testing::internal::CaptureStderr();
    for (const char* name : {"old.png", "link.png"}) {
        SCOPED_TRACE(name);
        const std::optional<uint64_t> size = kes::write_png_rgba(name, name, rgba, kW, kH);
        ASSERT_TRUE(size.has_value());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        EXPECT_EQ(*size, fs::file_size(name));
        EXPECT_EQ(pngr::read_png(name).rgba, pattern);
    }
    EXPECT_FALSE(kes::write_png_rgba("taken.png", "taken.png", rgba, kW, kH).has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not write PNG file taken.png"), std::string::npos);
    std::ifstream kept("elsewhere.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_EQ(tree("."), (std::set<std::string>{"elsewhere.txt", "link.png", "old.png", "taken.png"}));
}

}  // namespace

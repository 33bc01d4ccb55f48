// Frames per second of the layer PNG export for a 1920 x 1080 layer of DBOD
// frames, with the two parts it is made of timed on their own for reference:
// decoding the layer (zlib inflate + run-length decoding) and encoding one
// decoded frame as a PNG file.
#include <fmt/format.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture_project.hpp"
#include "layers/png_writer.hpp"
#include "model/file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr int kFrames = 4;
constexpr int kRounds = 2;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A drawing-like frame: transparent, with a band of detailed pixels and a
// solid shape that moves from frame to frame.
fx::Bytes drawing(int k) {
    fx::Bytes f(kWidth * kHeight * 4, 0);
    const fx::Bytes detail = fx::pattern_frame(kWidth, 360, uint8_t(k * 7));
    std::copy(detail.begin(), detail.end(), f.begin() + long(kWidth * 4 * 200));
    for (uint64_t y = 640; y < 900; ++y)
        for (uint64_t x = 300 + uint64_t(k) * 40; x < 900 + uint64_t(k) * 40; ++x) {
            uint8_t* p = &f[(y * kWidth + x) * 4];
            p[0] = 200, p[1] = 80, p[2] = 40, p[3] = 255;
        }
    return f;
}

}  // namespace

int main() {
    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(kWidth), "Height", std::to_string(kHeight), "FrameRate", "24.0"};
    fx::LayerPlan layer;
    layer.name = "Ink";
    for (int k = 0; k < kFrames; ++k) layer.frames.push_back(fx::dbod_frame(drawing(k)));
    plan.clips.push_back(fx::ClipPlan{{"Name", "Bench"}, {layer}});
    const fx::Bytes bytes = fx::project_bytes(plan);
    std::optional<kes::File> file;
    file.emplace(kes::MapView{bytes.data(), bytes.size()});
    kes::Layer& ink = *file->clips.at(0)->layers.at(0);

    std::string scratch = (fs::temp_directory_path() / "kespy_bench_export_XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string out_dir = (fs::path(scratch) / "out").string();

    // The whole export, progress lines going to a file so they do not swamp
    // the figures.
    double export_s = 0;
    uint64_t failures = 0;
    {
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        const int progress =
            ::open((fs::path(scratch) / "progress.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (saved < 0 || progress < 0 || ::dup2(progress, STDOUT_FILENO) < 0) {
            std::perror("redirecting the progress lines");
            return 1;
        }
        for (int r = 0; r < kRounds; ++r) {
            const auto t = Clock::now();
            failures += ink.dump_frames("filedump", out_dir);
            export_s += seconds_since(t);
        }
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(progress);
    }

    // Decoding alone.
    double decode_s = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto t = Clock::now();
        ink.cache_layer_contents();
        decode_s += seconds_since(t);
        ink.clear_layer_contents();
    }

    // PNG encoding alone, from the decoded frames.
    ink.cache_layer_contents();
    double png_s = 0;
    for (int r = 0; r < kRounds; ++r)
        for (int k = 0; k < kFrames; ++k) {
            const auto t = Clock::now();
            kes::write_png_rgba(out_dir + "/png_only.png", ink.in_range_cache(uint64_t(k))->value(), kWidth, kHeight);
            png_s += seconds_since(t);
        }
    ink.clear_layer_contents();

    const double frames = double(kRounds) * kFrames;
    fmt::print("layer export, {}x{}, {} DBOD frames x {} rounds\n", kWidth, kHeight, kFrames, kRounds);
    fmt::print("  dump_frames:      {:8.2f} frames/s  ({:.1f} ms per frame, {} PNG failures)\n",
               frames / export_s, 1000 * export_s / frames, failures);
    fmt::print("  decode alone:     {:8.2f} frames/s  ({:.1f} ms per frame)\n", frames / decode_s,
               1000 * decode_s / frames);
    fmt::print("  PNG write alone:  {:8.2f} frames/s  ({:.1f} ms per frame)\n", frames / png_s,
               1000 * png_s / frames);
    fmt::print("  PNG share of the export: {:.0f} %\n", 100 * png_s / export_s);

    std::error_code ec;
    fs::remove_all(scratch, ec);
    return failures == 0 ? 0 : 1;
}

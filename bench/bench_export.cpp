// Whole-project PNG export of a 1920 x 1080 project (two drawing-like SRAW
// layers and one painted DBOD layer, 20 frames each), side by side with:
//  - the same export encoding one frame at a time with stb_image_write's
//    default settings (how the export encoded before it had its own
//    settings and threads);
//  - a loop that takes each frame (a copy, as get_frame gives it) and writes
//    it with a plain zlib level-6 PNG writer (every row unfiltered), the
//    native twin of bench/bench_export_loop.py.
// Prints frames per second (wall time) and the total PNG bytes of each.
//
//   bench_export [--jobs N] [--keep FILE.kesp [--write-only]]
// --keep also writes the generated project to FILE.kesp, for
// bench_export_loop.py to run kesp and the Python loop on; with
// --write-only nothing is measured.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench_frames.hpp"
#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/project_export.hpp"
#include "fixture_project.hpp"

// A private copy of the encoder with its default settings, for the baseline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr int kFramesPerLayer = 20;
constexpr uint32_t kBlockSize = 64;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t tree_bytes(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

fx::ProjectPlan bench_project() {
    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(kWidth), "Height", std::to_string(kHeight), "FrameRate", "24.0"};
    fx::ClipPlan clip{{"Name", "Bench"}, {}};
    for (int l = 0; l < 2; ++l) {
        fx::LayerPlan ink;
        ink.name = l == 0 ? "Ink" : "Lines";
        ink.fields.frames_amount = kFramesPerLayer;
        for (int k = 0; k < kFramesPerLayer; ++k)
            ink.frames.push_back(fx::sraw_frame(fx::sraw_frame_payload(
                benchframes::drawing_frame(kWidth, kHeight, k + 31 * l), kWidth, kHeight, kBlockSize)));
        clip.layers.push_back(ink);
    }
    fx::LayerPlan paint;
    paint.name = "Paint";
    paint.fields.frames_amount = kFramesPerLayer;
    for (int k = 0; k < kFramesPerLayer; ++k)
        paint.frames.push_back(fx::dbod_frame(benchframes::painted_frame(kWidth, kHeight, k)));
    clip.layers.push_back(paint);
    plan.clips.push_back(clip);
    return plan;
}

// ---- the plain PNG writer: unfiltered rows, zlib level 6 ---------------

void put_chunk(std::string& out, const char* type, const uint8_t* data, size_t size) {
    auto be32 = [&out](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
    };
    be32(uint32_t(size));
    const size_t at = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), uInt(size + 4))));
}

void write_plain_png(const fs::path& path, const kes::Bytes& rgba, uint64_t w, uint64_t h) {
    std::vector<uint8_t> raw;
    raw.reserve((w * 4 + 1) * h);
    for (uint64_t y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgba.begin() + long(y * w * 4), rgba.begin() + long((y + 1) * w * 4));
    }
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), 6);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    const uint8_t ihdr[13] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                              uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 8, 6, 0, 0, 0};
    put_chunk(out, "IHDR", ihdr, 13);
    put_chunk(out, "IDAT", z.data(), n);
    put_chunk(out, "IEND", nullptr, 0);
    std::ofstream(path, std::ios::binary).write(out.data(), long(out.size()));
}

// Every layer's own frames, one at a time, through `write`; each layer is
// decoded on `decode_threads` threads first.
template <typename Write>
void frame_loop(kes::File& file, const fs::path& dir, unsigned decode_threads, Write write) {
    fs::create_directory(dir);
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers) {
            layer->cache_layer_contents(decode_threads);
            for (uint64_t k = 0; k < layer->buffers.size(); ++k) {
                const fs::path path = dir / fmt::format("{}_{}.png", layer->name_ascii, k);
                write(path, layer->in_range_cache(k)->value());
            }
            layer->clear_layer_contents();
        }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string keep;
    bool write_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--write-only") write_only = true;
        else if (a == "--jobs" && i + 1 < argc) jobs = unsigned(std::stoul(argv[++i]));
        else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    }
    fmt::print("generating a {}x{} project: 2 SRAW drawing layers and 1 DBOD painted layer, {} frames each\n", kWidth,
               kHeight, kFramesPerLayer);
    const fx::Bytes bytes = fx::project_bytes(bench_project());
    if (!keep.empty())
        std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    if (write_only) return 0;
    std::optional<kes::File> file;
    file.emplace(kes::FileView{bytes.data(), bytes.size()});
    const double frames = double(kes::planned_frames(*file, kes::ExportRange::all_frames));

    std::string scratch = (fs::temp_directory_path() / "kespy_bench_export_XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(scratch);
    // The export's progress lines would swamp the figures.
    const kes::DiagSink previous = kes::set_diag_sink([](kes::DiagStream, std::string_view) {});

    auto t = Clock::now();
    uint64_t failures = 0;
    {
        std::optional<kes::WorkPool> pool;
        if (jobs > 1) pool.emplace(jobs);
        kes::ExportOptions options;
        options.root = root / "export";
        options.pool = pool ? &*pool : nullptr;
        fs::create_directory(options.root);
        failures = kes::export_project(*file, kes::ExportRange::all_frames, options);
    }
    const double export_s = since(t);

    t = Clock::now();
    frame_loop(*file, root / "stb", 1, [](const fs::path& p, const kes::Bytes& f) {
        stbi_write_png(p.c_str(), int(kWidth), int(kHeight), 4, f.data(), int(kWidth * 4));
    });
    const double stb_s = since(t);

    t = Clock::now();
    // Decoded as the module's cache_layer() does by default: on every core.
    frame_loop(*file, root / "zlib6", 0, [](const fs::path& p, const kes::Bytes& f) {
        const kes::Bytes copy = f;  // get_frame hands out a copy
        write_plain_png(p, copy, kWidth, kHeight);
    });
    const double zlib_s = since(t);
    kes::set_diag_sink(previous);

    const uint64_t export_bytes = tree_bytes(root / "export");
    const uint64_t stb_bytes = tree_bytes(root / "stb");
    const uint64_t zlib_bytes = tree_bytes(root / "zlib6");
    fmt::print("{:<44} {:>8} {:>10} {:>14}\n", "", "frames/s", "vs loop", "PNG bytes");
    auto row = [&](const std::string& what, double s, uint64_t b) {
        fmt::print("{:<44} {:8.2f} {:9.2f}x {:14} ({:.3f}x the loop's)\n", what, frames / s, zlib_s / s, b,
                   double(b) / double(zlib_bytes));
    };
    row(fmt::format("export, {} thread{}", jobs, jobs == 1 ? "" : "s"), export_s, export_bytes);
    row("serial export with stb defaults", stb_s, stb_bytes);
    row("frame copy + zlib level-6 PNG loop", zlib_s, zlib_bytes);

    std::error_code ec;
    fs::remove_all(root, ec);
    return failures == 0 ? 0 : 1;
}

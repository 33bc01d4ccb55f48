// Opening speed of a large project: building the document (records, layers,
// frame tables) over ~100 MB of project bytes, as a ratio against one memchr
// pass over the same bytes, both measured in this run. Opening decodes no
// pixels, so it should cost far less than touching every byte once. Timed
// twice: over the bytes in memory, and from the file on disk (in the page
// cache) through FileSource, which reads with pread only what the open
// sequence looks at.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "container/file_source.hpp"
#include "fixture_project.hpp"
#include "model/file.hpp"
#include "bench_timing.hpp"

namespace {

using fx::Bytes;

constexpr int kClips = 4;
constexpr int kLayersPerClip = 10;
constexpr int kFramesPerLayer = 40;
constexpr size_t kPieceBytes = 64 * 1024;
constexpr int kRuns = 5;

// Pieces are never inflated while opening, so they only need the size and
// the look of compressed data: pseudo-random bytes.
Bytes noise(size_t n, uint32_t& state) {
    Bytes out(n);
    for (size_t i = 0; i < n; i += 4) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        for (size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = uint8_t(state >> (8 * k));
    }
    return out;
}

Bytes make_project() {
    uint32_t state = 2463534242u;
    fx::ProjectPlan p;
    p.info = {"Width", "1920", "Height", "1080", "FrameRate", "24.0"};
    for (int c = 0; c < kClips; ++c) {
        fx::ClipPlan clip;
        clip.records = {"Name", "Clip " + std::to_string(c)};
        for (int l = 0; l < kLayersPerClip; ++l) {
            fx::LayerPlan layer;
            layer.name = "Layer " + std::to_string(l);
            for (int f = 0; f < kFramesPerLayer; ++f) {
                fx::FramePlan frame;
                frame.kind = (f % 2 == 0) ? fx::FramePlan::DBOD : fx::FramePlan::SRAW;
                const size_t pieces = (f % 3 == 0) ? 2 : 1;
                for (size_t k = 0; k < pieces; ++k) frame.pieces.push_back(noise(kPieceBytes / pieces, state));
                layer.frames.push_back(std::move(frame));
                if (f % 8 == 7) layer.frames.push_back(fx::repeat_frame(1, 0));
            }
            layer.frames.push_back(fx::repeat_frame(4, 3));
            layer.frames.push_back(fx::repeat_frame(1, 0));
            clip.layers.push_back(std::move(layer));
        }
        p.clips.push_back(std::move(clip));
    }
    return fx::project_bytes(p);
}


}  // namespace

int main() {
    const Bytes bytes = make_project();
    const kes::FileView map{bytes.data(), bytes.size()};

    size_t layers = 0, buffers = 0;
    const auto count = [&](const kes::File& f) {
        layers = 0;
        buffers = 0;
        for (const auto& clip : f.clips)
            for (const auto& layer : clip->layers) {
                ++layers;
                buffers += layer->buffers.size();
            }
    };
    const double open_s = bench::best_time(kRuns, [&] { count(kes::File(map)); });

    const std::string path = "/tmp/kespy_bench_open_" + std::to_string(::getpid()) + ".kesp";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    uint64_t read_bytes = 0;
    const double file_s = bench::best_time(kRuns, [&] {
        kes::FileSource source(path);
        count(kes::File(source.view()));
        read_bytes = source.loaded_bytes();
    });
    ::unlink(path.c_str());

    size_t hits = 0;
    const double scan_s = bench::best_time(kRuns, [&] {
        hits = 0;
        const uint8_t* p = bytes.data();
        const uint8_t* end = p + bytes.size();
        while (p < end) {
            const void* q = std::memchr(p, 0x5A, size_t(end - p));
            if (q == nullptr) break;
            ++hits;
            p = static_cast<const uint8_t*>(q) + 1;
        }
    });
    std::printf("project: %.1f MB, %zu layers, %zu frame buffers\n", double(bytes.size()) / 1e6, layers, buffers);
    std::printf("open in memory:  %8.3f ms\n", open_s * 1e3);
    std::printf("open from file:  %8.3f ms (%.2f MB read)\n", file_s * 1e3, double(read_bytes) / 1e6);
    std::printf("memchr pass:     %8.3f ms (%zu hits of 0x5A)\n", scan_s * 1e3, hits);
    std::printf("open in memory / memchr:  %8.3f\n", scan_s > 0 ? open_s / scan_s : 0.0);
    std::printf("open from file / memchr:  %8.3f\n", scan_s > 0 ? file_s / scan_s : 0.0);
    return 0;
}

// One frame on demand (Layer::read_frame) against decoding the whole layer
// (Layer::cache_layer_contents), all measured in this run, on a held
// drawing: a 240-frame 1920 x 1080 SRAW layer (block size 64) whose frame 0
// stores every block and whose every later frame stores only the blocks a
// moving ball changes, referring for every other block to the same block of
// the frame before. The background of the last frame sits at the end of a
// chain of 239 references.
//
// Figures: the first read_frame of the last frame on a freshly opened file
// against cache_layer() of the layer (time, and peak memory in frames,
// each in a fresh process); 24 more reads at random frames, and reading
// every frame in order, against cache_layer()'s cost per frame. Every
// variant runs once per round and the best of the rounds is kept.
//
//   bench_read_frame                      all figures
//   bench_read_frame --peak PATH MODE     in this process, the peak memory
//                                         growth of MODE "read" (read_frame
//                                         of the last frame) or "cache"
//                                         (cache_layer(1)) on the file at PATH
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "container/file_source.hpp"
#include "decode_project.hpp"
#include "model/file.hpp"

namespace {

constexpr int kRounds = 5;
constexpr int kFrames = 240;
constexpr int kRandomReads = 24;

using fx::Bytes;

// Frame t: the drawing, with a ball rolling along the ground.
Bytes held_frame(const Bytes& background, int t) {
    Bytes f = background;
    const double bx = 80 + 7.5 * t, by = 900;
    const std::array<uint8_t, 3> red{220, 40, 30}, ink{30, 25, 35};
    bench::detail::shape(
        f, int64_t(bx) - 50, int64_t(by) - 50, int64_t(bx) + 50, int64_t(by) + 50,
        [&](double x, double y) { return std::hypot(x - bx, y - by) - 40; }, &red, 3.0, ink);
    return f;
}

Bytes held_project(Bytes& last_frame) {
    const Bytes background = bench::detail::drawing_frame(0);
    const uint64_t w = bench::kWidth, h = bench::kHeight, bs = bench::kBlockSize;
    fx::LayerPlan layer;
    layer.name = "Held";
    std::vector<Bytes> before;
    for (int t = 0; t < kFrames; ++t) {
        const Bytes image = held_frame(background, t);
        std::vector<Bytes> blocks = fx::cut_blocks(image, w, h, bs);
        std::vector<Bytes> records;
        for (size_t i = 0; i < blocks.size(); ++i)
            records.push_back(!before.empty() && before[i] == blocks[i] ? fx::sraw_ref_record(1, uint32_t(i))
                                                                        : fx::sraw_block_record(blocks[i]));
        layer.frames.push_back(fx::sraw_frame(fx::sraw_payload(uint32_t(bs), records)));
        before = std::move(blocks);
        if (t == kFrames - 1) last_frame = image;
    }
    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(w), "Height", std::to_string(h), "FrameRate", "24.0"};
    plan.clips.push_back(fx::ClipPlan{{"Name", "Bench"}, {layer}});
    return fx::project_bytes(plan);
}

kes::Layer& the_layer(kes::File& file) { return *file.clips.at(0)->layers.at(0); }

double ms(double s) { return s * 1e3; }


int peak_mode(const std::string& path, const std::string& mode) {
    kes::FileSource source(path);
    kes::File file(source.view());
    kes::Layer& layer = the_layer(file);
    Bytes out(layer.frame_size.bytes(), 0);
    // The data pieces are read while a frame decodes and given back
    // afterwards: part of the peak growth measured.
    uint64_t sum = 0;
    const uint64_t before = bench::status_kb("VmRSS:");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // peak resident size := current
    }
    if (mode == "read") layer.read_frame(kFrames - 1, out.data(), out.size());
    else layer.cache_layer_contents(1);
    const uint64_t peak = bench::status_kb("VmHWM:");
    std::printf("%llu %llu\n", (unsigned long long)((peak - before) * 1024), (unsigned long long)(sum & 1));
    return 0;
}

double peak_frames(const char* self, const std::string& path, const char* mode, uint64_t frame_bytes) {
    const std::string cmd = std::string("'") + self + "' --peak '" + path + "' " + mode;
    FILE* child = popen(cmd.c_str(), "r");
    unsigned long long peak = 0, ignored = 0;
    const bool ok = child != nullptr && std::fscanf(child, "%llu %llu", &peak, &ignored) == 2;
    if (child != nullptr) pclose(child);
    return ok ? double(peak) / double(frame_bytes) : -1;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peak") return peak_mode(argv[2], argv[3]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--peak PATH read|cache]\n", argv[0]);
        return 2;
    }
    Bytes last;
    const double t0 = bench::wall_seconds();
    const Bytes bytes = held_project(last);
    std::printf("held drawing: %d SRAW frames of %llu x %llu, block size %u, %.2f MB file, made in %.1f s\n", kFrames,
                (unsigned long long)bench::kWidth, (unsigned long long)bench::kHeight, bench::kBlockSize,
                bytes.size() / 1e6, bench::wall_seconds() - t0);
    const kes::FileView view{bytes.data(), bytes.size()};
    const uint64_t frame_bytes = bench::kWidth * bench::kHeight * 4;
    Bytes out(frame_bytes);

    bench::Best cache_pool, cache_serial, first_read, random_reads, in_order;
    bool first_ok = true, random_ok = true, order_ok = true;
    std::mt19937 rng(2024);
    for (int r = 0; r < kRounds; ++r) {
        {
            kes::File file(view);
            cache_pool.run([&] { the_layer(file).cache_layer_contents(0); });
        }
        std::vector<int> picks(kRandomReads);
        for (int& p : picks) p = int(rng() % kFrames);
        std::vector<Bytes> cached(kRandomReads);
        {
            kes::File file(view);
            kes::Layer& layer = the_layer(file);
            cache_serial.run([&] { layer.cache_layer_contents(1); });
            for (int i = 0; i < kRandomReads; ++i) {
                const kes::FrameCache* c = layer.get_cache_at_frame(picks[size_t(i)]);
                cached[size_t(i)].assign((*c)->begin(), (*c)->end());
            }
        }
        {
            kes::File file(view);  // freshly opened
            kes::Layer& layer = the_layer(file);
            first_read.run([&] { layer.read_frame(kFrames - 1, out.data(), out.size()); });
            first_ok = first_ok && out == last;
            random_reads.run([&] {
                for (int i = 0; i < kRandomReads; ++i) {
                    layer.read_frame(picks[size_t(i)], out.data(), out.size());
                    random_ok = random_ok && out == cached[size_t(i)];
                }
            });
        }
        {
            kes::File file(view);
            kes::Layer& layer = the_layer(file);
            in_order.run([&] {
                for (int n = 0; n < kFrames; ++n) layer.read_frame(n, out.data(), out.size());
            });
            order_ok = order_ok && out == last;
        }
    }

    std::string path = "/tmp/bench_read_frame_XXXXXX";
    const int fd = mkstemp(path.data());
    double read_peak = -1, cache_peak = -1;
    if (fd >= 0) {
        const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        ::close(fd);
        if (written) {
            read_peak = peak_frames(argv[0], path, "read", frame_bytes);
            cache_peak = peak_frames(argv[0], path, "cache", frame_bytes);
        }
        ::unlink(path.c_str());
    }

    auto line = [](const char* what, const bench::Best& b, double per) {
        std::printf("   %-44s %10.2f %10.2f %10.2f\n", what, ms(b.wall / per), ms(b.cpu / per), ms(b.process / per));
    };
    std::printf("\n   best of %d %36s %10s %10s %10s\n", kRounds, "", "wall ms", "cpu ms", "all cpu");
    line("cache_layer() (pool)", cache_pool, 1);
    line("cache_layer(threads=1)", cache_serial, 1);
    line("cache_layer(threads=1), per frame", cache_serial, kFrames);
    line("first read_frame(last), fresh file", first_read, 1);
    line("read_frame at a random frame, each", random_reads, kRandomReads);
    line("read_frame of every frame in order, each", in_order, kFrames);
    std::printf("   frames equal to the cached path: first %s, random %s, in order %s\n", first_ok ? "yes" : "NO",
                random_ok ? "yes" : "NO", order_ok ? "yes" : "NO");
    std::printf("   peak memory growth, fresh process: read_frame(last) %.2f frames, cache_layer(1) %.2f frames\n",
                read_peak, cache_peak);

    const double per_frame_wall = cache_serial.wall / kFrames, per_frame_cpu = cache_serial.cpu / kFrames;
    auto check = [](const char* what, double wall, double cpu, double limit) {
        std::printf("   %-52s <= %5.2f %8.3f %-6s %8.3f %s\n", what, limit, wall, verdict(wall <= limit), cpu,
                    verdict(cpu <= limit));
    };
    std::printf("\n== targets (best of %d) %43s     wall            cpu\n", kRounds, "target");
    check("first read_frame(last) / cache_layer() (pool)", first_read.wall / cache_pool.wall,
          first_read.cpu / cache_pool.process, 0.15);
    check("first read_frame(last) / cache_layer(threads=1)", first_read.wall / cache_serial.wall,
          first_read.cpu / cache_serial.cpu, 0.15);
    check("random read_frame / cache_layer per frame", random_reads.wall / kRandomReads / per_frame_wall,
          random_reads.cpu / kRandomReads / per_frame_cpu, 3.0);
    check("in-order read_frame / cache_layer per frame", in_order.wall / kFrames / per_frame_wall,
          in_order.cpu / kFrames / per_frame_cpu, 1.5);
    std::printf("   %-52s <= %5.2f %8.2f %s\n", "peak memory of the first read_frame, in frames", 6.0, read_peak,
                verdict(read_peak >= 0 && read_peak <= 6.0));
    return 0;
}

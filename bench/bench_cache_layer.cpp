// Decoding whole layers of a 1920 x 1080 project (Layer::cache_layer_contents)
// against what the same work costs at its floor, all measured in this run:
//   - inflate-only of exactly the layer's data pieces, with libdeflate and
//     with zlib, into one reused buffer;
//   - a memcpy of the layer's decoded frames into fresh memory (allocated
//     anew each run, as decoding allocates its frames);
//   - serial (1 thread) against the pool (one thread per core);
//   - two threads each decoding every layer of its own file against doing
//     the two files one after the other;
//   - peak memory while decoding a layer, in a fresh process, against the
//     decoded frames and the inflated payloads.
// The project is described in decode_project.hpp. Every variant runs once
// per round and the best of the rounds is kept, so all of them see the same
// load on a shared machine.
//
//   bench_cache_layer                      all figures
//   bench_cache_layer --write PATH         writes the project file only
//   bench_cache_layer --cache PATH L T [N] decodes layer L of the project file
//                                          at PATH on T threads (N times,
//                                          dropping the frames in between)
//                                          and prints the peak memory of the
//                                          first time (for the peak-memory
//                                          figures, and for profilers)
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_timing.hpp"
#include "buffers/loaded_pieces.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/file_source.hpp"
#include "decode_project.hpp"
#include "fresh_copy.hpp"
#include "model/file.hpp"

namespace {

constexpr int kRounds = 7;

kes::Layer& layer_at(kes::File& file, size_t index) { return *file.clips.at(0)->layers.at(index); }

// The layer's frames with pixels of their own (DBOD, SRAW), in list order.
std::vector<kes::Buffer*> pixel_buffers(kes::Layer& layer) {
    std::vector<kes::Buffer*> out;
    for (const auto& entry : layer.buffers) {
        if (auto* dbod = std::get_if<kes::Buffer_DBOD>(entry.get())) out.push_back(dbod);
        if (auto* sraw = std::get_if<kes::Buffer_SRAW>(entry.get())) out.push_back(sraw);
    }
    return out;
}

// The data pieces of each of those frames.
std::vector<kes::SpanList> frame_pieces(kes::Layer& layer) {
    std::vector<kes::SpanList> out;
    for (kes::Buffer* b : pixel_buffers(layer)) out.push_back(std::get<kes::SpanList>(b->source));
    return out;
}

uint64_t decoded_bytes(kes::Layer& layer) {
    uint64_t n = 0;
    for (kes::Buffer* b : pixel_buffers(layer)) n += b->cache ? b->cache->size() : 0;
    return n;
}

uint64_t largest_payload(const std::vector<kes::SpanList>& frames) {
    uint64_t most = 0;
    kes::PayloadInflater inflater;
    for (const kes::SpanList& pieces : frames)
        most = std::max<uint64_t>(most, inflater.inflate(pieces, UINT64_MAX, 0).len);
    return most;
}

// The same for a layer read from a file: each frame's pieces are read
// while it is inflated (decoding gave the layer's pieces back).
uint64_t largest_loaded_payload(kes::Layer& layer) {
    uint64_t most = 0;
    kes::PayloadInflater inflater;
    for (uint64_t p = 0; p < layer.buffers.size(); ++p) {
        const kes::Buffer* b = kes::pixel_buffer(layer.buffers[p]);
        if (b == nullptr) continue;
        const kes::LoadedPieces loaded(layer, p);
        most = std::max<uint64_t>(most, inflater.inflate(std::get<kes::SpanList>(b->source), UINT64_MAX, 0).len);
    }
    return most;
}

bool frames_match(kes::Layer& layer, const bench::DecodeLayer& expected) {
    const std::vector<kes::Buffer*> buffers = pixel_buffers(layer);
    if (buffers.size() != expected.images.size()) return false;
    for (size_t i = 0; i < buffers.size(); ++i)
        if (!buffers[i]->cache || *buffers[i]->cache != expected.images[i]) return false;
    return true;
}

// Inflate-only with libdeflate: every zlib stream of every piece of a frame,
// back to back into one reused buffer (as the decoder's inflater does).
class LibdeflateOnly {
public:
    explicit LibdeflateOnly(uint64_t capacity)
        : d_(libdeflate_alloc_decompressor()), out_(new uint8_t[capacity]), capacity_(capacity) {}
    ~LibdeflateOnly() { libdeflate_free_decompressor(d_); }

    uint64_t run(const std::vector<kes::SpanList>& frames) {
        uint64_t total = 0;
        for (const kes::SpanList& pieces : frames) {
            uint64_t used = 0;
            for (const kes::ByteSpan& piece : pieces)
                for (uint64_t off = 0; off < piece.len;) {
                    size_t in_used = 0, out_used = 0;
                    if (libdeflate_zlib_decompress_ex(d_, piece.ptr + off, piece.len - off, out_.get() + used,
                                                      capacity_ - used, &in_used, &out_used) != LIBDEFLATE_SUCCESS) {
                        std::fprintf(stderr, "libdeflate failed\n");
                        std::exit(1);
                    }
                    off += in_used;
                    used += out_used;
                }
            total += used;
        }
        return total;
    }

private:
    libdeflate_decompressor* d_;
    std::unique_ptr<uint8_t[]> out_;
    uint64_t capacity_;
};

// Inflate-only with zlib, one inflater per stream as zlib's own
// uncompress() works, into one reused buffer.
class ZlibOnly {
public:
    explicit ZlibOnly(uint64_t capacity) : out_(new uint8_t[capacity]), capacity_(capacity) {}

    uint64_t run(const std::vector<kes::SpanList>& frames) {
        uint64_t total = 0;
        for (const kes::SpanList& pieces : frames) {
            uint64_t used = 0;
            for (const kes::ByteSpan& piece : pieces)
                for (uint64_t off = 0; off < piece.len;) {
                    z_stream zs{};
                    inflateInit(&zs);
                    zs.next_in = const_cast<Bytef*>(piece.ptr + off);
                    zs.avail_in = uInt(piece.len - off);
                    zs.next_out = out_.get() + used;
                    zs.avail_out = uInt(capacity_ - used);
                    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
                        std::fprintf(stderr, "zlib inflate failed\n");
                        std::exit(1);
                    }
                    off += zs.total_in;
                    used += zs.total_out;
                    inflateEnd(&zs);
                }
            total += used;
        }
        return total;
    }

private:
    std::unique_ptr<uint8_t[]> out_;
    uint64_t capacity_;
};

using bench::FreshCopy;

double ms(double s) { return s * 1e3; }

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

// ---- one layer --------------------------------------------------------

// The pool's threads: one per core, no more than there are frames.
unsigned pool_threads(size_t frames) {
    return unsigned(std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), frames)));
}

// What a run of the pool would take on idle cores: the longer of the
// calling thread's CPU time and the other threads' share of the rest.
double pool_estimate(const bench::Best& b, unsigned threads) {
    if (threads <= 1) return b.cpu;
    return std::max(b.cpu, (b.process - b.cpu) / double(threads - 1));
}

struct LayerTimes {
    bench::Best serial, parallel, libdeflate, zlib, copy;
};

LayerTimes layer_figures(kes::Layer& layer, const bench::DecodeLayer& expected) {
    const std::vector<kes::SpanList> frames = frame_pieces(layer);
    uint64_t compressed = 0, pieces = 0;
    for (const kes::SpanList& f : frames)
        for (const kes::ByteSpan& p : f) compressed += p.len, ++pieces;
    const uint64_t payload = largest_payload(frames);
    LibdeflateOnly libdeflate(payload);
    ZlibOnly zlib(payload);
    FreshCopy copy;
    uint64_t inflated = 0;
    bool serial_ok = true, parallel_ok = true;

    LayerTimes times;
    bench::Best &serial = times.serial, &parallel = times.parallel, &ld = times.libdeflate, &zl = times.zlib,
                &mc = times.copy;
    for (int r = 0; r < kRounds; ++r) {
        layer.clear_layer_contents();
        serial.run([&] { layer.cache_layer_contents(1); });
        serial_ok = serial_ok && frames_match(layer, expected);
        layer.clear_layer_contents();
        parallel.run([&] { layer.cache_layer_contents(0); });
        parallel_ok = parallel_ok && frames_match(layer, expected);
        layer.clear_layer_contents();
        ld.run([&] { inflated = libdeflate.run(frames); });
        zl.run([&] { zlib.run(frames); });
        copy.free();
        mc.run([&] { copy.run(expected.images); });
        copy.free();
    }
    uint64_t decoded = 0;
    for (const fx::Bytes& f : expected.images) decoded += f.size();

    std::printf("\n== layer \"%s\": %zu entries, %zu decoded frames (%.1f MB), %llu pieces (%.1f MB) "
                "inflating to %.1f MB\n",
                expected.name.c_str(), layer.buffers.size(), expected.images.size(), decoded / 1e6,
                (unsigned long long)pieces, compressed / 1e6, inflated / 1e6);
    uint64_t covered = 0;
    for (const fx::Bytes& f : expected.images)
        for (size_t i = 3; i < f.size(); i += 4) covered += f[i] != 0;
    std::printf("   %.1f %% of the pixels not transparent\n", 100.0 * double(covered) / double(decoded / 4));
    if (expected.pixel_records + expected.fill_records > 0)
        std::printf("   blocks: %llu pixel records, %llu transparent fill records, %llu in-frame references, "
                    "references 1/2/3 frames back: %llu/%llu/%llu\n",
                    (unsigned long long)expected.pixel_records, (unsigned long long)expected.fill_records,
                    (unsigned long long)expected.in_frame_refs, (unsigned long long)expected.refs_back[1],
                    (unsigned long long)expected.refs_back[2], (unsigned long long)expected.refs_back[3]);
    std::printf("   frames equal to the drawn ones: serial %s, pool %s\n", serial_ok ? "yes" : "NO",
                parallel_ok ? "yes" : "NO");
    std::printf("   best of %d %24s %9s %9s %9s %12s\n", kRounds, "", "wall ms", "cpu ms", "all cpu",
                "page faults");
    auto line = [&](const char* what, const bench::Best& b) {
        std::printf("   %-34s %9.2f %9.2f %9.2f %12ld\n", what, ms(b.wall), ms(b.cpu), ms(b.process), b.faults);
    };
    line("cache_layer(threads=1)", serial);
    line("cache_layer() (pool)", parallel);
    line("libdeflate inflate-only", ld);
    line("zlib inflate-only", zl);
    line("memcpy of decoded frames, fresh", mc);
    const double pool_cpu = pool_estimate(parallel, pool_threads(expected.images.size()));
    std::printf("   %-20s %14s %14s %14s %14s\n", "ratios", "/ libdeflate", "/ zlib", "/ memcpy", "speed-up");
    std::printf("   %-20s %14.2f %14.2f %14.2f\n", "serial, wall", serial.wall / ld.wall, serial.wall / zl.wall,
                serial.wall / mc.wall);
    std::printf("   %-20s %14.2f %14.2f %14.2f %14.2f\n", "pool, wall", parallel.wall / ld.wall,
                parallel.wall / zl.wall, parallel.wall / mc.wall, serial.wall / parallel.wall);
    std::printf("   %-20s %14.2f %14.2f %14.2f\n", "serial, cpu", serial.cpu / ld.cpu, serial.cpu / zl.cpu,
                serial.cpu / mc.cpu);
    std::printf("   %-20s %14.2f %14.2f %14.2f %14.2f\n", "pool, cpu estimate", pool_cpu / ld.cpu,
                pool_cpu / zl.cpu, pool_cpu / mc.cpu, serial.cpu / pool_cpu);
    return times;
}

// The targets, from the figures above.
// The two-file figures: best wall times, and the best idle-machine estimate.
struct TwoFiles {
    double sequential_wall = 1e30, threaded_wall = 1e30;
    double sequential_cpu = 1e30, threaded_cpu = 1e30;
};

void targets(const LayerTimes& drawing, const LayerTimes& paint, const TwoFiles& two, size_t drawing_frames,
             size_t paint_frames) {
    auto check = [](const char* what, double wall, double cpu, const char* relation, double limit) {
        auto ok = [&](double v) { return relation[0] == '<' ? v <= limit : v >= limit; };
        std::printf("   %-48s %s %.2f %8.2f %-6s %8.2f %s\n", what, relation, limit, wall, verdict(ok(wall)), cpu,
                    verdict(ok(cpu)));
    };
    const double drawing_pool = pool_estimate(drawing.parallel, pool_threads(drawing_frames));
    const double paint_pool = pool_estimate(paint.parallel, pool_threads(paint_frames));
    std::printf("\n== targets (best of %d)  %35s   wall          cpu estimate\n", kRounds, "target");
    check("drawing: cache_layer() / memcpy", drawing.parallel.wall / drawing.copy.wall, drawing_pool / drawing.copy.cpu,
          "<=", 2.0);
    check("drawing: serial, cache_layer(threads=1) / memcpy", drawing.serial.wall / drawing.copy.wall,
          drawing.serial.cpu / drawing.copy.cpu, "<=", 2.0);
    check("paint: cache_layer() / zlib inflate-only", paint.parallel.wall / paint.zlib.wall, paint_pool / paint.zlib.cpu,
          "<=", 0.5);
    check("paint: serial, cache_layer(threads=1) / libdeflate", paint.serial.wall / paint.libdeflate.wall,
          paint.serial.cpu / paint.libdeflate.cpu, "<=", 1.15);
    check("paint: pool speed-up over threads=1", paint.serial.wall / paint.parallel.wall, paint.serial.cpu / paint_pool,
          ">=", 1.6);
    check("two files on two threads: speed-up", two.sequential_wall / two.threaded_wall,
          two.sequential_cpu / two.threaded_cpu, ">=", 1.7);
}

// ---- two files on two threads -------------------------------------------

void cache_all(kes::File& file) {
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers) layer->cache_layer_contents(1);
}
void clear_all(kes::File& file) {
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers) layer->clear_layer_contents();
}

TwoFiles two_files(const fx::Bytes& bytes) {
    const fx::Bytes copy = bytes;
    kes::File a(kes::FileView{bytes.data(), bytes.size()});
    kes::File b(kes::FileView{copy.data(), copy.size()});
    TwoFiles best;
    for (int r = 0; r < kRounds; ++r) {
        bench::Best sequential;
        sequential.run([&] {
            cache_all(a);
            cache_all(b);
        });
        clear_all(a), clear_all(b);
        bench::Best threaded;
        double cpu_a = 0, cpu_b = 0;
        threaded.run([&] {
            auto timed_cache = [](kes::File& f, double& cpu) {
                const double c0 = bench::cpu_seconds();
                cache_all(f);
                cpu = bench::cpu_seconds() - c0;
            };
            std::thread ta([&] { timed_cache(a, cpu_a); });
            std::thread tb([&] { timed_cache(b, cpu_b); });
            ta.join(), tb.join();
        });
        clear_all(a), clear_all(b);
        best.sequential_wall = std::min(best.sequential_wall, sequential.wall);
        best.sequential_cpu = std::min(best.sequential_cpu, sequential.cpu);
        best.threaded_wall = std::min(best.threaded_wall, threaded.wall);
        best.threaded_cpu = std::min(best.threaded_cpu, std::max(cpu_a, cpu_b));
    }
    std::printf("\n== two files, every layer with threads=1 (best of %d)  wall ms   cpu ms (longer thread)\n",
                kRounds);
    std::printf("   one after the other %27.2f %9.2f\n   two threads %35.2f %9.2f\n", ms(best.sequential_wall),
                ms(best.sequential_cpu), ms(best.threaded_wall), ms(best.threaded_cpu));
    std::printf("   speed-up: wall x%.2f, cpu estimate x%.2f\n", best.sequential_wall / best.threaded_wall,
                best.sequential_cpu / best.threaded_cpu);
    return best;
}

// ---- peak memory ---------------------------------------------------------

// Decodes one layer of the file at `path` once and prints "<peak growth>
// <decoded bytes> <largest payload>" (bytes) and the wall, calling-thread
// CPU and process CPU seconds of that first decoding, and the CPU seconds of
// a memcpy of the decoded frames into fresh memory: in a fresh process both
// pay a page fault for every page they write.
int cache_once(const char* path, size_t index, unsigned threads, unsigned times) {
    kes::FileSource source(path);
    kes::File file(source.view());
    kes::Layer& layer = layer_at(file, index);
    // The layer's data pieces are read into memory while it decodes and
    // given back afterwards: part of the peak growth measured.
    const uint64_t before = bench::status_kb("VmRSS:");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // peak resident size := current
    }
    bench::Best first;
    first.run([&] { layer.cache_layer_contents(threads); });
    const uint64_t peak = bench::status_kb("VmHWM:");
    const uint64_t decoded = decoded_bytes(layer);
    std::vector<fx::Bytes> frames;
    for (kes::Buffer* b : pixel_buffers(layer))
        if (b->cache) frames.emplace_back(b->cache->begin(), b->cache->end());
    FreshCopy copy;
    bench::Best copied;
    copied.run([&] { copy.run(frames); });
    for (unsigned k = 1; k < times; ++k) {
        layer.clear_layer_contents();
        layer.cache_layer_contents(threads);
    }
    std::printf("%llu %llu %llu %.6f %.6f %.6f %.6f\n", (unsigned long long)((peak - before) * 1024),
                (unsigned long long)decoded, (unsigned long long)largest_loaded_payload(layer), first.wall,
                first.cpu, first.process, copied.cpu);
    return 0;
}

void peak_memory(const std::string& path, const std::vector<bench::DecodeLayer>& layers) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::printf("\n== peak memory while decoding one layer, fresh process (budget: (decoded + 2 payloads) + 10 %%),\n"
                "   and the time of that first decoding, which pays a page fault for every page it writes\n");
    for (size_t index = 0; index < layers.size(); ++index)
        for (unsigned threads : {1u, 0u}) {
            const std::string cmd = std::string("'") + self + "' --cache '" + path + "' " + std::to_string(index) +
                                    " " + std::to_string(threads);
            FILE* child = ::popen(cmd.c_str(), "r");
            unsigned long long peak = 0, decoded = 0, payload = 0;
            bench::Best first;
            double copy_cpu = 0;
            const bool read = child != nullptr &&
                              std::fscanf(child, "%llu %llu %llu %lf %lf %lf %lf", &peak, &decoded, &payload,
                                          &first.wall, &first.cpu, &first.process, &copy_cpu) == 7;
            if (child != nullptr) ::pclose(child);
            if (!read || decoded == 0) {
                std::printf("   %-8s threads=%u: no figure\n", layers[index].name.c_str(), threads);
                continue;
            }
            const double budget = 1.10 * double(decoded + 2 * payload);
            std::printf("   %-8s threads=%u: peak growth %7.1f MB, decoded %7.1f MB (x%.3f), payload %5.1f MB, "
                        "budget %7.1f MB: %s\n",
                        layers[index].name.c_str(), threads, peak / 1e6, decoded / 1e6, double(peak) / decoded,
                        payload / 1e6, budget / 1e6, verdict(double(peak) <= budget));
            const double estimate = pool_estimate(first, threads == 1 ? 1 : pool_threads(layers[index].images.size()));
            std::printf("   %8s first decoding: %.2f ms cpu estimate, x%.2f of a fresh memcpy of its frames "
                        "(%.2f ms cpu)\n",
                        "", ms(estimate), estimate / copy_cpu, ms(copy_cpu));
        }
}

// How many cores this process gets right now: a fixed amount of arithmetic
// on one thread, then on two threads at once, best of a few tries. 2.0 on
// two idle cores; near 1.0 when other work takes the rest of the machine,
// and then no wall-time speed-up of two threads can show.
double available_parallelism() {
    auto spin = [] {
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 20000000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        asm volatile("" : : "r"(x));
    };
    double one = 1e30, two = 1e30;
    for (int r = 0; r < 5; ++r) {
        double t0 = bench::wall_seconds();
        spin();
        one = std::min(one, bench::wall_seconds() - t0);
        t0 = bench::wall_seconds();
        std::thread other(spin);
        spin();
        other.join();
        two = std::min(two, bench::wall_seconds() - t0);
    }
    return 2 * one / two;
}

// The first three fields of /proc/loadavg: how busy the shared machine was.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool write_file(const std::string& path, const fx::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--cache")
        return cache_once(argv[2], std::strtoul(argv[3], nullptr, 10), unsigned(std::strtoul(argv[4], nullptr, 10)),
                          argc == 6 ? unsigned(std::strtoul(argv[5], nullptr, 10)) : 1u);

    const double t0 = bench::wall_seconds();
    const bench::DecodeProject project = bench::make_decode_project();
    if (argc == 3 && std::string(argv[1]) == "--write") return write_file(argv[2], project.bytes) ? 0 : 1;
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--write PATH | --cache PATH LAYER THREADS [TIMES]]\n", argv[0]);
        return 2;
    }
    std::printf("project: %llu x %llu, %.1f MB, made in %.1f s; %u cores; load average %s; "
                "cores available now: %.2f\n",
                (unsigned long long)bench::kWidth, (unsigned long long)bench::kHeight, project.bytes.size() / 1e6,
                bench::wall_seconds() - t0, std::thread::hardware_concurrency(), load_average().c_str(),
                available_parallelism());

    kes::File file(kes::FileView{project.bytes.data(), project.bytes.size()});
    std::vector<LayerTimes> times;
    for (size_t i = 0; i < project.layers.size(); ++i) {
        times.push_back(layer_figures(layer_at(file, i), project.layers[i]));
        layer_at(file, i).clear_layer_contents();
    }
    const TwoFiles two = two_files(project.bytes);

    char path[] = "/tmp/kespy_bench_cache_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::close(fd);
        if (write_file(path, project.bytes)) peak_memory(path, project.layers);
        ::unlink(path);
    }
    std::printf("\nload average %s; cores available now: %.2f\n", load_average().c_str(), available_parallelism());
    targets(times.at(0), times.at(1), two, project.layers.at(0).images.size(), project.layers.at(1).images.size());
    return 0;
}

// Decoding a drawing whose blocks mostly refer to earlier frames
// (reference_mix_project.hpp: 5 % pixel records, 6 % references within the
// frame, 89 % references to the most recent earlier frame that stored the
// block, reaching up to 23 frames back) against a memcpy of its decoded
// frames into fresh memory, all measured in this run. Each variant runs once
// per round and the best of the rounds is kept, so all of them see the same
// load on a shared machine.
//
//   bench_reference_mix                    all figures
//   bench_reference_mix --write PATH       writes the project file only
//   bench_reference_mix --cache THREADS N  decodes the layer N times (for
//                                          profilers)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_timing.hpp"
#include "container/file_source.hpp"
#include "fresh_copy.hpp"
#include "model/file.hpp"
#include "reference_mix_project.hpp"

namespace {

constexpr int kRounds = 15;

kes::Layer& only_layer(kes::File& file) { return *file.clips.at(0)->layers.at(0); }

bool frames_match(kes::Layer& layer, const std::vector<fx::Bytes>& expected) {
    size_t n = 0;
    for (const auto& entry : layer.buffers) {
        const auto* sraw = std::get_if<kes::Buffer_SRAW>(entry.get());
        if (sraw == nullptr) continue;
        if (n >= expected.size() || !sraw->cache || *sraw->cache != expected[n]) return false;
        ++n;
    }
    return n == expected.size();
}

double ms(double s) { return s * 1e3; }

}  // namespace

int main(int argc, char** argv) {
    const double t0 = bench::wall_seconds();
    const bench::ReferenceMix mix = bench::make_reference_mix();
    if (argc == 3 && std::string(argv[1]) == "--write") {
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(mix.bytes.data()), std::streamsize(mix.bytes.size()));
        return out ? 0 : 1;
    }
    kes::File file(kes::FileView{mix.bytes.data(), mix.bytes.size()});
    kes::Layer& layer = only_layer(file);
    if (argc == 4 && std::string(argv[1]) == "--cache") {
        const unsigned threads = unsigned(std::strtoul(argv[2], nullptr, 10));
        for (unsigned long k = std::strtoul(argv[3], nullptr, 10); k > 0; --k) {
            layer.clear_layer_contents();
            layer.cache_layer_contents(threads);
        }
        return frames_match(layer, mix.images) ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--write PATH | --cache THREADS TIMES]\n", argv[0]);
        return 2;
    }
    uint64_t decoded = 0;
    for (const fx::Bytes& f : mix.images) decoded += f.size();
    const uint64_t blocks = mix.pixel_records + mix.in_frame_refs + mix.earlier_refs;
    std::printf("reference mix: %zu frames, %.1f MB decoded, %.1f MB stored, made in %.1f s\n", mix.images.size(),
                decoded / 1e6, mix.bytes.size() / 1e6, bench::wall_seconds() - t0);
    std::printf("   blocks: %llu pixel records, %llu in-frame references, %llu references to earlier frames "
                "(up to %llu back)\n",
                (unsigned long long)mix.pixel_records, (unsigned long long)mix.in_frame_refs,
                (unsigned long long)mix.earlier_refs, (unsigned long long)mix.farthest_back);
    std::printf("   of all blocks: %.1f %% / %.1f %% / %.1f %%\n", 100.0 * mix.pixel_records / blocks,
                100.0 * mix.in_frame_refs / blocks, 100.0 * mix.earlier_refs / blocks);

    bench::Best serial, pool, copy, reused;
    bench::FreshCopy fresh;
    // Copies into the same arrays every round, as a NumPy copy does once
    // the allocator hands back what the last round freed.
    std::vector<fx::Bytes> again(mix.images.size());
    for (size_t i = 0; i < again.size(); ++i) again[i].resize(mix.images[i].size());
    bool serial_ok = true, pool_ok = true;
    for (int r = 0; r < kRounds; ++r) {
        layer.clear_layer_contents();
        serial.run([&] { layer.cache_layer_contents(1); });
        serial_ok = serial_ok && frames_match(layer, mix.images);
        layer.clear_layer_contents();
        pool.run([&] { layer.cache_layer_contents(0); });
        pool_ok = pool_ok && frames_match(layer, mix.images);
        layer.clear_layer_contents();
        fresh.free();
        copy.run([&] { fresh.run(mix.images); });
        fresh.free();
        reused.run([&] {
            for (size_t i = 0; i < again.size(); ++i)
                std::memcpy(again[i].data(), mix.images[i].data(), mix.images[i].size());
            asm volatile("" : : "r"(again.data()) : "memory");
        });
    }
    std::printf("   frames equal to the drawn ones: serial %s, pool %s\n", serial_ok ? "yes" : "NO",
                pool_ok ? "yes" : "NO");
    std::printf("   best of %d %26s %9s %9s %12s\n", kRounds, "wall ms", "cpu ms", "all cpu", "page faults");
    auto line = [&](const char* what, const bench::Best& b) {
        std::printf("   %-32s %9.2f %9.2f %9.2f %12ld\n", what, ms(b.wall), ms(b.cpu), ms(b.process), b.faults);
    };
    line("cache_layer(threads=1)", serial);
    line("cache_layer() (pool)", pool);
    line("memcpy of the frames, fresh", copy);
    line("memcpy of the frames, reused", reused);
    const double limit = 2.0;
    auto verdict = [&](double v) { return v <= limit ? "met" : "MISSED"; };
    std::printf("   target: at most %.1fx a copy of the frames                wall            cpu\n", limit);
    auto ratio = [&](const char* what, const bench::Best& b, const bench::Best& floor) {
        std::printf("   %-46s %8.2f %-6s %8.2f %s\n", what, b.wall / floor.wall, verdict(b.wall / floor.wall),
                    b.cpu / floor.cpu, verdict(b.cpu / floor.cpu));
    };
    ratio("cache_layer(threads=1) / fresh copy", serial, copy);
    ratio("cache_layer(threads=1) / copy into reused memory", serial, reused);
    bench::Best pool_work = pool;  // every thread's CPU time
    pool_work.cpu = pool.process;
    ratio("cache_layer() / copy into reused memory", pool_work, reused);
    std::printf("   cores: %u\n", std::thread::hardware_concurrency());
    return serial_ok && pool_ok ? 0 : 1;
}

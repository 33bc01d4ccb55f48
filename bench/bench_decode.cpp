// Decoding speed of DBOD and SRAW frames, as ratios against zlib inflate of
// the same compressed bytes and memcpy of the same decoded bytes, all
// measured in this run.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "buffers/decode_context.hpp"
#include "buffers/layer_frames.hpp"
#include "fixture_pixels.hpp"
#include "bench_timing.hpp"

namespace {

using fx::Bytes;

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr int kIterations = 8;

// A drawing-like frame: transparent paper, flat colour fills, soft-edged
// strokes and a noisy textured patch.
Bytes make_frame() {
    // Zero-filled, so pixels that none of the shapes below touch stay fully transparent.
    Bytes f(kWidth * kHeight * 4, 0);
    // A fixed seed gives the same noise, and so the same frame, on every run.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        return seed >> 24;
    };
    for (uint64_t y = 0; y < kHeight; ++y)
        for (uint64_t x = 0; x < kWidth; ++x) {
            uint8_t* p = f.data() + (y * kWidth + x) * 4;
            // Signed, because the unsigned coordinates would wrap left of or above the centre
            // (900, 500).
            const int64_t dx = int64_t(x) - 900, dy = int64_t(y) - 500;
            if (dx * dx + dy * dy < 300 * 300) {  // a filled shape
                p[0] = 220, p[1] = 180, p[2] = 140, p[3] = 255;
            }
            // Vertical distance to the line y = x / 2 + 100: at x = 900 the line is at y = 550,
            // inside the filled shape, where the stroke overwrites the fill because it is drawn
            // later.
            const int64_t d = std::abs(int64_t(y) - int64_t(x) / 2 - 100);
            if (d < 6) {  // an anti-aliased stroke
                // Alpha falls from 255 at d = 0 to 55 at d = 5, so it stays within a byte.
                p[0] = 20, p[1] = 20, p[2] = 30, p[3] = uint8_t(255 - d * 40);
            }
            if (x >= 1400 && x < 1800 && y >= 100 && y < 400) {  // texture
                p[0] = uint8_t(rnd()), p[1] = uint8_t(rnd()), p[2] = uint8_t(rnd()), p[3] = 255;
            }
        }
    return f;
}


double inflate_time(const Bytes& compressed, size_t raw_size) {
    // Allocated outside the timed runs, which all reuse it. raw_size must be at least the inflated
    // size, or uncompress fails.
    Bytes out(raw_size);
    return bench::best_time(kIterations, [&] {
        // Reset for each run: uncompress takes the capacity from len and overwrites it with the
        // size written.
        uLongf len = uLongf(out.size());
        if (uncompress(out.data(), &len, compressed.data(), uLong(compressed.size())) != Z_OK)
            std::fprintf(stderr, "inflate failed\n");
    });
}

double memcpy_time(const Bytes& frame) {
    Bytes dst(frame.size());
    return bench::best_time(kIterations, [&] {
        std::memcpy(dst.data(), frame.data(), frame.size());
        // Nothing reads dst, so without this barrier the compiler could drop the copy.
        asm volatile("" : : "r"(dst.data()) : "memory");
    });
}

template <class Buf>
double decode_time(Buf& buf, const Bytes& expected, const char* name) {
    const double t = bench::best_time(kIterations, [&] {
        // Dropped first so that each run decodes again instead of finding the last run's pixels;
        // this and the new context count towards the time.
        buf.clear_cache();
        kes::DecodeContext context;
        buf.ensure_decoded(context);
    });
    // Checks the pixels left by the last run, outside the timing; a mismatch is reported but the
    // figures are still printed.
    if (!buf.cache || *buf.cache != expected) std::fprintf(stderr, "%s decoded wrong\n", name);
    return t;
}

void report(const char* name, double decode, double inflate, double copy, size_t compressed) {
    std::printf("%-5s decode %8.3f ms | x%.2f zlib inflate (%.3f ms, %zu bytes in) | x%.1f memcpy (%.3f ms)\n",
                name, decode * 1e3, decode / inflate, inflate * 1e3, compressed, decode / copy, copy * 1e3);
}

}  // namespace

int main() {
    const Bytes frame = make_frame();
    const kes::FrameSize info = kes::FrameSize::checked(kWidth, kHeight);
    auto layer = std::make_shared<kes::LayerFrames>();

    const Bytes dbod_raw = fx::dbod_payload(frame);
    const Bytes dbod_z = fx::zlib(dbod_raw);
    const Bytes sraw_raw = fx::sraw_frame_payload(frame, kWidth, kHeight, 64);
    const Bytes sraw_z = fx::zlib(sraw_raw);

    // The spans point into dbod_z and sraw_z, which must outlive both buffers and stay unchanged.
    kes::Buffer_DBOD dbod(info, kes::SpanList{{dbod_z.data(), dbod_z.size()}});
    kes::Buffer_SRAW sraw(info, kes::SpanList{{sraw_z.data(), sraw_z.size()}}, 0);

    const double copy = memcpy_time(frame);
    std::printf("frame %llu x %llu, %zu bytes, best of %d runs, thread CPU time\n", (unsigned long long)kWidth,
                (unsigned long long)kHeight, frame.size(), kIterations);
    // Each format is held against inflating its own stream, but both share one memcpy time, as
    // they decode to the same frame.
    report("DBOD", decode_time(dbod, frame, "DBOD"), inflate_time(dbod_z, dbod_raw.size()), copy, dbod_z.size());
    report("SRAW", decode_time(sraw, frame, "SRAW"), inflate_time(sraw_z, sraw_raw.size()), copy, sraw_z.size());
    return 0;
}

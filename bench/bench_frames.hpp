// Frames that look like what artists store: drawing-like frames (ink lines
// and flat colour fills on a transparent canvas) and painted frames (an
// opaque canvas of soft colour fields, brush texture and strokes). The PNG
// benchmarks measure speed and file size on these rather than on noise or
// solid colour, which no encoder setting ranks fairly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace benchframes {

using Bytes = std::vector<uint8_t>;

// A small deterministic generator, so every run sees the same pixels.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return uint32_t(s >> 11);
    }
    double unit() { return double(next() & 0xFFFFFF) / double(0x1000000); }
};

inline void blend(uint8_t* p, const uint8_t rgb[3], double a) {
    if (a <= 0) return;
    if (a > 1) a = 1;
    const double da = p[3] / 255.0;
    const double oa = a + da * (1 - a);
    for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::lround((rgb[c] * a + p[c] * da * (1 - a)) / oa));
    p[3] = uint8_t(std::lround(oa * 255));
}

// An antialiased round brush stamped along a wobbly curve.
inline void stroke(Bytes& f, uint64_t w, uint64_t h, Rng& rng, const uint8_t rgb[3], double radius, int steps,
                   double shift) {
    double x = rng.unit() * double(w), y = rng.unit() * double(h);
    double dir = rng.unit() * 6.283;
    for (int i = 0; i < steps; ++i) {
        dir += (rng.unit() - 0.5) * 0.3;
        x += std::cos(dir) * radius * 0.6 + shift;
        y += std::sin(dir) * radius * 0.6;
        const long x0 = long(x - radius - 1), x1 = long(x + radius + 1);
        const long y0 = long(y - radius - 1), y1 = long(y + radius + 1);
        for (long yy = y0; yy <= y1; ++yy)
            for (long xx = x0; xx <= x1; ++xx) {
                if (xx < 0 || yy < 0 || xx >= long(w) || yy >= long(h)) continue;
                const double d = std::hypot(double(xx) - x, double(yy) - y);
                blend(&f[(uint64_t(yy) * w + uint64_t(xx)) * 4], rgb, radius + 0.5 - d);
            }
    }
}

// Ink lines over a few flat fills, on a transparent canvas; `k` moves them.
inline Bytes drawing_frame(uint64_t w, uint64_t h, int k) {
    Bytes f(w * h * 4, 0);
    Rng rng(7);
    for (int s = 0; s < 6; ++s) {  // flat cel fills: ellipses
        const uint8_t rgb[3] = {uint8_t(rng.next()), uint8_t(rng.next()), uint8_t(rng.next())};
        const double cx = rng.unit() * double(w) + k * 6, cy = rng.unit() * double(h);
        const double rx = 60 + rng.unit() * 200, ry = 60 + rng.unit() * 150;
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                const double dx = (double(x) - cx) / rx, dy = (double(y) - cy) / ry;
                if (dx * dx + dy * dy <= 1) blend(&f[(y * w + x) * 4], rgb, 1.0);
            }
    }
    const uint8_t ink[3] = {20, 18, 30};
    for (int s = 0; s < 40; ++s) stroke(f, w, h, rng, ink, 1.2 + rng.unit() * 1.5, 300, k * 1.5);
    return f;
}

// Soft colour fields with canvas grain and brush strokes, fully opaque.
inline Bytes painted_frame(uint64_t w, uint64_t h, int k) {
    Bytes f(w * h * 4);
    Rng grain(11 + uint64_t(k));
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            uint8_t* p = &f[(y * w + x) * 4];
            const double u = double(x) / double(w), v = double(y) / double(h);
            const int g = int(grain.next() % 7) - 3;
            p[0] = uint8_t(std::clamp(120 + 80 * std::sin(3 * u + k * 0.05) + g, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(110 + 70 * std::cos(2 * v + u) + g, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(100 + 60 * std::sin(4 * v - 2 * u) + g, 0.0, 255.0));
            p[3] = 255;
        }
    Rng rng(5);
    for (int s = 0; s < 25; ++s) {
        const uint8_t rgb[3] = {uint8_t(rng.next()), uint8_t(rng.next()), uint8_t(rng.next())};
        stroke(f, w, h, rng, rgb, 6 + rng.unit() * 14, 80, k * 2.0);
    }
    return f;
}

}  // namespace benchframes

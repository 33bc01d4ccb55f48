// The 1920 x 1080 project the decoding benchmarks read, built with the test
// fixture writers, with the RGBA frames each layer is meant to decode to.
//
// One clip, three layers:
//   0 "Drawing": 24 SRAW frames of a drawing (block size 64, about a fifth
//     of the canvas covered): a static ground band and house, a character
//     and a tree whose outlines "boil" through three variants, and a ball
//     that moves. A block equal to the same block 1 to 3 frames back is
//     stored as a reference to that frame; a transparent block as an
//     in-frame reference to the frame's first transparent block, which is
//     stored as a pixel record of fill runs; any other block as a pixel
//     record.
//   1 "Paint": 12 DBOD frames of noisy gradients (a smooth gradient plus
//     per-pixel noise of a few levels), each payload split over 4 data
//     pieces.
//   2 "Cycle": 4 SRAW frames (encoded as above) followed by a ping-pong
//     repeat pattern over those 4 and 5 continuations.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture_project.hpp"

namespace bench {

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr uint32_t kBlockSize = 64;

struct DecodeLayer {
    std::string name;
    // The layer's frames with pixels of their own, as they should decode.
    std::vector<fx::Bytes> images;
    // SRAW only: how the blocks of all frames were stored.
    uint64_t pixel_records = 0, fill_records = 0, in_frame_refs = 0;
    std::array<uint64_t, 4> refs_back{};  // [k]: references k = 1..3 frames back
};

struct DecodeProject {
    fx::Bytes bytes;
    std::vector<DecodeLayer> layers;
};

namespace detail {

using fx::Bytes;

inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Paints colour `rgb` with coverage `cov` over pixel `p` ("over" on
// straight alpha).
inline void plot(uint8_t* p, const std::array<uint8_t, 3>& rgb, double cov) {
    if (cov <= 0) return;
    const double sa = cov, da = p[3] / 255.0 * (1 - cov);
    const double a = sa + da;
    for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::lround((rgb[size_t(c)] * sa + p[c] * da) / a));
    p[3] = uint8_t(std::lround(a * 255));
}

// Runs `sd(x, y)` (signed distance, negative inside) over a box and paints
// the inside with `fill` and, when `outline` > 0, a band of that width
// around the edge with `ink`; edges are anti-aliased.
template <class Sd>
void shape(Bytes& f, int64_t x0, int64_t y0, int64_t x1, int64_t y1, Sd sd, const std::array<uint8_t, 3>* fill,
           double outline, const std::array<uint8_t, 3>& ink) {
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, int64_t(kWidth)), y1 = std::min<int64_t>(y1, int64_t(kHeight));
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
            const double d = sd(double(x) + 0.5, double(y) + 0.5);
            uint8_t* p = f.data() + (uint64_t(y) * kWidth + uint64_t(x)) * 4;
            if (fill != nullptr) plot(p, *fill, clamp01(0.5 - d));
            if (outline > 0) plot(p, ink, clamp01(outline / 2 + 0.5 - std::fabs(d)));
        }
}

inline double ellipse_sd(double x, double y, double cx, double cy, double rx, double ry) {
    const double n = std::hypot((x - cx) / rx, (y - cy) / ry);
    return (n - 1) * std::min(rx, ry);
}

inline double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
    const double vx = bx - ax, vy = by - ay;
    const double t = clamp01(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy));
    return std::hypot(x - ax - t * vx, y - ay - t * vy);
}

// Frame `t` of the drawing. Outlines of the character, the tree and the
// ground boil through 3 variants (t mod 3); the ball moves 60 px a frame.
inline Bytes drawing_frame(int t) {
    Bytes f(kWidth * kHeight * 4, 0);
    const std::array<uint8_t, 3> ink{30, 25, 35}, ground{90, 140, 60}, skin{230, 190, 150}, leaves{60, 120, 50},
        ball{200, 60, 40}, wall{180, 170, 150};
    const double boil = double(t % 3) - 1.0;  // -1, 0, 1 px
    // Ground band with a wavy top edge.
    shape(
        f, 0, 960, int64_t(kWidth), int64_t(kHeight),
        [&](double x, double y) { return (1000 + 20 * std::sin(x / 90 + boil * 0.05)) - y; }, &ground, 3.0, ink);
    // House: a filled wall and a few static ink lines.
    shape(
        f, 1300, 560, 1700, 900,
        [](double x, double y) { return std::max(std::max(1300.5 - x, x - 1699.5), std::max(560.5 - y, y - 899.5)); },
        &wall, 4.0, ink);
    const double lines[][4] = {{1280, 560, 1500, 400}, {1500, 400, 1720, 560}, {1450, 900, 1450, 760},
                               {1450, 760, 1550, 760}, {1550, 760, 1550, 900}, {1340, 620, 1420, 700}};
    for (const auto& l : lines)
        shape(
            f, int64_t(std::min(l[0], l[2])) - 4, int64_t(std::min(l[1], l[3])) - 4, int64_t(std::max(l[0], l[2])) + 5,
            int64_t(std::max(l[1], l[3])) + 5,
            [&](double x, double y) { return segment_distance(x, y, l[0], l[1], l[2], l[3]) - 2.0; }, &ink, 0,
            ink);
    // Character and tree, outlines boiling.
    shape(
        f, 540, 360, 860, 840,
        [&](double x, double y) { return ellipse_sd(x, y, 700, 600, 140 + boil, 220 - boil); }, &skin, 3.5, ink);
    shape(
        f, 930, 180, 1270, 520,
        [&](double x, double y) { return ellipse_sd(x, y, 1100, 350, 150 - boil, 150 + boil); }, &leaves, 3.5,
        ink);
    // The ball.
    const double bx = 100 + 60.0 * t, by = 250 + 40 * std::fabs(std::sin(t * 0.5));
    shape(
        f, int64_t(bx) - 80, int64_t(by) - 80, int64_t(bx) + 80, int64_t(by) + 80,
        [&](double x, double y) { return std::hypot(x - bx, y - by) - 70; }, &ball, 3.0, ink);
    return f;
}

// Frame `t` of the painting: a smooth gradient that drifts with t, plus
// per-pixel noise of -3..3 levels on each colour channel.
inline Bytes paint_frame(int t) {
    Bytes f(kWidth * kHeight * 4);
    uint32_t seed = 0x9E3779B9u * uint32_t(t + 1);
    auto noise = [&seed] {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        return int(seed % 7) - 3;
    };
    auto level = [](double v) { return uint8_t(std::clamp<long>(std::lround(v), 0, 255)); };
    for (uint64_t y = 0; y < kHeight; ++y)
        for (uint64_t x = 0; x < kWidth; ++x) {
            uint8_t* p = f.data() + (y * kWidth + x) * 4;
            const double u = double(x) / kWidth, v = double(y) / kHeight;
            p[0] = level(40 + 170 * u + 10 * t + noise());
            p[1] = level(60 + 120 * v + noise());
            p[2] = level(200 - 140 * (u + v) / 2 + noise());
            p[3] = 255;
        }
    return f;
}

// SRAW frames for `images`, blocks stored as the file header describes.
inline std::vector<fx::FramePlan> sraw_frames(const std::vector<Bytes>& images, size_t pieces, DecodeLayer& stats) {
    std::vector<std::vector<Bytes>> blocks;
    std::vector<fx::FramePlan> out;
    for (const Bytes& image : images) {
        blocks.push_back(fx::cut_blocks(image, kWidth, kHeight, kBlockSize));
        const std::vector<Bytes>& now = blocks.back();
        const size_t f = blocks.size() - 1;
        std::vector<Bytes> records;
        int64_t transparent_anchor = -1;
        for (size_t i = 0; i < now.size(); ++i) {
            uint32_t back = 0;
            for (uint32_t k = 1; k <= 3 && k <= f && back == 0; ++k)
                if (blocks[f - k][i] == now[i]) back = k;
            if (back != 0) {
                records.push_back(fx::sraw_ref_record(back, uint32_t(i)));
                ++stats.refs_back[back];
                continue;
            }
            const bool full = now[i].size() == size_t(kBlockSize) * kBlockSize * 4;
            const bool clear = std::all_of(now[i].begin(), now[i].end(), [](uint8_t b) { return b == 0; });
            if (clear && full && transparent_anchor >= 0) {
                records.push_back(fx::sraw_ref_record(0, uint32_t(transparent_anchor)));
                ++stats.in_frame_refs;
                continue;
            }
            if (clear && full) transparent_anchor = int64_t(i);
            records.push_back(fx::sraw_block_record(now[i]));
            ++(clear ? stats.fill_records : stats.pixel_records);
        }
        out.push_back(fx::sraw_frame(fx::sraw_payload(kBlockSize, records), pieces));
    }
    return out;
}

}  // namespace detail

inline DecodeProject make_decode_project() {
    DecodeProject project;
    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(kWidth), "Height", std::to_string(kHeight), "FrameRate", "24.0"};
    fx::ClipPlan clip{{"Name", "Bench"}, {}};

    DecodeLayer drawing;
    drawing.name = "Drawing";
    for (int t = 0; t < 24; ++t) drawing.images.push_back(detail::drawing_frame(t));
    fx::LayerPlan drawing_plan;
    drawing_plan.name = drawing.name;
    drawing_plan.frames = detail::sraw_frames(drawing.images, 2, drawing);

    DecodeLayer paint;
    paint.name = "Paint";
    fx::LayerPlan paint_plan;
    paint_plan.name = paint.name;
    for (int t = 0; t < 12; ++t) {
        paint.images.push_back(detail::paint_frame(t));
        paint_plan.frames.push_back(fx::dbod_frame(paint.images.back(), 4));
    }

    DecodeLayer cycle;
    cycle.name = "Cycle";
    for (int t = 0; t < 4; ++t) cycle.images.push_back(detail::drawing_frame(8 + t));
    fx::LayerPlan cycle_plan;
    cycle_plan.name = cycle.name;
    cycle_plan.frames = detail::sraw_frames(cycle.images, 1, cycle);
    cycle_plan.frames.push_back(fx::repeat_frame(4, 4));  // ping-pong over the 4 frames
    for (int k = 0; k < 5; ++k) cycle_plan.frames.push_back(fx::repeat_frame(1, 0));

    clip.layers = {drawing_plan, paint_plan, cycle_plan};
    plan.clips.push_back(std::move(clip));
    project.bytes = fx::project_bytes(plan);
    project.layers = {std::move(drawing), std::move(paint), std::move(cycle)};
    return project;
}

}  // namespace bench

/*
 * Shrinks a straight-alpha RGBA frame by averaging whole source pixels into each output pixel. The
 * constructor checks the sizes and works out the column edges once; scale then gathers one output
 * row at a time in sums_ and finds the row edges as it goes. Because scale overwrites sums_, one
 * object must not run it on two threads at once.
 */
#include "export/box_scale.hpp"

#include <algorithm>
#include <stdexcept>

namespace kes {

namespace {

// floor(i * from / to), with i <= to <= from: the product fits, since the
// frame holds at most 2^28 pixels a side and pictures at most 2^32.
uint64_t edge(uint64_t i, uint64_t from, uint64_t to) { return i * from / to; }

// round(sum / count), halves up; count > 0.
uint8_t rounded(uint64_t sum, uint64_t count) { return uint8_t((2 * sum + count) / (2 * count)); }

}  // namespace

BoxScale::BoxScale(uint64_t from_width, uint64_t from_height, uint64_t to_width, uint64_t to_height)
    : from_width_(from_width), from_height_(from_height), to_width_(to_width), to_height_(to_height) {
    if (to_width == 0 || to_height == 0 || to_width > from_width || to_height > from_height ||
        to_width > (uint64_t(1) << 32) || to_height > (uint64_t(1) << 32))
        throw std::invalid_argument("box scale: the picture must be at least 1 pixel and no larger than the frame");
    // Scaling 5 columns to 2 gives edges 0, 2 and 5, so box 0 takes two columns and box 1 three.
    // No box is empty, because from_width is at least to_width.
    column_edges_.resize(size_t(to_width + 1));
    for (uint64_t i = 0; i <= to_width; ++i) column_edges_[size_t(i)] = edge(i, from_width, to_width);
    sums_.resize(size_t(to_width * 4));
}

// Mirrors the two resizes in the constructor and must change with them.
uint64_t BoxScale::working_bytes(uint64_t to_width) { return (to_width + 1) * 8 + to_width * 4 * 8; }

void BoxScale::scale(const uint8_t* frame, uint8_t* out, uint64_t out_stride) {
    const uint64_t row_bytes = from_width_ * 4;
    for (uint64_t j = 0; j < to_height_; ++j) {
        const uint64_t y0 = edge(j, from_height_, to_height_), y1 = edge(j + 1, from_height_, to_height_);
        std::fill(sums_.begin(), sums_.end(), 0);
        for (uint64_t y = y0; y < y1; ++y) {
            const uint8_t* row = frame + y * row_bytes;
            uint64_t* sum = sums_.data();
            for (uint64_t i = 0; i < to_width_; ++i, sum += 4) {
                const uint8_t* p = row + column_edges_[size_t(i)] * 4;
                const uint8_t* end = row + column_edges_[size_t(i + 1)] * 4;
                uint64_t a = 0, r = 0, g = 0, b = 0;
                for (; p != end; p += 4) {
                    const uint32_t alpha = p[3];
                    a += alpha;
                    r += uint32_t(p[0]) * alpha;
                    g += uint32_t(p[1]) * alpha;
                    b += uint32_t(p[2]) * alpha;
                }
                sum[0] += a;
                sum[1] += r;
                sum[2] += g;
                sum[3] += b;
            }
        }
        uint8_t* dst = out + j * out_stride;
        const uint64_t* sum = sums_.data();
        for (uint64_t i = 0; i < to_width_; ++i, sum += 4, dst += 4) {
            const uint64_t count = (column_edges_[size_t(i + 1)] - column_edges_[size_t(i)]) * (y1 - y0);
            const uint64_t alpha = sum[0];
            dst[3] = rounded(alpha, count);
            // Testing the rounded alpha also keeps a zero sum from being the divisor. Over 4
            // pixels an alpha sum of 1 rounds to 0 and clears the colour, while a sum of 2 gives
            // (4 + 4) / 8 = 1.
            for (int c = 0; c < 3; ++c) dst[c] = dst[3] == 0 ? 0 : rounded(sum[c + 1], alpha);
        }
    }
}

}  // namespace kes

// Scaling RGBA frames down by a box filter, for pictures made of many frames.
//
// Output pixel (i, j) of a w x h picture of a W x H frame is the average of
// the frame's pixels in columns floor(i * W / w) .. floor((i + 1) * W / w) - 1
// and rows floor(j * H / h) .. floor((j + 1) * H / h) - 1: every pixel of the
// frame counts once, for exactly one output pixel.
//
// Frames hold straight (not premultiplied) RGBA, and a painting's
// transparent pixels carry whatever colour was left in them (black, mostly).
// Averaging straight colours would bleed that colour into the edges of
// every stroke, so the colours are weighted by their alpha while they are
// summed (premultiplied) and divided by the summed alpha at the end:
//   alpha  = round(sum(a) / n)
//   colour = round(sum(c * a) / sum(a)),
// halves rounded up; a pixel whose alpha rounds to 0 is (0, 0, 0, 0). Everything is integer arithmetic: the result is exact
// and the same on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace kes {

class BoxScale {
public:
    // From a from_width x from_height frame to to_width x to_height. Throws
    // std::invalid_argument unless 1 <= to_width <= from_width and
    // 1 <= to_height <= from_height.
    BoxScale(uint64_t from_width, uint64_t from_height, uint64_t to_width, uint64_t to_height);

    // What a BoxScale of that output width holds: its box edges and its
    // sums for one output row.
    static uint64_t working_bytes(uint64_t to_width);

    // Scales `frame` (from_width * from_height * 4 bytes) into `out`, whose
    // rows of to_width * 4 bytes lie `out_stride` bytes apart.
    void scale(const uint8_t* frame, uint8_t* out, uint64_t out_stride);

private:
    uint64_t from_width_, from_height_, to_width_, to_height_;
    std::vector<uint64_t> column_edges_;  // to_width + 1 edges: box i is [edge i, edge i+1)
    std::vector<uint64_t> sums_;          // per output pixel of a row: a, r*a, g*a, b*a
};

}  // namespace kes

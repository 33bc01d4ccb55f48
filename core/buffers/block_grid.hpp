// Square blocks of an SRAW frame, numbered row-major from the top left.
#pragma once

#include <cstdint>

namespace kes {

struct BlockRect {
    uint64_t x0 = 0;
    uint64_t y0 = 0;
    uint64_t cols = 0;  // 0 when the block has no pixels
    uint64_t rows = 0;
};

// Blocks needed to cover `length` pixels: length / block_size rounded up,
// written so that it cannot wrap. block_size must not be 0.
inline uint64_t blocks_across(uint64_t length, uint64_t block_size) {
    return length / block_size + (length % block_size != 0 ? 1 : 0);
}

// Blocks in the grid of a width x height frame, row by row; 0 when the
// block size or the frame has no extent (no block has pixels).
inline uint64_t grid_blocks(uint64_t block_size, uint64_t width, uint64_t height) {
    if (block_size == 0 || width == 0 || height == 0) return 0;
    return blocks_across(width, block_size) * blocks_across(height, block_size);
}

// Places block `index` in a width x height frame. Block size 0 or width 0
// give a block without pixels; so does a block below the frame.
BlockRect place_block(uint64_t index, uint64_t block_size, uint64_t width, uint64_t height);

}  // namespace kes

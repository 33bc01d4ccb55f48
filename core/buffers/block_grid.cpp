#include "buffers/block_grid.hpp"

#include <algorithm>

namespace kes {

BlockRect place_block(uint64_t index, uint64_t block_size, uint64_t width, uint64_t height) {
    if (block_size == 0 || width == 0 || height == 0) return {};
    const uint64_t per_row = blocks_across(width, block_size);
    const uint64_t col = index % per_row;
    const uint64_t row = index / per_row;
    // A block whose top row would lie at or below the frame's last row + 1
    // has no pixels. Comparing rows first keeps row * block_size in range.
    if (row > (height - 1) / block_size) return {};
    BlockRect r;
    r.x0 = col * block_size;  // < width, since col < per_row
    r.y0 = row * block_size;  // <= height - 1
    r.cols = std::min(block_size, width - r.x0);
    r.rows = std::min(block_size, height - r.y0);
    return r;
}

}  // namespace kes

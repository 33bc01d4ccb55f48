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

// Places block `index` in a width x height frame. Block size 0 or width 0
// give a block without pixels; so does a block below the frame.
BlockRect place_block(uint64_t index, uint64_t block_size, uint64_t width, uint64_t height);

}  // namespace kes

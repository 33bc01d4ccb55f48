#include "buffers/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "buffers/block_grid.hpp"

namespace kes {

void Buffer::clear_cache() {
    if (cache) cache.reset();
}

Bytes Buffer::sample_block(uint64_t index, uint64_t block_size) const {
    if (!has_buffer()) return {};
    const BlockRect r = place_block(index, block_size, width, height);
    uint64_t row_bytes = 0;
    uint64_t total = 0;
    if (__builtin_mul_overflow(r.cols, uint64_t(4), &row_bytes) ||
        __builtin_mul_overflow(row_bytes, r.rows, &total))
        return {};
    Bytes out(total, 0);
    if (total == 0) return out;

    // A frame that decoded short (a DBOD stream may) holds fewer bytes than
    // width x height x 4: copy only the bytes it has, the rest stays 0.
    const Bytes& frame = *cache;
    const uint64_t have = frame.size();
    for (uint64_t i = 0; i < r.rows; ++i) {
        uint64_t pixel = 0;
        uint64_t at = 0;
        if (__builtin_mul_overflow(r.y0 + i, width, &pixel) || __builtin_add_overflow(pixel, r.x0, &pixel) ||
            __builtin_mul_overflow(pixel, uint64_t(4), &at) || at >= have)
            break;
        const uint64_t n = std::min(row_bytes, have - at);
        std::memcpy(out.data() + i * row_bytes, frame.data() + at, n);
        if (n < row_bytes) break;
    }
    return out;
}

Bytes Buffer::decoded_copy() {
    if (!cache) unroll_source_to_cache();
    if (!cache) return {};
    return *cache;
}

}  // namespace kes

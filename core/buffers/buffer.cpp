#include "buffers/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "buffers/block_grid.hpp"
#include "buffers/decode_limits.hpp"

namespace kes {

void Buffer::clear_cache() {
    if (cache) cache.reset();
}

Bytes Buffer::sample_block(uint64_t index, uint64_t block_size) const {
    if (!has_buffer()) return {};
    return sample_frame_block(*cache, size, index, block_size);
}

Bytes sample_frame_block(const Bytes& frame, const FrameSize& size, uint64_t index, uint64_t block_size) {
    const uint64_t width = size.width();
    const BlockRect r = place_block(index, block_size, width, size.height());
    // Within a frame of at most kMaxFrameBytes, so nothing here can wrap.
    const uint64_t row_bytes = r.cols * 4;
    Bytes out(r.rows * row_bytes, 0);
    if (out.empty()) return out;

    // A frame that decoded short (a DBOD stream may) holds fewer bytes than
    // width x height x 4: copy only the bytes it has, the rest stays 0.
    const uint64_t have = frame.size();
    for (uint64_t i = 0; i < r.rows; ++i) {
        const uint64_t at = pixel_offset(r.x0, r.y0 + i, width);
        if (at >= have) break;
        const uint64_t n = std::min(row_bytes, have - at);
        std::memcpy(out.data() + i * row_bytes, frame.data() + at, n);
        if (n < row_bytes) break;
    }
    return out;
}

}  // namespace kes

// Frame buffers: one per stored frame, decoding compressed data pieces of
// the mapped file on demand into an RGBA frame cache.
//
// Frame pixel format: width x height x 4 bytes, row 0 at the top, rows back
// to back, each pixel R, G, B, A (8 bits, not premultiplied).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "container/byte_span.hpp"

namespace kes {

using Bytes = std::vector<uint8_t>;
// A decoded frame, absent until decoded (or after a failed decoding).
using FrameCache = std::optional<Bytes>;

class Buffer {
public:
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t channels = 4;
    uint32_t kind = 0;  // 3 SRAW, 2 DBOD, 0 repeat
    SpanSource source;
    FrameCache cache;

    virtual void unroll_source_to_cache() = 0;
    virtual Bytes get_framebuffer() = 0;

    void clear_cache();
    bool has_buffer() const { return cache.has_value(); }
    // The packed block `index` of the cached frame for the given block size;
    // empty when nothing is cached or the block has no pixels.
    Bytes sample_block(uint64_t index, uint64_t block_size) const;

protected:
    Buffer() = default;
    Buffer(const Buffer&) = default;
    Buffer(Buffer&&) = default;
    Buffer& operator=(const Buffer&) = default;
    Buffer& operator=(Buffer&&) = default;
    // Buffers are always destroyed as their concrete type (see BufferVariant).
    ~Buffer() = default;

    // The frame-buffer get_framebuffer() shared by SRAW and DBOD.
    Bytes decoded_copy();
};

}  // namespace kes

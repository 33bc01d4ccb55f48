// Frame buffers: one per stored frame, decoding compressed data pieces of
// the project file on demand into an RGBA frame cache.
//
// Frame pixel format: width x height x 4 bytes, row 0 at the top, rows back
// to back, each pixel R, G, B, A (8 bits, not premultiplied).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "buffers/frame_size.hpp"
#include "container/byte_span.hpp"

namespace kes {

// Allocates without value-initialising: a byte array grown with resize()
// holds whatever the decoder then writes, and nothing is zero-filled first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Bytes the decoders produce. resize() leaves new bytes uninitialised;
// construct with an explicit value (Bytes(n, 0)) where zeros are meant.
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

inline bool operator==(const Bytes& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const std::vector<uint8_t>& a, const Bytes& b) { return b == a; }
inline bool operator!=(const Bytes& a, const std::vector<uint8_t>& b) { return !(a == b); }
inline bool operator!=(const std::vector<uint8_t>& a, const Bytes& b) { return !(b == a); }

// A decoded frame, absent until decoded (or after a failed decoding).
using FrameCache = std::optional<Bytes>;

class DecodeContext;

// The packed block `index` of `frame` (a frame of `size`) for the given
// block size: its rows back to back. Rows a short frame does not hold are
// zero; empty when the block has no pixels.
Bytes sample_frame_block(const Bytes& frame, const FrameSize& size, uint64_t index, uint64_t block_size);

class Buffer {
public:
    FrameSize size;
    SpanSource source;
    FrameCache cache;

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
};

}  // namespace kes

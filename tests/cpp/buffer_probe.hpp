// Test access to what a frame buffer decodes: the frame as a plain byte
// array, decoding first when nothing is cached.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"
#include "buffers/buffer_repeat.hpp"

namespace probe {

inline std::vector<uint8_t> plain(const kes::FrameCache& cache) {
    if (!cache) return {};
    return std::vector<uint8_t>(cache->begin(), cache->end());
}

// Decodes when nothing is cached, then the frame (empty when none).
template <typename B>
std::vector<uint8_t> framebuffer(B& buffer) {
    buffer.ensure_decoded();
    return plain(buffer.cache);
}

inline std::vector<uint8_t> framebuffer(kes::Buffer_SRAW_Repeat& repeat) {
    repeat.ensure_decoded();
    return plain(repeat.get_ref_cache());
}

inline kes::Bytes bytes(const std::vector<uint8_t>& b) { return kes::Bytes(b.begin(), b.end()); }

}  // namespace probe

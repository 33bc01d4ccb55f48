// Test access to what a frame buffer decodes, through the calls a layer's
// decoding makes (each with a decoding context of its own): the frame as a
// plain byte array, decoding first when nothing is cached.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"
#include "buffers/buffer_repeat.hpp"
#include "buffers/decode_context.hpp"
#include "buffers/frame_entries.hpp"

namespace probe {

inline std::vector<uint8_t> plain(const kes::FrameCache& cache) {
    if (!cache) return {};
    return std::vector<uint8_t>(cache->begin(), cache->end());
}

// Decodes the frame again, whatever is cached, as a frame of `layer` (null:
// references to earlier frames draw nothing).
template <typename B>
void decode(B& buffer, const kes::FrameEntries* layer = nullptr) {
    kes::DecodeContext context;
    context.set_layer(layer);
    buffer.unroll_source_to_cache(context);
}

// Decodes when nothing is cached.
template <typename B>
void ensure_decoded(B& buffer) {
    kes::DecodeContext context;
    buffer.ensure_decoded(context);
}

// Decodes when nothing is cached, then the frame (empty when none).
template <typename B>
std::vector<uint8_t> framebuffer(B& buffer) {
    ensure_decoded(buffer);
    return plain(buffer.cache);
}

inline std::vector<uint8_t> framebuffer(kes::Buffer_SRAW_Repeat& repeat) {
    ensure_decoded(repeat);
    return plain(repeat.get_ref_cache());
}

inline kes::Bytes bytes(const std::vector<uint8_t>& b) { return kes::Bytes(b.begin(), b.end()); }

}  // namespace probe

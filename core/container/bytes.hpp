// Small helpers for reading big-endian numbers and 4-byte tags.
#pragma once

#include <cstdint>
#include <cstring>

#include "container/byte_span.hpp"
#include "container/file_source.hpp"

namespace kes {

inline uint32_t read_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// True when the 4 bytes of `tag` lie at `pos`, entirely inside the view.
inline bool tag_at(const FileView& map, uint64_t pos, const char* tag) {
    if (pos > map.size || map.size - pos < 4) return false;
    uint8_t scratch[4];
    return std::memcmp(peek_bytes(map, pos, 4, scratch), tag, 4) == 0;
}

// Reads a big-endian u32 at `pos` when all 4 bytes lie inside the view.
inline bool read_be32_at(const FileView& map, uint64_t pos, uint32_t& out) {
    if (pos > map.size || map.size - pos < 4) return false;
    uint8_t scratch[4];
    out = read_be32(peek_bytes(map, pos, 4, scratch));
    return true;
}

}  // namespace kes

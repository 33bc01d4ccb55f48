/*
 * Hashes a byte range in 8-byte words, then its tail, then a final mix.
 */
#include "layers/byte_hash.hpp"

namespace kes {

namespace {

constexpr uint64_t kMul = (uint64_t(0xc6a4a793u) << 32) + 0x5bd1e995u;

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// n bytes (1 to 8) as one little-endian word.
uint64_t load_word(const unsigned char* p, size_t n) {
    // Shifts make the word independent of host byte order.
    uint64_t v = 0;
    while (n > 0) v = (v << 8) | p[--n];
    return v;
}

}  // namespace

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    const size_t whole = size & ~size_t(7);
    // Without the size, one zero byte and two would hash alike.
    uint64_t hash = seed ^ (uint64_t(size) * kMul);
    for (size_t at = 0; at < whole; at += 8) {
        hash ^= shift_mix(load_word(p + at, 8) * kMul) * kMul;
        hash *= kMul;
    }
    if (size & 7) {
        hash ^= load_word(p + whole, size & 7);
        hash *= kMul;
    }
    // Multiplying carries bits only upward; the shifts bring high bits down.
    hash = shift_mix(hash) * kMul;
    return shift_mix(hash);
}

}  // namespace kes

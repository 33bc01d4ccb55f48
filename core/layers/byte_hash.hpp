// The 64-bit byte hash behind the layers' random seeds. Seeds must not change
// with the C++ library a build uses, so the hash is written out here: the
// multiply-and-shift hash (MurmurHash2, 64-bit form) that GCC's library uses
// for std::hash<std::string>, words read little-endian, and a tail of 1 to 7
// bytes folded in as one word with its last byte highest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kes {

uint64_t hash_bytes(const void* data, size_t size, uint64_t seed);

}  // namespace kes

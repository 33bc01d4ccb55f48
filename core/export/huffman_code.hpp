// Huffman codes of limited length, as deflate block headers describe them
// (private to the image-row compressor).
#pragma once

#include <cstdint>

namespace kes::deflate_codec {

// Code lengths of a Huffman code for `freq` (n symbols), none longer than
// `limit`. A code needs two symbols at least, so when fewer are used, one
// or two get length 1.
void build_lengths(const uint32_t* freq, unsigned n, unsigned limit, uint8_t* lens);

// Canonical codes for `lens` (none longer than 15), bit-reversed for
// writing least significant bit first.
void build_codes(const uint8_t* lens, unsigned n, uint16_t* codes);

}  // namespace kes::deflate_codec

// Writing one deflate block with dynamic Huffman codes (private to the
// image-row compressor): the codes are built from what the block holds,
// limited to 15 bits (7 for the code-length code), and sent in its header
// as run-length coded code lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "export/deflate_bits.hpp"
#include "export/deflate_format.hpp"

namespace kes::deflate_codec {

// One literal (dist == 0, value the byte) or match (value the length).
struct Symbol {
    uint16_t value;
    uint16_t dist;
};

// How often each symbol of the two alphabets occurs in a block, its
// end-of-block symbol included.
struct SymbolCounts {
    std::array<uint32_t, kLitLenSymbols> litlen{};
    std::array<uint32_t, kDistSymbols> dist{};
};

// Writes the block holding `symbols[0 .. count)`, counted in `counts`.
void write_block(BitWriter& out, const Symbol* symbols, size_t count, const SymbolCounts& counts,
                 bool final_block);

}  // namespace kes::deflate_codec

// The fixed parts of the deflate format (RFC 1951) that a compressor needs:
// the alphabets, the codes for match lengths and distances, and the order
// in which a block header sends the code-length code. Private to the
// image-row compressor (image_deflate.cpp and its parts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kes::deflate_codec {

constexpr size_t kWindow = 32768;  // how far back a match may reach
constexpr uint32_t kMaxMatch = 258;

constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kCodeLenSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLenBits = 7;

// Length 3..258: its symbol (257..285), extra bits and their value.
struct LengthCode {
    uint16_t symbol;
    uint8_t extra_bits;
    uint8_t extra;
};

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

constexpr std::array<LengthCode, kMaxMatch + 1> make_length_codes() {
    std::array<LengthCode, kMaxMatch + 1> t{};
    for (unsigned c = 0; c < 29; ++c) {
        const unsigned last = c + 1 < 29 ? kLengthBase[c + 1] - 1u : 258u;
        for (unsigned len = kLengthBase[c]; len <= last; ++len)
            t[len] = LengthCode{uint16_t(257 + c), kLengthExtra[c], uint8_t(len - kLengthBase[c])};
    }
    // 258 has a symbol of its own (285, no extra bits), not 284 with 31.
    t[258] = LengthCode{285, 0, 0};
    return t;
}
inline constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = make_length_codes();

// Distance 1..32768: symbol 0..29; extra bits: (symbol / 2) - 1 from 4 on.
inline unsigned distance_symbol(uint32_t distance) {
    const uint32_t d = distance - 1;
    if (d < 4) return d;
    const unsigned top = 31u - unsigned(__builtin_clz(d));  // d >= 4, so top >= 2
    return 2 * top + ((d >> (top - 1)) & 1u);
}

// The code lengths of the two codes are sent run-length coded: 0-15 a
// length, 16 the previous one 3-6 times, 17 and 18 3-10 and 11-138 zeros.
constexpr unsigned kRepeatPrevious = 16;
constexpr unsigned kRepeatZeros = 17;
constexpr unsigned kRepeatManyZeros = 18;
constexpr std::array<uint8_t, 3> kRepeatExtraBits = {2, 3, 7};

// The order in which a block header gives the code-length code's lengths.
constexpr std::array<uint8_t, kCodeLenSymbols> kCodeLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace kes::deflate_codec

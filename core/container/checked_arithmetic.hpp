// Checked arithmetic on counts, sizes and frame numbers from the file: the
// one way sums, products and differences that could wrap are taken.
#pragma once

#include <cstdint>

namespace kes {

// a + b into `out`; false (and `out` unspecified) when it wraps.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
// a * b into `out`; false (and `out` unspecified) when it wraps.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Sums and products of counts from the file, for reservations: UINT64_MAX,
// which no limit admits, when they wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return checked_add(a, b, r) ? r : UINT64_MAX;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return checked_mul(a, b, r) ? r : UINT64_MAX;
}

// x mod m in [0, m), for m > 0, rounding the quotient down (so a negative
// x counts back from m), for any x.
inline uint64_t floor_mod(int64_t x, uint64_t m) {
    if (x >= 0) return uint64_t(x) % m;
    // The magnitude in unsigned arithmetic, so the most negative x is fine.
    const uint64_t back = (uint64_t(0) - uint64_t(x)) % m;
    return back == 0 ? 0 : m - back;
}

// (a - b) mod m in [0, m), for m > 0: the distance of frame a from frame b
// in a cycle of m, although a - b itself may not fit 64 bits.
inline uint64_t difference_mod(int64_t a, int64_t b, uint64_t m) {
    const uint64_t ra = floor_mod(a, m);
    const uint64_t rb = floor_mod(b, m);
    return ra >= rb ? ra - rb : m - (rb - ra);
}

}  // namespace kes

// Ping-pong order over n >= 2 entries: 0, 1, ..., n-1, n-2, ..., 1, 0, 1, ...
// with period 2n - 2. Used both for a layer's frames outside its range and
// for the ping-pong repeat pattern of the frame table.
#pragma once

#include <cstdint>

namespace kes {

// The period of a ping-pong over `n` >= 2 entries. `n` counts entries of a
// list read from the file, far below where doubling it could wrap.
inline uint64_t pingpong_period(uint64_t n) { return 2 * n - 2; }

// The entry shown `phase` steps from entry 0 of a ping-pong over `n` >= 2
// entries, `phase` taken modulo the period already (floor_mod and
// difference_mod of checked_arithmetic.hpp take it for any step, even one
// that does not fit 64 bits).
inline uint64_t pingpong_position(uint64_t phase, uint64_t n) {
    return phase < n ? phase : pingpong_period(n) - phase;
}

}  // namespace kes

// Ping-pong order over n >= 2 entries: 0, 1, ..., n-1, n-2, ..., 1, 0, 1, ...
// with period 2n - 2. Used both for a layer's frames outside its range and
// for the ping-pong repeat pattern of the frame table.
#pragma once

#include <cstdint>

namespace kes {

// The distance of a frame from its anchor may not fit 64 bits (any int64
// frame minus any int32 offset), so it is taken in 128 bits.
using WideInt = __int128;

// x mod y in [0, y), for y > 0.
inline WideInt floor_mod(WideInt x, WideInt y) { return ((x % y) + y) % y; }

// The entry shown `step` steps from entry 0 of a ping-pong over `n` >= 2
// entries.
inline uint64_t pingpong_position(WideInt step, uint64_t n) {
    const WideInt period = 2 * WideInt(n) - 2;
    const WideInt g = floor_mod(step, period);
    return uint64_t(g < WideInt(n) ? g : period - g);
}

}  // namespace kes

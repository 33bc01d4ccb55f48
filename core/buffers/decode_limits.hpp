// How many bytes decoding one stored frame may produce.
//
// A data piece of a few kilobytes can inflate a thousandfold, and the
// run-length code can multiply that again, so the decoders bound their
// output by what a frame of the project's size can need. The bounds are
// generous: data written for a frame of this size never reaches them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kes {

// Used for any bound whose arithmetic overflows 64 bits: no frame of such a
// size can exist, so the data cannot be needed in full anyway.
constexpr uint64_t kOverflowLimit = uint64_t(1) << 30;

// Slack on top of the frame-sized part of a payload bound.
constexpr uint64_t kPayloadSlack = uint64_t(1) << 20;

// width * height * 4, or absent when that overflows.
inline std::optional<uint64_t> frame_byte_count(uint64_t width, uint64_t height) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, uint64_t(4), &n))
        return std::nullopt;
    return n;
}

// Bound on an inflated payload: `header` bytes, twice the frame (no
// run-length stream of a whole frame comes near that), and the slack;
// kOverflowLimit when the sum overflows.
inline uint64_t payload_inflate_limit(uint64_t header, uint64_t width, uint64_t height) {
    const std::optional<uint64_t> frame = frame_byte_count(width, height);
    uint64_t limit = 0;
    if (!frame || __builtin_mul_overflow(*frame, uint64_t(2), &limit) ||
        __builtin_add_overflow(limit, header, &limit) || __builtin_add_overflow(limit, kPayloadSlack, &limit))
        return kOverflowLimit;
    return limit;
}

// The variable section of an SRAW payload is skipped by the decoder; its
// stated length counts toward the payload bound only up to this much.
constexpr uint64_t kMaxVariableSection = uint64_t(16) << 20;

// a + b, or UINT64_MAX when that overflows.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// Bound on a decoded run-length stream: the frame's bytes, or
// kOverflowLimit when the frame size overflows.
inline uint64_t frame_output_limit(uint64_t width, uint64_t height) {
    return frame_byte_count(width, height).value_or(kOverflowLimit);
}

}  // namespace kes

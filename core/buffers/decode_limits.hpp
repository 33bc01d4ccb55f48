// How many bytes decoding one stored frame may produce.
//
// A data piece of a few kilobytes can inflate a thousandfold, and the
// run-length code can multiply that again, so the decoders bound their
// output by what a frame of the project's size can need. The bounds are
// generous: data written for a frame of this size never reaches them. The
// frame itself is at most kMaxFrameBytes, so none of these sums can wrap.
#pragma once

#include <cstdint>

#include "buffers/frame_size.hpp"

namespace kes {

// Slack on top of the frame-sized part of a payload bound.
constexpr uint64_t kPayloadSlack = uint64_t(1) << 20;

// The variable section of an SRAW payload is skipped by the decoder; its
// stated length counts toward the payload bound only up to this much.
constexpr uint64_t kMaxVariableSection = uint64_t(16) << 20;

// Bound on an inflated payload: `header` bytes, twice the frame (no
// run-length stream of a whole frame comes near that), and the slack.
inline uint64_t payload_inflate_limit(uint64_t header, const FrameSize& size) {
    return header + 2 * size.bytes() + kPayloadSlack;
}

// Buffers one frame's decoding keeps in flight besides the frame itself:
// the inflated payload (its bound, with the variable section an SRAW
// payload may add) and the decoded records, up to a frame.
inline uint64_t decode_scratch_bytes(const FrameSize& size) {
    return payload_inflate_limit(20, size) + kMaxVariableSection + size.bytes();
}

}  // namespace kes

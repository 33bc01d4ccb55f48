// Size of one decoded RGBA frame, checked before anything is allocated.
#pragma once

#include <cstdint>

namespace kes {

// Largest decoded frame accepted (1 GiB); a larger width x height is taken
// as a damaged project information block.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 30;

// width * height * 4. Throws std::length_error ("Frame size WxH is too
// large") when the product overflows 64 bits or exceeds kMaxFrameBytes.
uint64_t checked_frame_bytes(uint64_t width, uint64_t height);

}  // namespace kes

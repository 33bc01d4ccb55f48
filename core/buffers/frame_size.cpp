/*
 * Rejects oversized dimensions before a size object exists.
 */
#include "buffers/frame_size.hpp"

#include "container/checked_arithmetic.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kes {

FrameSize FrameSize::checked(uint64_t width, uint64_t height) {
    uint64_t pixels = 0, bytes = 0;
    // The || order stops at the first overflow; 16384 x 16384 gives exactly 1 GiB and passes.
    if (!checked_mul(width, height, pixels) || !checked_mul(pixels, 4, bytes) || bytes > kMaxFrameBytes)
        throw std::length_error(fmt::format("Frame size {}x{} is too large", width, height));
    return FrameSize(width, height);
}

}  // namespace kes

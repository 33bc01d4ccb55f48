#include "buffers/frame_size.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kes {

FrameSize FrameSize::checked(uint64_t width, uint64_t height) {
    // Compare by division so the product itself never wraps.
    const uint64_t max_pixels = kMaxFrameBytes / 4;
    if (width != 0 && height > max_pixels / width)
        throw std::length_error(fmt::format("Frame size {}x{} is too large", width, height));
    return FrameSize(width, height);
}

}  // namespace kes

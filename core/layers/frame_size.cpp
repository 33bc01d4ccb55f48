#include "layers/frame_size.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kes {

uint64_t checked_frame_bytes(uint64_t width, uint64_t height) {
    // Compare by division so the product itself never wraps.
    const uint64_t max_pixels = kMaxFrameBytes / 4;
    if (width != 0 && height > max_pixels / width)
        throw std::length_error(fmt::format("Frame size {}x{} is too large", width, height));
    return width * height * 4;
}

}  // namespace kes

// The size of one decoded RGBA frame: the only place its bytes are counted.
//
// Every frame of a project has the canvas size of its project information
// block. That size comes from the file, so it is checked once, before any
// layer is built, and the checked value is what the layers and their frame
// buffers carry: no decoder multiplies width by height on its own.
#pragma once

#include <cstdint>

namespace kes {

// Largest decoded frame accepted (1 GiB); a larger width x height is taken
// as a damaged project information block.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 30;

class FrameSize {
public:
    // An empty (0 x 0) frame.
    FrameSize() = default;
    // Throws std::length_error ("Frame size WxH is too large") when
    // width * height * 4 overflows or exceeds kMaxFrameBytes.
    static FrameSize checked(uint64_t width, uint64_t height);

    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    // width * height * 4, at most kMaxFrameBytes.
    uint64_t bytes() const { return width_ * height_ * 4; }

private:
    FrameSize(uint64_t width, uint64_t height) : width_(width), height_(height) {}
    uint64_t width_ = 0;
    uint64_t height_ = 0;
};

}  // namespace kes

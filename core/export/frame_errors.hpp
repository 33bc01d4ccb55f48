// The errors an export raises for a frame it cannot write out because the
// project is damaged there: a layer without frames whose repeat mode asks for
// one, an SRAW block taken from before the layer's first frame, a frame whose
// data does not decode.
//
// They keep the standard types the lookup and decoding raise
// (std::out_of_range, std::bad_optional_access), so code that catches those
// goes on working, and add where it happened: every one of them is also a
// FrameError, which names the clip, the layer and the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kes {

class FrameError {
public:
    FrameError(std::string clip, std::string layer, int64_t frame, const std::string& reason);
    virtual ~FrameError() = default;

    const std::string& clip() const { return clip_; }    // "" when a layer is exported on its own
    const std::string& layer() const { return layer_; }
    int64_t frame() const { return frame_; }              // the timeline frame number
    // "clip 'Intro', layer 'BG', frame 12: <reason>".
    const std::string& message() const { return message_; }

private:
    std::string clip_;
    std::string layer_;
    int64_t frame_;
    std::string message_;
};

// A frame the layer does not hold (no frames at all, or a block of a frame
// before its first).
class FrameOutOfRange : public std::out_of_range, public FrameError {
public:
    explicit FrameOutOfRange(const FrameError& where);
};

// A frame whose data did not decode.
class FrameNotDecoded : public std::bad_optional_access, public FrameError {
public:
    explicit FrameNotDecoded(const FrameError& where) : FrameError(where) {}
    const char* what() const noexcept override { return message().c_str(); }
};

}  // namespace kes

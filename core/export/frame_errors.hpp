// The error an export raises for a frame it cannot write out because the
// project is damaged there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kes {

// A frame that cannot be decoded or looked up: a layer without frames whose
// repeat mode asks for one, an SRAW block taken from before the layer's first
// frame, a frame whose data does not decode. Thrown with the original
// exception nested (std::throw_with_nested), whose type says what failed.
class FrameDecodeError : public std::runtime_error {
public:
    FrameDecodeError(std::string clip, std::string layer, int64_t frame, const std::string& reason);

    const std::string clip;   // the clip's name ("" when exporting a layer on its own)
    const std::string layer;  // the layer's name
    const int64_t frame;      // the timeline frame number
};

}  // namespace kes

#include "export/frame_errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace kes {

namespace {

std::string describe(const std::string& clip, const std::string& layer, int64_t frame, const std::string& reason) {
    if (clip.empty()) return fmt::format("layer '{}', frame {}: {}", layer, frame, reason);
    return fmt::format("clip '{}', layer '{}', frame {}: {}", clip, layer, frame, reason);
}

}  // namespace

FrameDecodeError::FrameDecodeError(std::string clip_name, std::string layer_name, int64_t frame_number,
                                   const std::string& reason)
    : std::runtime_error(describe(clip_name, layer_name, frame_number, reason)),
      clip(std::move(clip_name)),
      layer(std::move(layer_name)),
      frame(frame_number) {}

}  // namespace kes

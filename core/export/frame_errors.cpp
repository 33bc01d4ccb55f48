/*
 * Builds the message naming clip, layer and frame once, so that what() and message() can give the
 * same text.
 */
#include "export/frame_errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace kes {

FrameError::FrameError(std::string clip, std::string layer, int64_t frame, const std::string& reason)
    : clip_(std::move(clip)), layer_(std::move(layer)), frame_(frame) {
    // Reads the members, since the parameters were moved from above.
    message_ = clip_.empty() ? fmt::format("layer '{}', frame {}: {}", layer_, frame_, reason)
                             : fmt::format("clip '{}', layer '{}', frame {}: {}", clip_, layer_, frame_, reason);
}

FrameOutOfRange::FrameOutOfRange(const FrameError& where) : std::out_of_range(where.message()), FrameError(where) {}

}  // namespace kes

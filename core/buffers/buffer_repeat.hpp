// A frame that shows another buffer's frame of the same layer, unchanged.
#pragma once

#include <variant>

#include "buffers/buffer.hpp"

namespace kes {

class Buffer_DBOD;
class Buffer_SRAW;

// Non-owning pointer to the buffer a repeat shows (never another repeat).
using RepeatTarget = std::variant<Buffer_DBOD*, Buffer_SRAW*>;

class Buffer_SRAW_Repeat : public Buffer {
public:
    RepeatTarget reference{static_cast<Buffer_DBOD*>(nullptr)};
    bool sampled = false;

    explicit Buffer_SRAW_Repeat(RepeatTarget reference);
    // Made by a repeat pattern: marked as sampled (the flag's value is not read).
    Buffer_SRAW_Repeat(RepeatTarget reference, const bool& flag);

    // Decodes the target when it holds no frame.
    void ensure_decoded(DecodeContext& context);
    // The buffer this repeat shows (null when it has no target), and the
    // target's position among the layer's frames with pixels of their own.
    Buffer* target() const;
    uint64_t target_frame_index() const;
    // The cache this repeat shows: the target's, or its own (always absent).
    const FrameCache& get_ref_cache() const;
};

}  // namespace kes

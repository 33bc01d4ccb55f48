// The part of a layer its frames' decoding sees: which list entry shows
// each frame with pixels of its own (the frame table), and the buffer an
// entry holds. An SRAW frame's blocks refer to earlier frames by their
// place among these frames; the decoders reach them through this, below
// the list of buffer kinds (layer_frames.hpp), which they are part of.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"

namespace kes {

class FrameEntries {
public:
    virtual ~FrameEntries() = default;

    // Position k: the list position of the k-th frame with pixels of its
    // own.
    std::vector<uint64_t> frame_table;

    // How many entries the list holds.
    virtual uint64_t entry_count() const = 0;
    // The DBOD or SRAW buffer at list `position` (below entry_count());
    // null for a repeat and for an entry without a buffer.
    virtual Buffer* pixel_buffer_at(uint64_t position) const = 0;
};

}  // namespace kes

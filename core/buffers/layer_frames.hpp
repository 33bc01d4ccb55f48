// The buffer container of a layer: its list of buffers, and the file their
// data pieces lie in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "buffers/buffer_variant.hpp"
#include "buffers/frame_entries.hpp"
#include "container/file_source.hpp"

namespace kes {

// A layer's frames: one buffer per frame in frame order, and the positions in
// `buffers` of the frames with pixels of their own. SRAW frames reach these
// through their decoding context (as FrameEntries) to resolve blocks of
// earlier frames.
class LayerFrames : public FrameEntries {
public:
    BufferList buffers;
    // The file the layer's data pieces lie in (set by read_into_layer);
    // its pieces are loaded for decoding and dropped afterwards.
    FileView file;

    uint64_t entry_count() const override { return buffers.size(); }
    Buffer* pixel_buffer_at(uint64_t position) const override { return pixel_buffer(buffers[position]); }

    // The list position of the frame the repeat at `position` shows: the
    // frame table gives it from the target's position among the images.
    // None when the entry is not a repeat, has no target, or the table
    // does not lead to that target.
    std::optional<uint64_t> repeat_target_position(uint64_t position) const {
        const auto* repeat =
            usable(buffers[position]) ? std::get_if<Buffer_SRAW_Repeat>(buffers[position].get()) : nullptr;
        if (repeat == nullptr || repeat->target() == nullptr) return std::nullopt;
        const uint64_t image = repeat->target_frame_index();
        if (image >= frame_table.size()) return std::nullopt;
        const uint64_t q = frame_table[image];
        if (q >= buffers.size() || pixel_buffer(buffers[q]) != repeat->target()) return std::nullopt;
        return q;
    }
};

}  // namespace kes

// The buffer container of a layer: its list of buffers, and the file their
// data pieces lie in.
#pragma once

#include <cstdint>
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
};

}  // namespace kes

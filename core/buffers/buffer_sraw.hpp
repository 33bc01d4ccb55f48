// A frame stored as a grid of run-length blocks that may reuse blocks of the
// same frame or of earlier frames of the layer (SRAW chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/buffer.hpp"

namespace kes {

class LayerFrames;

class Buffer_SRAW : public Buffer {
public:
    uint64_t block_size = 0;
    std::weak_ptr<LayerFrames> layer;
    uint64_t frame_index = 0;

    Buffer_SRAW(const FrameSize& size, const SpanSource& source, const std::shared_ptr<LayerFrames>& layer,
                const uint64_t& frame_index);

    // Decodes the frame into `cache`. Blocks taken from earlier frames read
    // those frames' caches (waiting for them through the context), so the
    // layer's earlier frames are decoded first.
    void unroll_source_to_cache(DecodeContext& context);
    void unroll_source_to_cache();
    void ensure_decoded(DecodeContext& context);
    void ensure_decoded();
    // The frames-back counts (distinct, ascending) of the block records that
    // decoding would take from earlier frames: the records are parsed, no
    // pixels decoded. Empty for a frame that cannot be parsed.
    std::vector<uint64_t> frames_back_drawn(DecodeContext& context) const;
};

}  // namespace kes

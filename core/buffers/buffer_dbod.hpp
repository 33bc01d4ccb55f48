// A frame stored as one whole-frame run-length stream (DBOD chunk).
#pragma once

#include <memory>

#include "buffers/buffer.hpp"

namespace kes {

class LayerFrames;

class Buffer_DBOD : public Buffer {
public:
    std::weak_ptr<LayerFrames> layer;

    Buffer_DBOD(const FrameSize& size, const SpanSource& source, const std::shared_ptr<LayerFrames>& layer);

    // Decodes the frame into `cache`, whatever it held.
    void unroll_source_to_cache(DecodeContext& context);
    // Decodes only when nothing is cached.
    void ensure_decoded(DecodeContext& context);
};

}  // namespace kes

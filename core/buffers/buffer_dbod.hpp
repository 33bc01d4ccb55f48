// A frame stored as one whole-frame run-length stream (DBOD chunk).
#pragma once

#include <memory>

#include "buffers/buffer.hpp"
#include "model/file_info.hpp"

namespace kes {

class LayerFrames;

class Buffer_DBOD : public Buffer {
public:
    std::weak_ptr<LayerFrames> layer;

    Buffer_DBOD(const FileInfo& info, const SpanSource& source, const std::shared_ptr<LayerFrames>& layer);

    void unroll_source_to_cache() override;
    Bytes get_framebuffer() override;
    // Decodes only when nothing is cached; copies nothing.
    void ensure_decoded();
};

}  // namespace kes

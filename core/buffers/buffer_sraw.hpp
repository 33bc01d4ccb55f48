// A frame stored as a grid of run-length blocks that may reuse blocks of the
// same frame or of earlier frames of the layer (SRAW chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "buffers/buffer.hpp"
#include "model/file_info.hpp"

namespace kes {

class LayerFrames;

enum class SRAW_block_t : uint32_t { REFERENCE = 1, FAILED = 2 };

struct SRAW_block_s {
    SRAW_block_t type = SRAW_block_t::FAILED;
    uint64_t block_index = 0;
    uint64_t frames_back = 0;
    SRAW_block_s(SRAW_block_t type, uint64_t block_index, uint64_t frames_back)
        : type(type), block_index(block_index), frames_back(frames_back) {}
};

using SRAW_interim = std::variant<Bytes, SRAW_block_s>;

class Buffer_SRAW : public Buffer {
public:
    uint64_t block_size = 0;
    std::vector<SRAW_interim> interim_buffer;
    std::weak_ptr<LayerFrames> layer;
    uint64_t frame_index = 0;

    Buffer_SRAW(const FileInfo& info, const SpanSource& source, const std::shared_ptr<LayerFrames>& layer,
                const uint64_t& frame_index);

    void unroll_source_to_cache() override;
    Bytes get_framebuffer() override;
    void ensure_decoded();
    void clear_interim_buffer();
};

}  // namespace kes

// A frame stored as a grid of run-length blocks that may reuse blocks of the
// same frame or of earlier frames of the layer (SRAW chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/buffer.hpp"

namespace kes {

class FrameEntries;

class Buffer_SRAW : public Buffer {
public:
    uint64_t block_size = 0;
    uint64_t frame_index = 0;

    Buffer_SRAW(const FrameSize& size, const SpanSource& source, const uint64_t& frame_index);

    // Decodes the frame into `cache`. Blocks taken from earlier frames are
    // read from the frames the context reaches (waiting for them there), so
    // the layer's earlier frames are decoded first. Without a context's
    // layer, references to earlier frames draw nothing.
    void unroll_source_to_cache(DecodeContext& context);
    // Decodes only when nothing is cached.
    void ensure_decoded(DecodeContext& context);

    // The frame this buffer decodes to, leaving `cache` as it is: absent when
    // the source is not a list of pieces, the payload is too short or a
    // block failed. Sets `block_size` from the payload.
    FrameCache decode(DecodeContext& context);

    // The payload inflated into the context's inflater, within the bound a
    // frame of this size allows (valid until its next use).
    ByteSpan inflate_payload(DecodeContext& context) const;

private:
    // Tells the context that this frame, just decoded whole, is the last
    // one whose draws it holds.
    void remember_as_last(DecodeContext& context) const;
};

}  // namespace kes

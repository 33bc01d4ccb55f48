// A frame stored as one whole-frame run-length stream (DBOD chunk).
#pragma once

#include "buffers/buffer.hpp"

namespace kes {

class Buffer_DBOD : public Buffer {
public:
    // Its position among the layer's images (DBOD and SRAW alike): its
    // entry in the layer's frame table.
    uint64_t frame_index = 0;

    Buffer_DBOD(const FrameSize& size, const SpanSource& source, uint64_t frame_index = 0);

    // Decodes the frame into `cache`, whatever it held.
    void unroll_source_to_cache(DecodeContext& context);
    // The frame this buffer decodes to, leaving `cache` as it is: absent when
    // the source is not a list of pieces or the stream is cut short.
    FrameCache decode(DecodeContext& context) const;
    // Decodes only when nothing is cached.
    void ensure_decoded(DecodeContext& context);

private:
    std::optional<FrameCache> decode_in_windows(DecodeContext& context, const SpanList& pieces) const;
    FrameCache decode_whole(DecodeContext& context, const SpanList& pieces) const;
};

}  // namespace kes

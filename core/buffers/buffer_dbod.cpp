#include "buffers/buffer_dbod.hpp"
#include "container/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"

namespace kes {

Buffer_DBOD::Buffer_DBOD(const FileInfo& info, const SpanSource& src, const std::shared_ptr<LayerFrames>& owner)
    : layer(owner) {
    width = info.width;
    height = info.height;
    channels = 4;
    kind = 2;
    source = src;
}

void Buffer_DBOD::unroll_source_to_cache() {
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) {
        diag_print(DiagStream::Out, "Source incorrect\n");
        return;
    }
    // The DBOD payload: every data piece inflated, in order. An 8-byte
    // header the decoder has no use for, then one run-length stream that
    // holds the whole frame.
    //
    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 8 + 2 * frame bytes + 1 MiB
    // in all (each piece gets what the earlier ones left; a piece that
    // would pass that fails like any piece that cannot be inflated). The
    // decoded frame keeps at most width * height * 4 bytes: a stream that
    // decodes longer is cut to the frame, which is all any consumer reads;
    // a stream that decodes short stays short.
    const uint64_t limit = payload_inflate_limit(8, width, height);
    Bytes payload = inflate_pieces(*pieces, limit);
    cache = decode_rle_span(ByteSpan{payload.data(), payload.size()}, 8, frame_output_limit(width, height));
}

Bytes Buffer_DBOD::get_framebuffer() { return decoded_copy(); }

void Buffer_DBOD::ensure_decoded() {
    if (!cache) unroll_source_to_cache();
}

}  // namespace kes

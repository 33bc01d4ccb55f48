#include "buffers/buffer_dbod.hpp"

#include <fmt/format.h>

#include <cstdio>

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
        fmt::print(stdout, "Source incorrect\n");
        return;
    }
    // The DBOD payload: every data piece inflated, in order. An 8-byte
    // header the decoder has no use for, then one run-length stream that
    // holds the whole frame.
    Bytes payload;
    for (const ByteSpan& piece : *pieces) {
        Bytes part = decompress_span_zlib(piece);
        if (payload.empty())
            payload = std::move(part);
        else
            payload.insert(payload.end(), part.begin(), part.end());
    }
    cache = decode_rle_span(ByteSpan{payload.data(), payload.size()}, 8);
}

Bytes Buffer_DBOD::get_framebuffer() { return decoded_copy(); }

void Buffer_DBOD::ensure_decoded() {
    if (!cache) unroll_source_to_cache();
}

}  // namespace kes

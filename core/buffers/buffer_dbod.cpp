#include "buffers/buffer_dbod.hpp"

#include <algorithm>

#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

// The DBOD payload: an 8-byte header the decoder has no use for, then one
// run-length stream that holds the whole frame.
constexpr uint64_t kHeaderSize = kDbodHeaderSize;

}  // namespace

Buffer_DBOD::Buffer_DBOD(const FrameSize& frame_size, const SpanSource& src, uint64_t index) : frame_index(index) {
    size = frame_size;
    source = src;
}

void Buffer_DBOD::unroll_source_to_cache(DecodeContext& context) {
    if (!std::holds_alternative<SpanList>(source)) {
        diag_print(DiagStream::Out, "Source incorrect\n");
        return;
    }
    cache = decode(context);
}

FrameCache Buffer_DBOD::decode(DecodeContext& context) const {
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) return std::nullopt;
    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 8 + 2 * frame bytes + 1 MiB
    // in all (each piece gets what the earlier ones left; a piece that
    // would pass that fails like any piece that cannot be inflated). The
    // decoded frame keeps at most width * height * 4 bytes: a stream that
    // decodes longer is cut to the frame, which is all any consumer reads;
    // a stream that decodes short stays short.
    const uint64_t frame_bytes = size.bytes();
    const ByteSpan payload = context.inflater.inflate(
        *pieces, dbod_payload_limit(size), kHeaderSize + frame_bytes + frame_bytes / 64);
    if (payload.len <= kHeaderSize) return Bytes{};  // nothing after the header: an empty frame
    // One pass writes the frame straight into its array; the array is not
    // zero-filled first.
    Bytes frame = context.take_frame();
    frame.resize(size_t(std::min<uint64_t>(frame_bytes, run_length_output_bound(payload.len - kHeaderSize))));
    uint64_t written = 0;
    if (!decode_rle_into(payload.ptr, payload.len, kHeaderSize, frame.data(), frame.size(), written))
        return std::nullopt;
    frame.resize(size_t(written));
    return frame;
}

void Buffer_DBOD::ensure_decoded(DecodeContext& context) {
    if (!cache) unroll_source_to_cache(context);
}

}  // namespace kes

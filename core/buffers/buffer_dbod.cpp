#include "buffers/buffer_dbod.hpp"

#include <algorithm>

#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"
#include "container/memory_budget.hpp"

#include <fmt/format.h>
#include <optional>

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
    uint64_t stored = 0;
    for (const ByteSpan& piece : *pieces) stored = saturating_add(stored, piece.len);
    if (dbod_inflates_in_windows(stored, size)) {
        // Whoever decodes this frame counted a window. Inflating the payload
        // whole holds more, but is about twice as fast (one pass of
        // libdeflate rather than zlib a window at a time): done whenever the
        // budget has room for it now, without asking any cache for memory.
        // Both ways give the same frame and the same messages.
        const uint64_t whole_bytes =
            inflate_memory_bound(stored, dbod_payload_limit(size), dbod_payload_expected(size));
        const uint64_t extra = whole_bytes > kWindowedInflateBytes ? whole_bytes - kWindowedInflateBytes : 0;
        MemoryReservation whole;
        if (!whole.try_keep(extra)) {
            if (std::optional<FrameCache> frame = decode_in_windows(context, *pieces)) return std::move(*frame);
            // Something out of the ordinary: the payload is inflated whole
            // after all.
            whole.grow(extra, fmt::format("inflating the data of a frame of {} x {} pixels whole", size.width(),
                                          size.height()));
        }
        FrameCache frame = decode_whole(context, *pieces);
        // A payload about the frame's size or more is let go; a smaller one
        // (a drawing's runs) is kept for the next frame, as a painted
        // frame's would cost the next thread page faults to make again.
        if (saturating_mul(stored, 4) >= size.bytes()) context.inflater.release();
        return frame;
    }
    return decode_whole(context, *pieces);
}

// The payload inflated a window at a time, each window's whole runs
// decoded into the frame and the rest carried to the next: the frame and
// the messages of decode_whole, holding a window instead of the payload.
// Absent when the inflater gives up, having printed nothing.
std::optional<FrameCache> Buffer_DBOD::decode_in_windows(DecodeContext& context, const SpanList& pieces) const {
    const uint64_t frame_bytes = size.bytes();
    Bytes frame = context.take_frame();
    frame.resize(size_t(frame_bytes));
    uint64_t seen = 0;     // payload bytes taken so far
    uint64_t written = 0;  // frame bytes written, at most the frame
    bool ok = true;
    const bool inflated = context.inflater.inflate_in_windows(
        pieces, dbod_payload_limit(size), [&](const uint8_t* data, uint64_t len, bool last) -> uint64_t {
            const uint64_t start = seen < kHeaderSize ? std::min(len, kHeaderSize - seen) : 0;
            const uint64_t end = last ? len : whole_runs_end(data, len, start);
            // Nothing after the header: an empty frame, never a stream.
            if (last && seen + len <= kHeaderSize) {
                seen += len;
                return len;
            }
            uint64_t got = 0;
            if (end > start && ok)
                ok = decode_rle_into(data, end, start, frame.data() + written, frame_bytes - written, got, seen);
            written += got;
            seen += end;
            return end;
        });
    if (!inflated) {
        context.next_frame = std::move(frame);
        return std::nullopt;
    }
    if (seen <= kHeaderSize) {
        context.next_frame = std::move(frame);
        return std::optional<FrameCache>(std::in_place, Bytes{});
    }
    if (!ok) return std::optional<FrameCache>(std::in_place, std::nullopt);
    frame.resize(size_t(written));
    return std::optional<FrameCache>(std::in_place, std::move(frame));
}

FrameCache Buffer_DBOD::decode_whole(DecodeContext& context, const SpanList& pieces) const {
    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 8 + 2 * frame bytes + 1 MiB
    // in all (each piece gets what the earlier ones left; a piece that
    // would pass that fails like any piece that cannot be inflated). The
    // decoded frame keeps at most width * height * 4 bytes: a stream that
    // decodes longer is cut to the frame, which is all any consumer reads;
    // a stream that decodes short stays short.
    const uint64_t frame_bytes = size.bytes();
    const ByteSpan payload = context.inflater.inflate(pieces, dbod_payload_limit(size), dbod_payload_expected(size));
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

// The two stream decoders used by the frame buffers: zlib inflate of data
// pieces, and the run-length code of 4-byte pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "buffers/buffer.hpp"
#include "container/byte_span.hpp"

struct libdeflate_decompressor;

namespace kes {

// Inflates one or more zlib streams stored back to back in `span`. On a
// failure prints the zlib code to standard error and returns an empty array.
// Never produces (or allocates room for) more than `max_bytes` bytes: output
// that would pass the limit stops the inflater, prints "Decompression error:
// output exceeds <max_bytes> bytes" to standard error and gives an empty
// array, like any other inflate failure.
std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span, uint64_t max_bytes);

// The first `max_bytes` inflated bytes of `span` (fewer when the streams end
// or fail sooner), printing nothing. Used to look at a payload header before
// deciding how much of the payload may be inflated.
std::vector<uint8_t> peek_span_zlib(const ByteSpan& span, uint64_t max_bytes);

// Reusable memory for inflating the data pieces of one frame after another
// on one thread. The payload lives in a buffer that only grows (never
// zero-filled: the inflater writes every byte that is read back), so after
// the first frames no further allocation is made.
class PayloadInflater {
public:
    PayloadInflater();
    ~PayloadInflater();
    PayloadInflater(const PayloadInflater&) = delete;
    PayloadInflater& operator=(const PayloadInflater&) = delete;

    // Inflates every data piece of `pieces` in order and joins the outputs
    // into one payload of at most `max_bytes` bytes: each piece may produce
    // what the earlier ones left; a piece that would pass that fails like any
    // piece that cannot be inflated and adds nothing. `expected` is a guess
    // at the payload size, used for the first allocation. The result views
    // this object's memory and is valid until the next call.
    ByteSpan inflate(const SpanList& pieces, uint64_t max_bytes, uint64_t expected);

    // What inflate_in_windows() hands its output to: `take(data, len, last)`
    // gets the payload's next bytes, behind what it left of the earlier
    // ones, and returns how many of them it used (all when `last`, the
    // payload's end); what it leaves must fit a window well (at most a few
    // kilobytes).
    using WindowTaker = std::function<uint64_t(const uint8_t* data, uint64_t len, bool last)>;
    // The payload inflate() makes of `pieces`, made a window of
    // kInflateWindow bytes at a time (zlib's streaming inflater) and handed
    // to `take` in order, so that it is never held whole. Prints nothing.
    // Returns false as soon as any stream fails, or the payload would pass
    // `max_bytes`, or `take` leaves too much: the caller then inflates the
    // payload whole, to learn what inflate() makes of it. Frees the buffer
    // inflate() keeps, which this does not need.
    bool inflate_in_windows(const SpanList& pieces, uint64_t max_bytes, const WindowTaker& take);
    // Frees every buffer this object keeps.
    void release() noexcept;

private:
    // Grows the buffer to at least `want` bytes, keeping the first `keep`.
    void grow(uint64_t want, uint64_t keep);
    // One piece through zlib, appended at `used`; false when it failed.
    bool inflate_piece_zlib(const ByteSpan& piece, uint64_t& used, uint64_t max_bytes);

    libdeflate_decompressor* decompressor_ = nullptr;
    std::unique_ptr<uint8_t[]> data_;
    uint64_t capacity_ = 0;
    std::unique_ptr<uint8_t[]> window_;  // kInflateWindow bytes, made by the first inflate_in_windows()
};

// Run-length code over 4-byte pixels from `start`: control byte c < 0x80 is a
// literal run of c + 1 pixels, c >= 0x80 repeats one pixel 257 - c times.
// Stored B G R A becomes R G B A. A lone last byte is ignored.
//
// Decodes into out[0, capacity) and goes on checking the stream past what
// fits: a run that does not fit in the span anywhere fails the decoding,
// prints "Error reading stream at offset: <n>" to standard error and returns
// false (what was written to `out` is then meaningless). On success
// `written` is min(decoded length, capacity); a capacity inside a pixel
// keeps that pixel's first bytes. `stream_offset` is added to the offset
// the message names: where data[0] lies in the payload, for a stream
// decoded in parts.
bool decode_rle_into(const uint8_t* data, uint64_t len, uint64_t start, uint8_t* out, uint64_t capacity,
                     uint64_t& written, uint64_t stream_offset = 0);

// Where the last run that lies whole in data[start, len) ends (`start` when
// none does): a stream decoded in parts is cut there, and the rest handed
// over with the next part.
uint64_t whole_runs_end(const uint8_t* data, uint64_t len, uint64_t start);

// Walks the stream from its first byte as decode_rle_into does, writing
// nothing: false exactly where decode_rle_into fails (printing nothing),
// otherwise `decoded` is the stream's whole decoded length.
bool measure_rle(const uint8_t* data, uint64_t len, uint64_t& decoded);

// The decoded stream as a new array (absent on a truncated run), holding only
// the first min(decoded length, `max_out`) bytes.
std::optional<Bytes> decode_rle_span(const ByteSpan& span, uint64_t start, uint64_t max_out = UINT64_MAX);

}  // namespace kes

// The two stream decoders used by the frame buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "container/byte_span.hpp"

namespace kes {

// Inflates one or more zlib streams stored back to back in `span`. On a
// failure prints the zlib code to standard error and returns an empty array.
std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span);

// As above, but never produces (or allocates room for) more than `max_bytes`
// bytes: output that would pass the limit stops the inflater, prints
// "Decompression error: output exceeds <max_bytes> bytes" to standard error
// and gives an empty array, like any other inflate failure.
std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span, uint64_t max_bytes);

// The first `max_bytes` inflated bytes of `span` (fewer when the streams end
// or fail sooner), printing nothing. Used to look at a payload header before
// deciding how much of the payload may be inflated.
std::vector<uint8_t> peek_span_zlib(const ByteSpan& span, uint64_t max_bytes);

// Inflates every data piece of `pieces` in order and joins the outputs into
// one payload of at most `max_bytes` bytes: each piece may produce what the
// earlier ones left; a piece that would pass that fails like any piece that
// cannot be inflated and adds nothing.
std::vector<uint8_t> inflate_pieces(const SpanList& pieces, uint64_t max_bytes);

// Run-length code over 4-byte pixels from `start`: control byte c < 0x80 is a
// literal run of c + 1 pixels, c >= 0x80 repeats one pixel 257 - c times.
// Stored B G R A becomes R G B A. Absent on a truncated run (with a message
// on standard error).
std::optional<std::vector<uint8_t>> decode_rle_span(const ByteSpan& span, uint64_t start);

// As above, but the result holds only the first min(decoded length,
// `max_out`) bytes. The whole stream is still checked: a bad run anywhere,
// even past the bytes kept, fails the decoding with the same message.
std::optional<std::vector<uint8_t>> decode_rle_span(const ByteSpan& span, uint64_t start, uint64_t max_out);

}  // namespace kes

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

// Run-length code over 4-byte pixels from `start`: control byte c < 0x80 is a
// literal run of c + 1 pixels, c >= 0x80 repeats one pixel 257 - c times.
// Stored B G R A becomes R G B A. Absent on a truncated run (with a message
// on standard error).
std::optional<std::vector<uint8_t>> decode_rle_span(const ByteSpan& span, uint64_t start);

}  // namespace kes

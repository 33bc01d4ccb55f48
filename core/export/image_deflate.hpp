// A deflate compressor for the rows of a drawing: RGBA pixels, most of them
// in long runs (transparent canvas, flat fills) and the rest in strokes.
//
// General-purpose compressors hash every byte of the input, inside runs too,
// which makes a frame that is three quarters empty canvas cost about as much
// as a full one. This one looks first at the pixel to the left and the pixel
// above, which are where runs repeat from, takes a run as long matches
// without hashing what they cover, and searches a hash chain only where
// neither candidate gives a long match.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kes {

// Compresses `size` bytes of image rows (each `row_bytes` long, its filter
// byte first) into a zlib stream at `out`. Returns the stream's length, or 0
// when it does not fit in `capacity` bytes (data that does not compress; the
// caller then uses another compressor).
size_t deflate_image_rows(const uint8_t* data, size_t size, size_t row_bytes, uint8_t* out, size_t capacity);

}  // namespace kes

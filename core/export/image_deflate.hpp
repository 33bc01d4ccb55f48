// A deflate compressor for the rows of RGBA images: drawings, most of their
// pixels in long runs (transparent canvas, flat fills) and the rest in
// strokes; and paintings, filtered, whose rows are small residuals of grain
// and soft colour.
//
// General-purpose compressors hash every byte of the input, inside runs too,
// which makes a frame that is three quarters empty canvas cost about as much
// as a full one. For drawings this one looks first at the pixel to the left
// and the pixel above, which are where runs repeat from, takes a run as long
// matches without hashing what they cover, and searches a hash chain only
// where neither candidate gives a long match. For paintings it looks for
// repeats of whole pixels only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kes {

// Hands the compressor its input in order: each call writes the next `n`
// bytes at `out`. The compressor holds only a window of the input (the
// 32 KiB matches reach back, and some way ahead), so image rows can be made
// as they are compressed and need not all exist at once.
class RowSource {
public:
    virtual void read(uint8_t* out, size_t n) = 0;

protected:
    ~RowSource() = default;
};

// Where the compressor looks for matches (image_deflate.cpp has the details).
enum class RowMatches {
    // Unfiltered drawings: runs from the pixel to the left and the row
    // above, other repeats through hash chains.
    Runs,
    // Filtered rows of paintings: repeats of whole pixels, two at least.
    Pixels,
};

// Compresses `size` bytes of image rows (each `row_bytes` long, its filter
// byte first), read from `source`, into a zlib stream at `out`. Returns the
// stream's length, or 0 when it does not fit in `capacity` bytes (data that
// does not compress; the caller then uses another compressor).
size_t deflate_image_rows(RowSource& source, size_t size, size_t row_bytes, uint8_t* out, size_t capacity,
                          RowMatches matches = RowMatches::Runs);
// The same, for rows that lie in memory at `data`.
size_t deflate_image_rows(const uint8_t* data, size_t size, size_t row_bytes, uint8_t* out, size_t capacity,
                          RowMatches matches = RowMatches::Runs);

}  // namespace kes

// Forward scanners over the project file.
//
// A project file has no table of contents: header blocks start with the
// marker 5A AF AA AB (payload length at +8, payload at +16), chunks start with
// a 4-character tag and a big-endian length. Every scanner looks at or after
// the cursor, returns what it found and leaves the cursor just after what it
// consumed (or where a failed search stopped). The cursor never moves back
// and no scanner reads outside the view.
#pragma once

#include <cstdint>
#include <optional>

#include "container/byte_span.hpp"

namespace kes {

// How a search for a header block or the thumbnail pixel block ended.
enum class BlockEnd : unsigned char {
    whole,       // found, with its declared payload inside the view
    cut_short,   // found, but the view ends after some, not all, of its payload
    file_ended,  // the view ends before the block, inside its marker or length,
                 // or before the first byte of a payload that is not empty
    not_found,   // every position the search may test was tested
};

// What a block search found. `at` is the marker's position when the block
// was found (whole, cut_short), else where the search stopped (the end of
// the view for file_ended). `payload` is the part of the payload inside the
// view; when the block was not found it is empty, with its pointer at the
// clamped position where the search stopped.
struct BlockRecord {
    BlockEnd end = BlockEnd::file_ended;
    uint64_t at = 0;
    uint32_t declared = 0;  // the block's length field, when it was read
    ByteSpan payload;

    bool found() const { return end == BlockEnd::whole || end == BlockEnd::cut_short; }
};

BlockRecord seek_header(const FileView& map, uint64_t& cursor, uint64_t n, uint64_t count);
BlockRecord seek_3byteimbuffer(const FileView& map, uint64_t& cursor, uint64_t n);
ByteSpan seek_3bytimbuffer_XS24(const FileView& map, uint64_t& cursor);

// A layer header is the chunks LNAM, LNAW and LRHD, one directly after the
// other. `header` spans all three (to the end of the view when LRHD is cut
// short), or has a null pointer when there is none; `file_ended` then says
// whether the view ended first (no LNAM left, a chunk running past the end)
// or the chunk at `stop` is not the one that belongs there.
struct LayerHeaderRecord {
    ByteSpan header;
    bool file_ended = false;
    uint64_t stop = 0;

    bool found() const { return header.ptr != nullptr; }
};

LayerHeaderRecord seek_layer_header(const FileView& map, uint64_t& cursor);
ByteSpan seek_ZCHK_SRAW(const FileView& map, uint64_t& cursor);
SpanList seek_ZCHK_SRAW_VEC(const FileView& map, uint64_t& cursor);
SpanList seek_ZCHK_DBOD(const FileView& map, uint64_t& cursor);

// The chunks the end-of-layer walk passes: LEXT and UDAT close a layer,
// STCK, XSRC and FCFG a clip.
enum class WalkChunk : unsigned char { LEXT, UDAT, STCK, XSRC, FCFG };

// The chunk's 4-character tag.
const char* walk_chunk_tag(WalkChunk chunk);

// Where the end-of-layer walk leads: another layer of this clip follows,
// the clip is complete and another clip follows, or the clip and the file
// are complete. A file that ends before one of the walk's chunks, or inside
// one, also completes the file; `cut` then names the first such chunk.
enum class WalkNext : unsigned char { layer, clip, file_end };

struct WalkRecord {
    WalkNext next = WalkNext::file_end;
    std::optional<WalkChunk> cut;
};

WalkRecord seek_LEXT_UDAT_STCK_FCFG(const FileView& map, uint64_t& cursor);

}  // namespace kes

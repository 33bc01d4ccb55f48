// Forward scanners over the mapped project file.
//
// A project file has no table of contents: header blocks start with the
// marker 5A AF AA AB (payload length at +8, payload at +16), chunks start with
// a 4-character tag and a big-endian length. Every scanner looks at or after
// the cursor, returns what it found and leaves the cursor just after what it
// consumed (or where a failed search stopped). The cursor never moves back
// and no scanner reads outside the view.
#pragma once

#include <cstdint>

#include "container/byte_span.hpp"

namespace kes {

ByteSpan seek_header(const MapView& map, uint64_t& cursor, uint64_t n, uint64_t count);
ByteSpan seek_3byteimbuffer(const MapView& map, uint64_t& cursor, uint64_t n);
ByteSpan seek_3bytimbuffer_XS24(const MapView& map, uint64_t& cursor);
ByteSpan seek_layer_header(const MapView& map, uint64_t& cursor);
ByteSpan seek_ZCHK_SRAW(const MapView& map, uint64_t& cursor);
SpanList seek_ZCHK_SRAW_VEC(const MapView& map, uint64_t& cursor);
SpanList seek_ZCHK_DBOD(const MapView& map, uint64_t& cursor);

// End-of-layer walk: 0 = another layer of this clip follows, 1 = the clip is
// complete and another clip follows, 2 = the clip and the file are complete.
// A file that ends before one of the walk's chunks, or inside one, also
// gives 2; `cut_at`, when given, then receives that chunk's tag ("LEXT",
// "UDAT", "STCK", "XSRC" or "FCFG"), and nullptr when the walk was whole.
int32_t seek_LEXT_UDAT_STCK_FCFG(const MapView& map, uint64_t& cursor, const char** cut_at = nullptr);

}  // namespace kes

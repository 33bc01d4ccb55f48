#include "container/scanners.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/bytes.hpp"
#include "container/file_source.hpp"

// All positions are byte offsets into the view. Every byte tested is loaded
// first (tag_at, read_be32_at, find_tag); the spans of header blocks come
// back loaded, as their callers read them at once, while layer headers,
// image data pieces (a repeat chunk's payload among them) and the thumbnail
// pixels are read only by whoever reads them. A position p with p >= size is
// "at the end". Lengths read from the file are 32-bit, so the arithmetic is
// done in 64 bits and always against what is left of the view (size - start),
// never as start + length before the bounds are known.

namespace kes {

namespace {

// First 4 bytes of every header block.
constexpr char kBlockMarker[] = "\x5A\xAF\xAA\xAB";

ByteSpan span_at(const FileView& map, uint64_t pos, uint64_t len) { return ByteSpan{map.data + pos, len}; }

ByteSpan empty_at_end(const FileView& map) { return ByteSpan{map.data + map.size, 0}; }

// A block search that reached the end of the view.
BlockRecord not_found_at_end(const FileView& map) {
    BlockRecord b;
    b.end = BlockEnd::file_ended;
    b.at = map.size;
    b.payload = empty_at_end(map);
    return b;
}

// Bytes available from `pos` to the end of the view (0 when at or past it).
uint64_t remaining(const FileView& map, uint64_t pos) { return pos < map.size ? map.size - pos : 0; }

// A payload of declared length `len` starting at `start`: the part of it that
// lies inside the view. `end` receives the offset just after that part, which
// is the end of the view when the declared length runs past it.
ByteSpan clamped_payload(const FileView& map, uint64_t start, uint64_t len, uint64_t& end) {
    if (start > map.size) start = map.size;
    uint64_t avail = map.size - start;
    if (len > avail) len = avail;
    end = start + len;
    return span_at(map, start, len);
}

// First position >= from where all four bytes of `tag` lie inside the view and
// match, or map.size when there is none. Same result as testing every
// position in turn; memchr finds the candidates for the first byte. A file
// is searched through a buffer of copies, a small stretch first (the tag is
// mostly close, and the first stretch comes from the window of the looks
// at the chunks before it), then stretches twice as long up to kMaxStretch.
constexpr uint64_t kFirstStretch = FileSource::kPeekMax - 3;
constexpr uint64_t kMaxStretch = uint64_t(256) << 10;

uint64_t find_tag(const FileView& map, uint64_t from, const char* tag) {
    if (from >= map.size || map.size - from < 4) return map.size;
    const uint64_t last = map.size - 4;  // last position a tag fits at
    const uint8_t first = static_cast<uint8_t>(tag[0]);
    std::vector<uint8_t> copy;
    uint64_t stretch = map.source != nullptr ? kFirstStretch : map.size;
    uint64_t p = from;
    while (p <= last) {
        // Positions p .. p + n - 1 are tested; the 3 bytes after them come along.
        const uint64_t n = std::min(stretch, last - p + 1);
        const uint8_t* base = map.data + p;
        if (map.source != nullptr) {
            copy.resize(size_t(n + 3));
            if (n + 3 <= FileSource::kPeekMax) map.source->peek(p, n + 3, copy.data());
            else map.source->copy(p, n + 3, copy.data());
            base = copy.data();
        }
        const uint8_t* at = base;
        const uint8_t* end = base + n;
        while (at < end) {
            const void* hit = std::memchr(at, first, static_cast<size_t>(end - at));
            if (hit == nullptr) break;
            const uint8_t* h = static_cast<const uint8_t*>(hit);
            if (std::memcmp(h + 1, tag + 1, 3) == 0) return p + static_cast<uint64_t>(h - base);
            at = h + 1;
        }
        p += n;
        stretch = std::min(stretch * 2, kMaxStretch);
    }
    return map.size;
}

// Skips the chunk whose tag begins at `pos`: the cursor goes to the end of its
// payload, or to the end of the view when the chunk is cut short.
void skip_chunk(const FileView& map, uint64_t pos, uint64_t& cursor) {
    uint32_t len = 0;
    if (!read_be32_at(map, pos + 4, len)) {
        cursor = map.size;
        return;
    }
    clamped_payload(map, pos + 8, len, cursor);
}

// Whether the chunk whose tag begins at `pos` ends inside the view.
bool chunk_is_whole(const FileView& map, uint64_t pos) {
    uint32_t len = 0;
    return read_be32_at(map, pos + 4, len) && len <= remaining(map, pos + 8);
}

// Search shared by seek_header and seek_3byteimbuffer: passes over n block
// markers and stops on the next one. At most `count` positions are tested
// before a marker is taken; a passed marker counts as one tested position and
// the search resumes 5 bytes after its first byte. On success returns true
// with `found` at the marker. On failure returns false with the cursor
// where the search stopped and `failed` telling why.
bool find_marker(const FileView& map, uint64_t& cursor, uint64_t n, uint64_t count, uint64_t& found,
                 BlockRecord& failed) {
    if (cursor >= map.size) {
        failed = not_found_at_end(map);
        return false;
    }
    uint64_t p = cursor;
    uint64_t tested = 0;
    for (;;) {
        if (tag_at(map, p, kBlockMarker)) {
            if (n == 0) {
                found = p;
                return true;
            }
            --n;
            p += 5;  // cannot overflow: the marker lies inside the view
            ++tested;
        } else if (tested >= count) {
            cursor = p;
            failed.end = BlockEnd::not_found;
            failed.at = p;
            failed.payload = span_at(map, p, 0);
            return false;
        } else {
            ++p;
            ++tested;
        }
        if (p >= map.size) {
            cursor = map.size;
            failed = not_found_at_end(map);
            return false;
        }
        cursor = p;
    }
}

// Block found at `marker` with its payload at `marker + offset` and its
// declared length at `marker + 8`. A payload that starts past the end of the
// view, or a non-empty one of which the view holds no byte, counts as a
// file ending before the block: nothing of it is there to read.
BlockRecord take_block(const FileView& map, uint64_t& cursor, uint64_t marker, uint64_t offset) {
    uint32_t len = 0;
    if (!read_be32_at(map, marker + 8, len)) {
        cursor = map.size;
        return not_found_at_end(map);
    }
    BlockRecord b;
    b.at = marker;
    b.declared = len;
    b.payload = clamped_payload(map, marker + offset, len, cursor);
    if (marker + offset > map.size || (b.payload.len == 0 && len > 0)) {
        b.end = BlockEnd::file_ended;
        b.at = map.size;
    } else {
        b.end = b.payload.len < len ? BlockEnd::cut_short : BlockEnd::whole;
    }
    return b;
}

// The block with its payload loaded, for a caller that reads it at once.
BlockRecord loaded(const FileView& map, const BlockRecord& block) {
    const ByteSpan& span = block.payload;
    if (span.ptr != nullptr) load_bytes(map, uint64_t(span.ptr - map.data), span.len);
    return block;
}

// The image chunk readers expect "ZCHK" at the cursor, the kind tag at +8 and
// "czmp" at +16; they do not search. On a mismatch the cursor goes to the
// position that failed, but at least one byte past where it was, so that a
// caller looping over chunks always moves on. Reaching the end of the view
// after either 8-byte step ends the chunk quietly. Returns true with `z` at
// "czmp".
bool expect_chunk_start(const FileView& map, uint64_t& cursor, const char* kind, uint64_t& z) {
    if (cursor >= map.size) return false;
    const uint64_t start = cursor;
    const char* expected[3] = {"ZCHK", kind, "czmp"};
    uint64_t pos = start;
    for (int k = 0; k < 3; ++k) {
        if (!tag_at(map, pos, expected[k])) {
            uint64_t next = pos > start ? pos : start + 1;
            cursor = next < map.size ? next : map.size;
            return false;
        }
        if (k < 2) {
            pos += 8;  // pos + 4 <= size, so no overflow
            if (pos >= map.size) {
                cursor = map.size;
                return false;
            }
            cursor = pos;
        }
    }
    z = pos;
    return true;
}

// Reads the first data piece of the image chunk whose "czmp" is at `z`.
bool first_piece(const FileView& map, uint64_t& cursor, uint64_t z, ByteSpan& piece) {
    uint32_t len = 0;
    if (!read_be32_at(map, z + 20, len)) {
        cursor = map.size;
        return false;
    }
    piece = clamped_payload(map, z + 24, len, cursor);
    return true;
}

bool piece_end_tag_at(const FileView& map, uint64_t q) {
    return tag_at(map, q, "ZCHK") || tag_at(map, q, "LEXT");
}

// The layer header at or after the cursor (see LayerHeaderRecord); the
// cursor ends after it, or where it failed.
ByteSpan find_layer_header(const FileView& map, uint64_t& cursor) {
    if (cursor >= map.size) return ByteSpan{};
    const uint64_t a = find_tag(map, cursor, "LNAM");
    cursor = a;
    if (a >= map.size) return ByteSpan{};

    // LNAM, then LNAW directly after it.
    uint32_t len = 0;
    if (!read_be32_at(map, a + 4, len) || len > remaining(map, a + 8)) {
        cursor = map.size;
        return ByteSpan{};
    }
    const uint64_t b = a + 8 + len;
    cursor = b;
    if (!tag_at(map, b, "LNAW")) return ByteSpan{};

    // LNAW, then LRHD directly after it.
    if (!read_be32_at(map, b + 4, len) || len > remaining(map, b + 8)) {
        cursor = map.size;
        return ByteSpan{};
    }
    const uint64_t c = b + 8 + len;
    cursor = c;
    if (!tag_at(map, c, "LRHD")) return ByteSpan{};

    // LRHD payload. When it is cut short the span runs to the end of the
    // view; the layer header decoder then sees it is too short.
    if (!read_be32_at(map, c + 4, len) || len > remaining(map, c + 8)) {
        cursor = map.size;
        return span_at(map, a, map.size - a);
    }
    const uint64_t d = c + 8 + len;
    cursor = d;
    return span_at(map, a, d - a);
}

SpanList seek_pieces(const FileView& map, uint64_t& cursor, const char* kind) {
    SpanList pieces;
    uint64_t z = 0;
    if (!expect_chunk_start(map, cursor, kind, z)) return pieces;
    ByteSpan piece;
    if (!first_piece(map, cursor, z, piece)) return pieces;
    pieces.push_back(piece);
    // Continuation pieces: 8 bytes, a length, the data. The list ends at the
    // end of the view or where the next image chunk or "LEXT" begins at q or
    // one byte later; in the second case the cursor stays on the stray byte.
    uint64_t q = cursor;
    for (;;) {
        if (q >= map.size) return pieces;
        if (piece_end_tag_at(map, q) || piece_end_tag_at(map, q + 1)) return pieces;
        uint32_t len = 0;
        if (!read_be32_at(map, q + 8, len)) {
            cursor = map.size;
            return pieces;
        }
        pieces.push_back(clamped_payload(map, q + 12, len, cursor));
        q = cursor;
    }
}

}  // namespace

BlockRecord seek_header(const FileView& map, uint64_t& cursor, uint64_t n, uint64_t count) {
    uint64_t found = 0;
    BlockRecord failed;
    if (!find_marker(map, cursor, n, count, found, failed)) return failed;
    return loaded(map, take_block(map, cursor, found, 16));
}

BlockRecord seek_3byteimbuffer(const FileView& map, uint64_t& cursor, uint64_t n) {
    uint64_t found = 0;
    BlockRecord failed;
    if (!find_marker(map, cursor, n, 100, found, failed)) return failed;
    return take_block(map, cursor, found, 12);
}

ByteSpan seek_3bytimbuffer_XS24(const FileView& map, uint64_t& cursor) {
    const uint64_t s = cursor;
    for (uint64_t k = 0; k < 100; ++k) {
        const uint64_t p = s + k;
        if (p >= map.size) {
            if (cursor < map.size) cursor = map.size;
            return ByteSpan{};
        }
        if (tag_at(map, p, "XS24")) {
            uint32_t len = 0;
            if (!read_be32_at(map, p + 4, len)) {
                cursor = map.size;
                return ByteSpan{};
            }
            // The span leaves out the last 4 bytes of the payload; a payload
            // shorter than that gives an empty span at its start.
            ByteSpan payload = clamped_payload(map, p + 8, len, cursor);
            const uint64_t inner = len >= 4 ? uint64_t(len) - 4 : 0;
            if (payload.len > inner) payload.len = inner;
            return payload;
        }
        cursor = p + 1;
    }
    return ByteSpan{};
}

LayerHeaderRecord seek_layer_header(const FileView& map, uint64_t& cursor) {
    LayerHeaderRecord r;
    r.header = find_layer_header(map, cursor);
    r.stop = cursor;
    r.file_ended = !r.found() && cursor >= map.size;
    return r;
}

ByteSpan seek_ZCHK_SRAW(const FileView& map, uint64_t& cursor) {
    uint64_t z = 0;
    if (!expect_chunk_start(map, cursor, "SRAW", z)) return ByteSpan{};
    ByteSpan piece;
    if (!first_piece(map, cursor, z, piece)) return ByteSpan{};
    return piece;
}

SpanList seek_ZCHK_SRAW_VEC(const FileView& map, uint64_t& cursor) { return seek_pieces(map, cursor, "SRAW"); }

SpanList seek_ZCHK_DBOD(const FileView& map, uint64_t& cursor) { return seek_pieces(map, cursor, "DBOD"); }

const char* walk_chunk_tag(WalkChunk chunk) {
    switch (chunk) {
        case WalkChunk::LEXT: return "LEXT";
        case WalkChunk::UDAT: return "UDAT";
        case WalkChunk::STCK: return "STCK";
        case WalkChunk::XSRC: return "XSRC";
        case WalkChunk::FCFG: return "FCFG";
    }
    return "";
}

WalkRecord seek_LEXT_UDAT_STCK_FCFG(const FileView& map, uint64_t& cursor) {
    std::optional<WalkChunk> cut;
    auto mark_cut = [&](WalkChunk chunk) {
        if (!cut) cut = chunk;
    };
    // Each step finds its tag at or after the cursor and skips its chunk. A
    // file that ends before any of them, or inside one, counts as complete.
    auto find_and_skip = [&](WalkChunk chunk) {
        const uint64_t at = find_tag(map, cursor, walk_chunk_tag(chunk));
        if (at >= map.size) {
            cursor = map.size;
            mark_cut(chunk);
            return false;
        }
        skip_chunk(map, at, cursor);
        if (!chunk_is_whole(map, at)) mark_cut(chunk);
        return true;
    };
    const WalkNext next = [&]() -> WalkNext {
        if (cursor >= map.size) {
            mark_cut(WalkChunk::LEXT);
            return WalkNext::file_end;
        }
        if (!find_and_skip(WalkChunk::LEXT)) return WalkNext::file_end;
        if (!find_and_skip(WalkChunk::UDAT)) return WalkNext::file_end;

        // The next layer of this clip, or the chunks that close the clip. STCK
        // is only searched for before the LNAM found, so each byte is looked
        // at a bounded number of times.
        const uint64_t lnam = find_tag(map, cursor, "LNAM");
        const FileView before_lnam{map.data, lnam < map.size ? lnam + 3 : map.size, map.source};
        const uint64_t stck = find_tag(before_lnam, cursor, "STCK");
        if (lnam < map.size && stck >= before_lnam.size) {
            cursor = lnam;
            return WalkNext::layer;
        }
        if (stck >= before_lnam.size) {
            // A UDAT cut short ends here too, and STCK takes its place: the
            // file then ends before the clip's closing chunks, which is what
            // is named.
            cursor = map.size;
            cut = WalkChunk::STCK;
            return WalkNext::file_end;
        }
        skip_chunk(map, stck, cursor);
        if (!chunk_is_whole(map, stck)) mark_cut(WalkChunk::STCK);
        if (!find_and_skip(WalkChunk::XSRC)) return WalkNext::file_end;
        if (!find_and_skip(WalkChunk::FCFG)) return WalkNext::file_end;

        // Up to 3 trailing bytes after the last FCFG still mean end of file.
        return remaining(map, cursor) <= 3 ? WalkNext::file_end : WalkNext::clip;
    }();
    // A chunk cut short on the way to another layer or clip is no cut: the
    // walk went on past it.
    return WalkRecord{next, next == WalkNext::file_end ? cut : std::nullopt};
}

}  // namespace kes

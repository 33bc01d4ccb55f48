// Scanners over hand-built project bytes. Each table row is one input, the
// cursor it starts from, and where the result and the cursor must end up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/scanners.hpp"
#include "fixture_bytes.hpp"

namespace {

using fx::Builder;
using fx::Bytes;
using fx::concat;
using kes::ByteSpan;
using kes::FileView;

// Real offsets are zero or more, so -1 cannot be mistaken for a span that starts at the first
// byte.
constexpr int64_t kNull = -1;  // expected span pointer is null

// The view only borrows the bytes, so b must outlive it and every span a scanner returns from it.
// The tables meet this by keeping each input inside its case.
FileView view(const Bytes& b) { return FileView{b.data(), b.size()}; }

Bytes marker() { return Bytes(fx::kMarker, fx::kMarker + 4); }
// The default filler 0x33 is the character '3', which occurs in none of the chunk tags used here,
// so padding cannot form a tag by accident.
Bytes fill(size_t n, uint8_t v = 0x33) { return Bytes(n, v); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes its argument by value, so a shared block such as sraw1 can be cut for one row and stay
// whole for the others. n must not exceed the size, or resize would append zeros instead of
// cutting.
Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Offset of a span's pointer in `data`, or kNull.
int64_t offset_of(const Bytes& data, const ByteSpan& s) {
    // The subtraction is only defined when the span points into this same data or just past its
    // end, so pass the buffer the scanner was given, not an equal copy.
    return s.ptr == nullptr ? kNull : int64_t(s.ptr - data.data());
}

// Checks a result by position rather than by content, so a span over equal bytes at the wrong
// place still fails. A non-null span must also end within the data, whatever length the row
// expects.
void expect_span(const Bytes& data, const ByteSpan& s, int64_t off, uint64_t len) {
    EXPECT_EQ(offset_of(data, s), off);
    EXPECT_EQ(s.len, len);
    if (s.ptr != nullptr) {
        EXPECT_LE(uint64_t(s.ptr - data.data()) + s.len, data.size());
    }
}

// ---- header blocks and the thumbnail pixel block ---------------------------

enum class BlockReader { Header, Thumb };

// One row for either block reader. These readers answer a failed search with an empty span at the
// place where they stopped, not with a null pointer, so off is a real offset in the failing rows
// too: with the marker at 101 the row expects offset 100, length 0 and cursor 100.
struct BlockCase {
    const char* name;
    BlockReader reader;
    Bytes data;
    uint64_t cursor;
    // Number of markers to pass over before the one whose block is read; 0 takes the first.
    uint64_t n;
    uint64_t count;  // ignored by the thumbnail reader (always 100)
    int64_t off;
    uint64_t len;
    uint64_t end_cursor;
    kes::BlockEnd end;
};

// The limit counts search steps, not bytes. A plain byte is a step of one, while a passed marker
// is one step that moves 5 bytes. With n=1 and count=100, passing the marker at 0 leads to 5 and
// the 99 remaining steps reach 104, so a marker at 104 is taken and one at 105 is not. With n=2
// and count=2, two passed markers lead from 0 to 5 to 10, where the third is still accepted.
TEST(SeekHeader, Table) {
    // A header block puts 16 bytes before its payload, so this one is 32 bytes long, and a marker
    // at offset 5 gives a payload at 21 that ends at 37.
    const Bytes blk16 = fx::header_block(fill(16, 0x41));
    const Bytes blk2 = fx::header_block(fill(2, 0x42));
    using E = kes::BlockEnd;
    const BlockCase cases[] = {
        {"length 16: payload 16 bytes after the marker, cursor 32 after it", BlockReader::Header,
         concat({fill(5), blk16, fill(8)}), 0, 0, 100, 21, 16, 37, E::whole},
        {"n=1 passes the first of two markers 7 bytes apart", BlockReader::Header,
         concat({marker(), fill(3), fx::header_block(fill(4))}), 0, 1, 100, 23, 4, 27, E::whole},
        {"a passed marker resumes 5 bytes after its first byte", BlockReader::Header,
         concat({marker(), marker(), fill(4), blk2}), 0, 1, 100, 28, 2, 30, E::whole},
        {"passed markers count one position each; the marker check comes first", BlockReader::Header,
         concat({marker(), fill(1), marker(), fill(1), blk2}), 0, 2, 2, 26, 2, 28, E::whole},
        {"n=0 marker at offset 100 is taken", BlockReader::Header, concat({fill(100), blk16}), 0, 0, 100, 116,
         16, 132, E::whole},
        {"n=0 marker at offset 101 is past the limit", BlockReader::Header, concat({fill(101), blk16}), 0, 0,
         100, 100, 0, 100, E::not_found},
        {"n=1 reaches count + 4 bytes", BlockReader::Header, concat({marker(), fill(100), blk2}), 0, 1, 100, 120,
         2, 122, E::whole},
        {"n=1 stops one byte short of count + 5", BlockReader::Header, concat({marker(), fill(101), blk2}), 0, 1,
         100, 104, 0, 104, E::not_found},
        {"search starts at the cursor", BlockReader::Header, concat({blk16, blk2}), 1, 0, 100, 48, 2, 50, E::whole},
        {"cursor at the end", BlockReader::Header, blk16, 32, 0, 100, 32, 0, 32, E::file_ended},
        {"no marker before the end", BlockReader::Header, fill(10), 0, 0, 100, 10, 0, 10, E::file_ended},
        {"marker cut by the end is not a marker", BlockReader::Header,
         concat({fill(3), truncated(marker(), 3)}), 0, 0, 100, 6, 0, 6, E::file_ended},
        {"length field cut by the end", BlockReader::Header, truncated(blk16, 10), 0, 0, 100, 10, 0, 10, E::file_ended},
        {"payload start past the end", BlockReader::Header, truncated(fx::header_block({}), 14), 0, 0, 100, 14,
         0, 14, E::file_ended},
        {"length past the end is clamped", BlockReader::Header, Builder().raw(marker()).be32(0).be32(50).be32(0)
                                                                     .fill(10).b,
         0, 0, 100, 16, 10, 26, E::cut_short},

        {"empty payload exactly at the end is whole", BlockReader::Header, fx::header_block({}), 0, 0, 100, 16, 0,
         16, E::whole},
        {"the end where a non-empty payload starts", BlockReader::Header,
         Builder().raw(marker()).be32(0).be32(5).be32(0).b, 0, 0, 100, 16, 0, 16, E::file_ended},

        {"thumbnail block: payload at +12, cursor 12 + L after the marker", BlockReader::Thumb,
         concat({fill(2), fx::thumb_pixel_block(fill(30))}), 0, 0, 0, 14, 30, 44, E::whole},
        {"thumbnail block after a passed header block", BlockReader::Thumb,
         concat({fx::header_block(fill(8)), fx::thumb_pixel_block(fill(20))}), 0, 1, 0, 36, 20, 56, E::whole},
        {"thumbnail marker at offset 100 is taken", BlockReader::Thumb,
         concat({fill(100), fx::thumb_pixel_block(fill(1))}), 0, 0, 0, 112, 1, 113, E::whole},
        {"thumbnail marker at offset 101 is past the fixed limit", BlockReader::Thumb,
         concat({fill(101), fx::thumb_pixel_block(fill(1))}), 0, 0, 0, 100, 0, 100, E::not_found},
        {"thumbnail length past the end is clamped", BlockReader::Thumb,
         Builder().raw(marker()).be32(0).be32(1000).fill(5).b, 0, 0, 0, 12, 5, 17, E::cut_short},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The readers move the cursor through a reference, so each row works on its own copy.
        uint64_t cursor = c.cursor;
        const bool header = c.reader == BlockReader::Header;
        // The thumbnail reader takes no count: its limit is fixed, and the rows at offsets 100 and
        // 101 pin it.
        const kes::BlockRecord b = header ? kes::seek_header(view(c.data), cursor, c.n, c.count)
                                          : kes::seek_3byteimbuffer(view(c.data), cursor, c.n);
        expect_span(c.data, b.payload, c.off, c.len);
        EXPECT_EQ(cursor, c.end_cursor);
        EXPECT_EQ(b.end, c.end);
        // A found block is placed by its marker, and its length field read;
        // a search that failed names where it stopped.
        if (b.found()) {
            // Works back from the payload to the marker: payloads start 16 bytes after it in a
            // header block and 12 in a thumbnail block, so an expected offset of 21 puts the
            // header marker at 5.
            EXPECT_EQ(b.at, uint64_t(c.off) - (header ? 16 : 12));
            EXPECT_GE(b.declared, b.payload.len);
            // declared keeps the length as stored even when the payload is clamped. The header row
            // that stores 50 with 10 bytes left expects a payload of 10, a larger declared length
            // and cut_short; equal lengths mean the block is whole, even when both are 0.
            EXPECT_EQ(b.declared > b.payload.len, c.end == kes::BlockEnd::cut_short);
        } else {
            EXPECT_EQ(b.at, c.end == kes::BlockEnd::file_ended ? c.data.size() : c.end_cursor);
        }
    }
}

TEST(SeekHeader, PayloadIsTheBlockText) {
    const Bytes payload = fx::header_text({"Width", "640"});
    const Bytes data = concat({fill(9), fx::header_block(payload)});
    uint64_t cursor = 0;
    ByteSpan s = kes::seek_header(view(data), cursor, 0, 100).payload;
    // Must stop the test on a mismatch, because the next line reads s.len bytes through the
    // pointer.
    ASSERT_EQ(s.len, payload.size());
    EXPECT_EQ(Bytes(s.ptr, s.ptr + s.len), payload);
}

// ---- "XS24" chunk ----------------------------------------------------------

struct SpanCase {
    const char* name;
    Bytes data;
    uint64_t cursor;
    int64_t off;
    uint64_t len;
    uint64_t end_cursor;
};

// The span leaves out the last 4 declared bytes, but the cursor moves past the full payload: a
// 20-byte payload at 21 gives 16 bytes and cursor 41. The 4 bytes come off the declared length
// before clamping, so a stored 40 with 10 bytes left still yields all 10. A tag may start up to 99
// bytes after the cursor; when none does, the cursor stops at 100 or at the end of the data.
TEST(SeekXS24, Table) {
    const Bytes xs24 = fx::chunk("XS24", fill(20, 0x24));
    const SpanCase cases[] = {
        {"chunk 3 bytes after the cursor: payload less its last 4 bytes", concat({fill(10), fill(3), xs24, fill(5)}),
         10, 21, 16, 41},
        {"tag at offset 99 is inside the window", concat({fill(99), xs24}), 0, 107, 16, 127},
        {"tag at offset 100 is outside the window", concat({fill(100), xs24}), 0, kNull, 0, 100},
        {"window reaches the end", concat({fill(20), truncated(text("XS24"), 3)}), 0, kNull, 0, 23},
        {"cursor at the end", fill(4), 4, kNull, 0, 4},
        {"payload shorter than 4 bytes", concat({fx::chunk("XS24", fill(2)), fill(4)}), 0, 8, 0, 10},
        {"length past the end is clamped", Builder().tag("XS24").be32(40).fill(10).b, 0, 8, 10, 18},
        {"length field cut by the end", concat({fill(2), text("XS24"), fill(2)}), 0, kNull, 0, 8},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cursor = c.cursor;
        expect_span(c.data, kes::seek_3bytimbuffer_XS24(view(c.data), cursor), c.off, c.len);
        EXPECT_EQ(cursor, c.end_cursor);
    }
}

// ---- layer header ----------------------------------------------------------

TEST(SeekLayerHeader, Table) {
    const Bytes lh = fx::layer_header("a", "b", {});
    const Bytes lnam = fx::chunk("LNAM", fill(3));
    const Bytes lnaw = fx::chunk("LNAW", fill(2));
    const SpanCase cases[] = {
        {"LNAM LNAW LRHD after other bytes", concat({fill(7), lh, fill(3)}), 0, 7, lh.size(), 7 + lh.size()},
        {"search starts at the cursor", concat({lh, lh}), 1, int64_t(lh.size()), lh.size(), 2 * lh.size()},
        {"LNAM followed by another chunk", concat({lnam, fx::chunk("LRHD", fill(64))}), 0, kNull, 0, 11},
        {"LNAW followed by another chunk", concat({lnam, lnaw, fx::chunk("XXXX", fill(4))}), 0, kNull, 0, 21},
        {"LNAM chunk ends at the end", lnam, 0, kNull, 0, 11},
        {"no LNAM", concat({fill(30), truncated(text("LNAM"), 3)}), 0, kNull, 0, 33},
        {"cursor at the end", lh, lh.size(), kNull, 0, lh.size()},
        {"LNAM length past the end", Builder().tag("LNAM").be32(100).fill(4).b, 0, kNull, 0, 12},
        {"LNAW length past the end", concat({lnam, Builder().tag("LNAW").be32(100).b}), 0, kNull, 0, 19},
        {"LRHD length past the end: span to the end", concat({lnam, lnaw, Builder().tag("LRHD").be32(64).fill(10).b}),
         0, 0, 39, 39},
        {"LRHD length field cut: span to the end", concat({lnam, lnaw, text("LRHD"), fill(2)}), 0, 0, 27, 27},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cursor = c.cursor;
        const kes::LayerHeaderRecord r = kes::seek_layer_header(view(c.data), cursor);
        expect_span(c.data, r.header, c.off, c.len);
        EXPECT_EQ(cursor, c.end_cursor);
        // Not found, the record tells a file that ended from a chunk that is
        // not the one that belongs there.
        EXPECT_EQ(r.stop, c.end_cursor);
        // Reaching the end is not enough for file_ended: a header whose LRHD is cut also leaves
        // the cursor at the end, but it was found, so the flag stays false.
        EXPECT_EQ(r.file_ended, c.off == kNull && c.end_cursor == c.data.size());
    }
}

// ---- image chunks ----------------------------------------------------------

enum class ChunkReader { Sraw, SrawVec, Dbod };

// One row for all three image chunk readers; an empty pieces list means that the reader must
// return nothing.
struct PieceCase {
    const char* name;
    ChunkReader reader;
    Bytes data;
    uint64_t cursor;
    std::vector<std::pair<int64_t, uint64_t>> pieces;  // offset, length
    uint64_t end_cursor;
};

// Gives the single-piece reader the same result type as the list readers, so that one table can
// drive all three. Its null span becomes an empty list, not a list holding a null span.
kes::SpanList read_chunk(ChunkReader r, const FileView& map, uint64_t& cursor) {
    switch (r) {
        case ChunkReader::Sraw: {
            ByteSpan s = kes::seek_ZCHK_SRAW(map, cursor);
            return s.ptr == nullptr ? kes::SpanList{} : kes::SpanList{s};
        }
        case ChunkReader::SrawVec: return kes::seek_ZCHK_SRAW_VEC(map, cursor);
        case ChunkReader::Dbod: return kes::seek_ZCHK_DBOD(map, cursor);
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// The readers expect ZCHK exactly at the cursor and do not search for it: one byte of filler
// before it gives an empty result with the cursor at 1. Later mismatches leave the cursor on the
// offending tag, at 8 for the kind and at 16 for czmp, where upper-case CZMP does not match. After
// the last piece the cursor stays right behind its data, even if one stray byte precedes the next
// tag.
TEST(SeekImageChunk, Table) {
    // First piece data at 40; each continuation adds 12 bytes of framing.
    const Bytes p0 = fill(5, 1), p1 = fill(3, 2), p2 = fill(7, 3);
    // A piece starts 12 bytes after the end of the one before: the first ends at 40 + 5 = 45, so
    // the second is at 57 and ends at 60, and the third is at 72.
    const Bytes sraw3 = fx::image_chunk("SRAW", {p0, p1, p2});  // pieces at 40, 57, 72; ends at 79
    const Bytes dbod3 = fx::image_chunk("DBOD", {p0, p1, p2});
    const Bytes sraw1 = fx::image_chunk("SRAW", {p0});  // ends at 45
    const Bytes dbod1 = fx::image_chunk("DBOD", {p0});
    using R = ChunkReader;
    const PieceCase cases[] = {
        {"two continuation pieces, then LEXT", R::SrawVec, concat({sraw3, fx::layer_end()}), 0,
         {{40, 5}, {57, 3}, {72, 7}}, 79},
        {"DBOD pieces up to the end of the file", R::Dbod, dbod3, 0, {{40, 5}, {57, 3}, {72, 7}}, 79},
        {"single-piece reader ignores continuation pieces", R::Sraw, concat({sraw3, fx::layer_end()}), 0,
         {{40, 5}}, 45},
        {"one byte then LEXT: cursor on that byte", R::Dbod, concat({dbod1, fill(1), fx::layer_end()}), 0,
         {{40, 5}}, 45},
        {"one byte then ZCHK: cursor on that byte", R::SrawVec, concat({sraw1, fill(1), sraw1}), 0, {{40, 5}}, 45},
        {"ZCHK directly after: cursor on it", R::SrawVec, concat({sraw1, sraw1}), 0, {{40, 5}}, 45},
        {"second chunk read from its ZCHK", R::SrawVec, concat({sraw1, sraw1}), 45, {{85, 5}}, 90},
        {"chunk starts at the cursor", R::Dbod, concat({fill(6), dbod1, fx::layer_end()}), 6, {{46, 5}}, 51},

        // Not where expected: empty result, the cursor moves on.
        {"no ZCHK at the cursor", R::SrawVec, concat({fill(1), sraw1}), 0, {}, 1},
        {"no ZCHK at the cursor (single piece)", R::Sraw, concat({fill(1), sraw1}), 0, {}, 1},
        {"other kind tag", R::Dbod, sraw1, 0, {}, 8},
        {"other kind tag (single piece)", R::Sraw, dbod1, 0, {}, 8},
        {"no czmp", R::SrawVec, Builder().tag("ZCHK").be32(0).tag("SRAW").be32(0).tag("CZMP").fill(24).b, 0, {},
         16},
        {"cursor at the end", R::Dbod, dbod1, 45, {}, 45},

        // Cut short by the end of the file.
        {"file ends after the ZCHK step", R::SrawVec, truncated(sraw1, 8), 0, {}, 8},
        {"file ends inside the kind step", R::Dbod, truncated(dbod1, 14), 0, {}, 14},
        {"first length field cut", R::SrawVec, truncated(sraw1, 38), 0, {}, 38},
        {"first length field cut (single piece)", R::Sraw, truncated(sraw1, 38), 0, {}, 38},
        {"first piece clamped", R::Dbod, truncated(fx::image_chunk("DBOD", {fill(50)}), 60), 0, {{40, 20}}, 60},
        {"first piece clamped (single piece)", R::Sraw, truncated(fx::image_chunk("SRAW", {fill(50)}), 60), 0,
         {{40, 20}}, 60},
        {"continuation piece clamped", R::SrawVec, truncated(fx::image_chunk("SRAW", {p0, fill(30)}), 67), 0,
         {{40, 5}, {57, 10}}, 67},
        {"continuation length field cut", R::Dbod, concat({dbod1, fill(9, 0xEE)}), 0, {{40, 5}}, 54},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cursor = c.cursor;
        kes::SpanList got = read_chunk(c.reader, view(c.data), cursor);
        std::vector<std::pair<int64_t, uint64_t>> found;
        for (const ByteSpan& s : got) {
            found.emplace_back(offset_of(c.data, s), s.len);
            // Clamped pieces must end within the data as well: cutting the file at 67 leaves 10 of
            // the 30 bytes of the piece at 57.
            EXPECT_LE(uint64_t(s.ptr - c.data.data()) + s.len, c.data.size());
        }
        EXPECT_EQ(found, c.pieces);
        EXPECT_EQ(cursor, c.end_cursor);
    }
}

// The readers hand back the pieces as stored, still compressed; the comparison is with the zlib
// bytes, not with the pixels they hold.
TEST(SeekImageChunk, PiecesHoldTheStoredBytes) {
    const Bytes p0 = fx::zlib(fill(100, 7)), p1 = fx::zlib(fill(50, 9));
    const Bytes data = concat({fx::image_chunk("DBOD", {p0, p1}), fx::layer_end()});
    uint64_t cursor = 0;
    kes::SpanList got = kes::seek_ZCHK_DBOD(view(data), cursor);
    // The size is asserted because got[0] and got[1] are indexed below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Bytes(got[0].ptr, got[0].ptr + got[0].len), p0);
    EXPECT_EQ(Bytes(got[1].ptr, got[1].ptr + got[1].len), p1);
    // The cursor must rest on the LEXT tag itself, since the end-of-layer walk has to find that
    // tag from there.
    EXPECT_TRUE(std::equal(data.begin() + long(cursor), data.begin() + long(cursor) + 4, "LEXT"));
}

// ---- end-of-layer walk -----------------------------------------------------

struct WalkCase {
    const char* name;
    Bytes data;
    uint64_t cursor;
    kes::WalkNext next;
    uint64_t end_cursor;
    std::optional<kes::WalkChunk> cut;
};

// The walk goes through LEXT and UDAT, then takes whichever of LNAM and STCK comes first: LNAM
// means another layer, STCK leads on through XSRC and FCFG to the end of the clip. Chunks are
// skipped by their length, so a tag inside a payload is not noticed. After a closed clip, 4 bytes
// or more mean another clip; with fewer the file is at its end, and the cursor stays behind FCFG
// at 64 rather than moving over the leftovers.
TEST(SeekLayerEnd, Table) {
    const Bytes end = fx::layer_end();  // LEXT (12 bytes) + UDAT (16 bytes)
    const Bytes close = fx::clip_close();  // 3 chunks of 12 bytes
    const Bytes lh = fx::layer_header("a", "b", {});
    // LEXT and UDAT are also kept apart so that rows can put bytes between them or leave one out.
    const Bytes lext = fx::chunk("LEXT", fill(4));
    const Bytes udat = fx::chunk("UDAT", fill(8));
    const uint64_t closed = end.size() + close.size();  // 64
    using N = kes::WalkNext;
    using C = kes::WalkChunk;
    const WalkCase cases[] = {
        {"next layer follows: cursor on its LNAM", concat({end, lh}), 0, N::layer, 28, {}},
        {"LNAM before a later STCK", concat({end, lh, end, close}), 0, N::layer, 28, {}},
        {"other bytes between the chunks", concat({fill(3), lext, fill(2), udat, fill(5), lh}), 0, N::layer, 38, {}},
        {"clip closes at the end of the file", concat({end, close}), 0, N::file_end, closed, {}},
        {"3 trailing bytes still end the file", concat({end, close, fill(3)}), 0, N::file_end, closed, {}},
        {"4 trailing bytes: another clip follows", concat({end, close, fill(4)}), 0, N::clip, closed, {}},
        {"STCK before a later LNAM", concat({end, close, fill(10), lh}), 0, N::clip, closed, {}},
        {"gaps around the closing chunks", concat({end, fill(2), fx::chunk("STCK", fill(4)), fill(3),
                                                   fx::chunk("XSRC", fill(4)), fill(1), fx::chunk("FCFG", fill(4)),
                                                   fill(20)}),
         0, N::clip, closed + 6, {}},
        {"LNAM inside a skipped chunk is not seen", concat({lext, fx::chunk("UDAT", text("LNAMLNAM")), close}), 0,
         N::file_end, closed, {}},
        {"LNAM before UDAT is not seen", concat({lext, text("LNAM"), udat, close}), 0, N::file_end, closed + 4, {}},
        {"walk starts at the cursor", concat({end, close, end, lh}), closed, N::layer, closed + 28, {}},

        // The file ends before a tag: clip and file complete, cursor at the end.
        {"no LEXT", concat({fill(20), udat, close}), 0, N::file_end, 72, C::LEXT},
        {"no UDAT", concat({lext, close}), 0, N::file_end, 48, C::UDAT},
        {"neither LNAM nor STCK", concat({end, fill(10), truncated(text("LNAM"), 3)}), 0, N::file_end, 41, C::STCK},
        {"no XSRC", concat({end, fx::chunk("STCK", fill(4)), fx::chunk("FCFG", fill(4))}), 0, N::file_end, 52, C::XSRC},
        {"no FCFG", concat({end, fx::chunk("STCK", fill(4)), fx::chunk("XSRC", fill(4)), fill(30)}), 0, N::file_end,
         82, C::FCFG},
        {"LEXT length past the end", Builder().tag("LEXT").be32(500).fill(40).b, 0, N::file_end, 48, C::LEXT},
        {"FCFG length past the end", concat({end, truncated(close, 34)}), 0, N::file_end, 62, C::FCFG},
        {"UDAT cut short: the closing chunks are named", concat({lext, Builder().tag("UDAT").be32(100).fill(4).b}), 0,
         N::file_end, 24, C::STCK},
        {"STCK cut short", concat({end, Builder().tag("STCK").be32(100).fill(4).b}), 0, N::file_end, 40, C::STCK},
        {"cursor at the end", end, 28, N::file_end, 28, C::LEXT},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cursor = c.cursor;
        // A UDAT that runs past the end is reported as STCK: the walk moves to the end of the
        // data, and the search for the closing chunks is the one that fails.
        const kes::WalkRecord r = kes::seek_LEXT_UDAT_STCK_FCFG(view(c.data), cursor);
        EXPECT_EQ(r.next, c.next);
        EXPECT_EQ(cursor, c.end_cursor);
        // Every row with a cut also expects file_end, so next alone cannot tell a properly closed
        // last clip from a file that stopped early; this field does.
        EXPECT_EQ(r.cut, c.cut);
    }
}

// A whole clip walked as the open sequence does it: every layer header, its
// image chunks, then the walk; the walk must report each layer and the end.
TEST(SeekLayerEnd, WalksTwoLayersOfAClip) {
    const Bytes data = concat({fx::header_block(fx::header_text({"Name", "clip"})), fx::chunk("XS24", fill(24)),
                               fx::layer_header("a", "a", {}), fx::image_chunk("DBOD", {fill(4)}), fx::layer_end(),
                               fx::layer_header("b", "b", {}), fx::image_chunk("SRAW", {fill(4), fill(2)}),
                               fx::layer_end(), fx::clip_close()});
    const FileView map = view(data);
    // One cursor runs through all the calls below, so their order must follow the order of the
    // chunks in data.
    uint64_t cursor = 0;
    EXPECT_EQ(kes::seek_header(map, cursor, 0, 2048).end, kes::BlockEnd::whole);
    // Called only to move the cursor past the chunk; its span is not needed here.
    kes::seek_3bytimbuffer_XS24(map, cursor);
    // Has to leave the cursor exactly on ZCHK, because the image chunk reader on the next line
    // does not search for it.
    EXPECT_GT(kes::seek_layer_header(map, cursor).header.len, 0u);
    EXPECT_EQ(kes::seek_ZCHK_DBOD(map, cursor).size(), 1u);
    // Leaves the cursor on the LNAM of the second layer without consuming it, so the next header
    // call finds it there.
    EXPECT_EQ(kes::seek_LEXT_UDAT_STCK_FCFG(map, cursor).next, kes::WalkNext::layer);
    EXPECT_GT(kes::seek_layer_header(map, cursor).header.len, 0u);
    EXPECT_EQ(kes::seek_ZCHK_SRAW_VEC(map, cursor).size(), 2u);
    const kes::WalkRecord last = kes::seek_LEXT_UDAT_STCK_FCFG(map, cursor);
    EXPECT_EQ(last.next, kes::WalkNext::file_end);
    EXPECT_FALSE(last.cut);
    // The clip has no trailing bytes, so the end of FCFG and the end of the data coincide.
    EXPECT_EQ(cursor, data.size());
}

}  // namespace

#include "buffers/buffer_sraw.hpp"

#include <algorithm>
#include <cstring>

#include "buffers/block_grid.hpp"
#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/frame_entries.hpp"
#include "buffers/sraw_records.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/bytes.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

// The block size and the variable-section length V from the payload header,
// read from the first inflated bytes of the pieces before the payload itself
// is inflated; both 0 when the pieces hold no whole header.
struct PeekedHeader {
    uint64_t block_size = 0;
    uint64_t variable_length = 0;
};

PeekedHeader peek_header(const SpanList& pieces) {
    constexpr uint64_t kNeed = 16;
    std::vector<uint8_t> head;
    for (const ByteSpan& piece : pieces) {
        if (head.size() >= kNeed) break;
        const std::vector<uint8_t> part = peek_span_zlib(piece, kNeed - head.size());
        head.insert(head.end(), part.begin(), part.end());
    }
    if (head.size() < kNeed) return {};
    return PeekedHeader{read_be32(head.data() + 8), read_be32(head.data() + 12)};
}

// Byte offset of the top-left pixel of block `r` in a frame `width` wide.
inline uint64_t block_offset(const BlockRect& r, uint64_t width) { return pixel_offset(r.x0, r.y0, width); }

// A packed block (rows of r.cols pixels back to back, `len` bytes) drawn
// into block `r`: only the whole rows it holds are drawn, the row length is
// that of block `r`.
SrawBlockDraw packed_draw(const BlockRect& r, uint64_t arena_offset, uint64_t len) {
    SrawBlockDraw d;
    if (r.cols == 0 || r.rows == 0) return d;
    d.in_arena = true;
    d.offset = arena_offset;
    d.stride = r.cols * 4;
    d.rows = std::min<uint64_t>(r.rows, len / d.stride);
    return d;
}

// Appends `len` bytes to the record arena of a frame of `size` and returns
// where they start.
uint64_t arena_append(DecodeContext& context, const FrameSize& size, const uint8_t* data, uint64_t len) {
    Bytes& arena = context.records;
    const uint64_t at = arena.size();
    context.reserve_records(at + len, size);
    arena.resize(size_t(at + len));
    if (len != 0) std::memcpy(arena.data() + at, data, size_t(len));
    return at;
}

// The rows of block `t` of `frame` (of `size`) back to back, appended to
// the record arena.
uint64_t arena_append_block(DecodeContext& context, const FrameSize& size, const uint8_t* frame, const BlockRect& t) {
    Bytes& arena = context.records;
    const uint64_t width = size.width();
    const uint64_t at = arena.size();
    const uint64_t row = t.cols * 4;
    context.reserve_records(at + row * t.rows, size);
    arena.resize(size_t(at + row * t.rows));
    for (uint64_t i = 0; i < t.rows; ++i)
        std::memcpy(arena.data() + at + i * row, frame + block_offset(t, width) + i * width * 4, size_t(row));
    return at;
}

// Block `index` of an earlier frame (the packed block sample_block gives,
// for this frame's block size) drawn into block `r`. Where the two blocks
// have the same width and the earlier frame holds the whole block, the rows
// are taken straight from that frame; otherwise the sample is made.
SrawBlockDraw sampled_draw(const BlockRect& r, const FrameCache& earlier, const FrameSize& size, uint64_t index,
                           uint64_t block_size, DecodeContext& context) {
    if (!earlier || r.cols == 0 || r.rows == 0) return {};
    const uint64_t width = size.width();
    const BlockRect s = place_block(index, block_size, width, size.height());
    if (s.cols == 0 || s.rows == 0) return {};
    const Bytes& from = *earlier;
    if (s.cols == r.cols && from.size() >= pixel_offset(s.x0 + s.cols, s.y0 + s.rows - 1, width)) {
        SrawBlockDraw d;
        d.from = from.data() + block_offset(s, width);
        d.stride = width * 4;
        d.rows = std::min(r.rows, s.rows);
        return d;
    }
    const Bytes sample = sample_frame_block(from, size, index, block_size);
    return packed_draw(r, arena_append(context, size, sample.data(), sample.size()), sample.size());
}

// Copies one stretch of a pixel row. Long stretches (rows of blocks taken
// from the frame before) are copied 64 bytes at a time, each a fixed-size
// copy the compiler turns into plain vector moves: the C library copies a
// few kilobytes with a string instruction that ran at half the speed on the
// machines measured (bench/bench_reference_mix.cpp). Short stretches are
// left to the library.
inline void copy_stretch(uint8_t* dst, const uint8_t* src, size_t n) {
    constexpr size_t kLong = 1024;
    size_t o = 0;
    if (n >= kLong)
        for (; o + 64 <= n; o += 64) std::memcpy(dst + o, src + o, 64);
    if (o < n) std::memcpy(dst + o, src + o, n - o);
}

// Writes every block of the grid that parsing did not draw, one band of
// blocks at a time and one pixel row of the band at a time, so that
// neighbouring blocks whose rows lie side by side in their source (the
// usual case: a stretch of blocks unchanged since an earlier frame) and
// stretches of white become one copy per pixel row.
void draw_blocks(uint8_t* frame, const FrameSize& size, uint64_t block_size, const std::vector<SrawBlockDraw>& draws,
                 const uint8_t* arena) {
    const uint64_t width = size.width();
    const uint64_t height = size.height();
    const uint64_t per_row = blocks_across(width, block_size);
    for (uint64_t band = 0; band * block_size < height; ++band) {
        const uint64_t y0 = band * block_size;
        const uint64_t rows = std::min(block_size, height - y0);
        const SrawBlockDraw* first = draws.data() + band * per_row;
        for (uint64_t i = 0; i < rows; ++i) {
            uint8_t* line = frame + (y0 + i) * width * 4;
            // The pending stretch: bytes [start, end) of the line, copied
            // from `src` (or white when `src` is null).
            uint64_t start = 0, end = 0;
            const uint8_t* src = nullptr;
            bool pending = false;
            auto flush = [&] {
                if (!pending) return;
                if (src != nullptr) copy_stretch(line + start, src, size_t(end - start));
                else std::memset(line + start, 255, size_t(end - start));
                pending = false;
            };
            for (uint64_t k = 0; k < per_row; ++k) {
                const SrawBlockDraw& d = first[k];
                const uint64_t x = k * block_size * 4;
                const uint64_t n = std::min(block_size, width - k * block_size) * 4;
                if (d.done) {
                    flush();
                    continue;
                }
                const uint8_t* from = nullptr;
                if (i < d.rows) from = (d.in_arena ? arena + d.offset : d.from) + i * d.stride;
                if (pending && (from == nullptr) == (src == nullptr) &&
                    (from == nullptr || from == src + (end - start))) {
                    end += n;
                    continue;
                }
                flush();
                start = x;
                end = x + n;
                src = from;
                pending = true;
            }
            flush();
        }
    }
}

// Decodes every pixel record, in record order, into an entry each: a
// record that fills its own block exactly is drawn straight into the frame;
// any other decoded record goes to the arena. References stay references.
void decode_pixel_records(const uint8_t* data, const SrawRecords& parsed, const FrameSize& size, uint8_t* out,
                          DecodeContext& context) {
    std::vector<SrawEntry>& entries = context.entries;
    Bytes& arena = context.records;
    Bytes& decoded = context.block;
    entries.clear();
    arena.clear();
    const uint64_t width = size.width();
    for (const SrawRecord& record : parsed.records) {
        if (record.is_reference) {
            entries.push_back(reference_entry(record));
            continue;
        }
        SrawEntry entry;  // Failed until decoded
        decoded.resize(size_t(sraw_record_capacity(record, parsed.block_size, size)));
        uint64_t written = 0;
        if (!decode_rle_into(data + record.offset, record.length, 0, decoded.data(), decoded.size(), written)) {
            entries.push_back(entry);
            diag_print(DiagStream::Out, "FAILED\n");
            continue;
        }
        if (sraw_record_fills_block(entries.size(), written, parsed.block_size, size)) {
            const BlockRect r = place_block(entries.size(), parsed.block_size, width, size.height());
            for (uint64_t i = 0; i < r.rows; ++i)
                std::memcpy(out + block_offset(r, width) + i * width * 4, decoded.data() + i * r.cols * 4,
                            size_t(r.cols * 4));
            entry.kind = SrawEntry::InFrame;
        } else {
            entry.kind = SrawEntry::Packed;
            entry.arena_offset = arena_append(context, size, decoded.data(), written);
            entry.length = written;
        }
        entries.push_back(entry);
    }
}

// What block `r` (entry n) draws from `source`; the frame under way is
// `out`.
SrawBlockDraw draw_for(const SrawSource& source, uint64_t n, const BlockRect& r, const uint8_t* out,
                       const FrameSize& size, uint64_t block_size, DecodeContext& context) {
    const uint64_t width = size.width();
    switch (source.kind) {
        case SrawSource::Record: {
            const SrawEntry& target = context.entries[source.record];
            if (target.kind == SrawEntry::Packed) return packed_draw(r, target.arena_offset, target.length);
            SrawBlockDraw draw;
            if (source.record == n) {
                draw.done = true;  // drawn while its record was decoded
                return draw;
            }
            // The rows of the target's own block, drawn there already.
            const BlockRect t = place_block(source.record, block_size, width, size.height());
            if (t.cols != r.cols || r.cols == 0)
                return packed_draw(r, arena_append_block(context, size, out, t), t.cols * t.rows * 4);
            draw.from = out + block_offset(t, width);
            draw.stride = width * 4;
            draw.rows = std::min(r.rows, t.rows);
            return draw;
        }
        case SrawSource::Earlier: {
            const FrameCache& earlier = context.earlier_frame(source.position);
            SrawBlockDraw draw = sampled_draw(r, earlier, size, source.block, block_size, context);
            if (earlier) {
                draw.shown_from = source.position + 1;
                draw.shown_block = source.block;
            }
            return draw;
        }
        default:
            return {};
    }
}

}  // namespace

Buffer_SRAW::Buffer_SRAW(const FrameSize& frame_size, const SpanSource& src, const uint64_t& index)
    : frame_index(index) {
    size = frame_size;
    source = src;
}

void Buffer_SRAW::unroll_source_to_cache(DecodeContext& context) {
    if (!std::holds_alternative<SpanList>(source)) {
        diag_print(DiagStream::Out, "Source incorrect\n");
        return;
    }
    cache = decode(context);
}

ByteSpan Buffer_SRAW::inflate_payload(DecodeContext& context) const {
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) return {};
    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 20 + V (up to 16 MiB) + 2 *
    // frame bytes + 12 bytes per block + 1 MiB in all (each piece gets what
    // the earlier ones left; a piece that would pass that fails like any
    // piece that cannot be inflated), and a pixel record keeps at most one
    // block's bytes of what it decodes to.
    const PeekedHeader head = peek_header(*pieces);
    const uint64_t limit = std::min(context.payload_limit, sraw_payload_limit(head.variable_length, head.block_size, size));
    return context.inflater.inflate(*pieces, limit, std::min(limit, kSrawHeaderSize + size.bytes() / 4));
}

FrameCache Buffer_SRAW::decode(DecodeContext& context) {

    if (!std::holds_alternative<SpanList>(source)) return std::nullopt;
    // Set again once this frame is whole.
    const DecodeContext::LastSraw last = context.last_sraw;
    context.last_sraw = {};
    const DecodeContext::DropCounted drop{context};
    const ByteSpan payload = inflate_payload(context);
    SrawRecords& parsed = context.parsed;
    const bool whole = context.parse_sraw(payload.ptr, payload.len, size);
    if (payload.len >= kSrawHeaderSize) block_size = parsed.block_size;
    if (!whole) {
        diag_print(DiagStream::Out, "SRAW payload too short: {} bytes\n", payload.len);
        return std::nullopt;
    }

    // The frame is made now: a pixel record that fills its own block is
    // drawn straight into it while the records are decoded. Every other
    // byte is written once, below.
    const uint64_t width = size.width();
    const uint64_t height = size.height();
    Bytes frame = context.take_frame();
    frame.resize(size_t(size.bytes()));
    uint8_t* out = frame.data();
    decode_pixel_records(payload.ptr, parsed, size, out, context);

    // Resolving, in record order: what each block draws. The rules depend
    // on that order (a reference within the frame sees its entry as it
    // stands at that moment), the copying itself does not.
    const bool no_grid = block_size == 0 || width == 0 || height == 0;
    // No block of the grid has pixels. A 0 x N frame has no bytes (and no
    // buffer to pass to memset).
    if (no_grid && !frame.empty()) std::memset(out, 255, frame.size());
    const uint64_t grid = grid_blocks(block_size, width, height);
    std::vector<SrawBlockDraw>& draws = context.draws;
    // A block that shows the same block of the same earlier frame as it did
    // in the last frame this context decoded (a block unchanged for several
    // frames, each referring back to the frame that stored it) is copied
    // from that last frame instead: the same pixels, from a frame decoded
    // just now rather than one long out of the cache, and with its
    // neighbours mostly in one copy per pixel row. The draws of the last
    // frame still name what its blocks show.
    const bool after_last = last.layer != nullptr && last.layer == context.layer() &&
                            last.block_size == block_size && draws.size() == grid;
    if (!after_last) draws.assign(size_t(grid), SrawBlockDraw{});
    bool from_last = false;
    uint64_t resolved = 0;
    const bool drawn = resolve_sraw_blocks(
        context.entries, grid, frame_index, context.layer(), [&](uint64_t n, const SrawSource& source) {
            const BlockRect r = place_block(n, block_size, width, height);
            SrawBlockDraw& d = draws[n];
            const uint64_t shown_from = d.shown_from, shown_block = d.shown_block;
            d = draw_for(source, n, r, out, size, block_size, context);
            d.as_last = after_last && d.shown_from != 0 && d.shown_from == shown_from && d.shown_block == shown_block;
            from_last = from_last || (after_last && source.kind == SrawSource::Earlier && source.position == last.position);
            resolved = n + 1;
        });
    if (!drawn) {
        diag_print(DiagStream::Out, "FAILED PARSE!\n");
        return std::nullopt;
    }
    // Blocks past the records stay white.
    for (uint64_t n = resolved; n < grid; ++n) draws[n] = SrawBlockDraw{};
    // Only a frame this one draws from anyway is sure to be at hand.
    const FrameCache* shown = from_last ? &context.earlier_frame(last.position) : nullptr;
    if (shown != nullptr && *shown && (*shown)->size() == frame.size())
        for (uint64_t n = 0; n < grid; ++n) {
            SrawBlockDraw& d = draws[n];
            if (!d.as_last) continue;
            const BlockRect r = place_block(n, block_size, width, height);
            d.from = (*shown)->data() + block_offset(r, width);
            d.in_arena = false;
            d.stride = width * 4;
            d.rows = r.rows;
        }
    if (grid != 0) draw_blocks(out, size, block_size, draws, context.records.data());
    remember_as_last(context);
    return frame;
}

void Buffer_SRAW::remember_as_last(DecodeContext& context) const {
    const FrameEntries* layer = context.layer();
    if (layer == nullptr || frame_index >= layer->frame_table.size()) return;
    const uint64_t position = layer->frame_table[frame_index];
    if (position < layer->entry_count() && layer->pixel_buffer_at(position) == this)
        context.last_sraw = DecodeContext::LastSraw{layer, position, block_size};
}

void Buffer_SRAW::ensure_decoded(DecodeContext& context) {
    if (!cache) unroll_source_to_cache(context);
}

}  // namespace kes

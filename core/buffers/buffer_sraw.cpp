#include "buffers/buffer_sraw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "buffers/block_grid.hpp"
#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/bytes.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

// SRAW payload header: 8 bytes, block size at +8, length V of a variable
// section at +12, 4 bytes; the variable section follows at +20 and the
// block records after it. Record n describes block n of the grid: a pixel
// record is a length L > 0 and L bytes of run-length stream holding the
// packed block; a reference record is a length 0, a frames-back count and a
// block index (12 bytes in all).
constexpr uint64_t kHeaderSize = 20;
constexpr uint64_t kReferenceSize = 12;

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

// Room for one 12-byte reference record per block of the grid. With small
// blocks the records outweigh the frame itself (a grid of 1-pixel blocks
// stores 12 bytes of references, or 9 bytes of pixel record, per 4-byte
// pixel), so the payload bound has to grow with the number of blocks.
uint64_t record_allowance(uint64_t block_size, const FrameSize& size) {
    if (block_size == 0 || size.width() == 0 || size.height() == 0) return 0;
    // At most one block per pixel, so this stays below 3 * kMaxFrameBytes.
    return blocks_across(size.width(), block_size) * blocks_across(size.height(), block_size) * kReferenceSize;
}

// Bytes a pixel record may decode to: one whole block, and never more than
// the frame. Blocks are drawn with the row length of the block they land
// in, so no drawing reads past that.
uint64_t record_output_limit(uint64_t block_size, const FrameSize& size) {
    uint64_t block = 0;
    if (__builtin_mul_overflow(block_size, block_size, &block) || __builtin_mul_overflow(block, uint64_t(4), &block))
        return size.bytes();
    return std::min(block, size.bytes());
}

// Byte offset of the top-left pixel of block `r` in a frame `width` wide.
inline uint64_t block_offset(const BlockRect& r, uint64_t width) { return (r.y0 * width + r.x0) * 4; }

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

// Appends `len` bytes to the arena and returns where they start.
uint64_t arena_append(Bytes& arena, const uint8_t* data, uint64_t len) {
    const uint64_t at = arena.size();
    arena.resize(size_t(at + len));
    if (len != 0) std::memcpy(arena.data() + at, data, size_t(len));
    return at;
}

// The rows of block `t` of `frame` back to back, appended to the arena.
uint64_t arena_append_block(Bytes& arena, const uint8_t* frame, uint64_t width, const BlockRect& t) {
    const uint64_t at = arena.size();
    const uint64_t row = t.cols * 4;
    arena.resize(size_t(at + row * t.rows));
    for (uint64_t i = 0; i < t.rows; ++i)
        std::memcpy(arena.data() + at + i * row, frame + block_offset(t, width) + i * width * 4, size_t(row));
    return at;
}

// Block `index` of an earlier frame (the packed block sample_block gives,
// for this frame's block size) drawn into block `r`. Where the two blocks
// have the same width and the earlier frame holds the whole block, the rows
// are taken straight from that frame; otherwise the sample is made.
SrawBlockDraw sampled_draw(const BlockRect& r, const Buffer& earlier, uint64_t index, uint64_t block_size,
                           Bytes& arena) {
    if (!earlier.cache || r.cols == 0 || r.rows == 0) return {};
    const uint64_t width = earlier.size.width();
    const BlockRect s = place_block(index, block_size, width, earlier.size.height());
    if (s.cols == 0 || s.rows == 0) return {};
    const Bytes& from = *earlier.cache;
    if (s.cols == r.cols && from.size() >= ((s.y0 + s.rows - 1) * width + s.x0 + s.cols) * 4) {
        SrawBlockDraw d;
        d.from = from.data() + block_offset(s, width);
        d.stride = width * 4;
        d.rows = std::min(r.rows, s.rows);
        return d;
    }
    const Bytes sample = earlier.sample_block(index, block_size);
    return packed_draw(r, arena_append(arena, sample.data(), sample.size()), sample.size());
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
                if (src != nullptr) std::memcpy(line + start, src, size_t(end - start));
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

// The SRAW payload of `pieces`, inflated. Damaged or hostile data must not
// make decoding allocate without bound: the payload may inflate to at most
// 20 + V (up to 16 MiB) + 2 * frame bytes + 12 bytes per block + 1 MiB in
// all (each piece gets what the earlier ones left; a piece that would pass
// that fails like any piece that cannot be inflated), and a pixel record
// keeps at most one block's bytes of what it decodes to.
ByteSpan inflate_payload(const SpanList& pieces, const FrameSize& size, PayloadInflater& inflater) {
    const PeekedHeader head = peek_header(pieces);
    const uint64_t limit = payload_inflate_limit(kHeaderSize, size) +
                           std::min(head.variable_length, kMaxVariableSection) +
                           record_allowance(head.block_size, size);
    return inflater.inflate(pieces, limit, kHeaderSize + size.bytes() / 4);
}

}  // namespace

std::vector<uint64_t> Buffer_SRAW::frames_back_drawn(DecodeContext& context) const {
    std::vector<uint64_t> back;
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) return back;
    const ByteSpan payload = inflate_payload(*pieces, size, context.inflater);
    const uint8_t* data = payload.ptr;
    const uint64_t total = payload.len;
    if (total < kHeaderSize || kHeaderSize + read_be32(data + 12) > total) return back;
    // The records are walked as decoding walks them (a record cut short ends
    // the list), without decoding any pixels.
    std::vector<std::pair<uint64_t, uint64_t>> references;  // (frames back, block index)
    uint64_t records = 0;
    for (uint64_t p = kHeaderSize + read_be32(data + 12); total - p >= 4; ++records) {
        const uint32_t len = read_be32(data + p);
        if (len == 0) {
            if (total - p < kReferenceSize) break;
            references.emplace_back(read_be32(data + p + 4), read_be32(data + p + 8));
            p += kReferenceSize;
            continue;
        }
        if (len > total - p - 4) {
            ++records;
            break;
        }
        p += 4 + uint64_t(len);
    }
    // A reference naming a block past the last record draws nothing.
    for (const auto& [frames_back, block] : references)
        if (frames_back > 0 && block < records) back.push_back(frames_back);
    std::sort(back.begin(), back.end());
    back.erase(std::unique(back.begin(), back.end()), back.end());
    return back;
}

Buffer_SRAW::Buffer_SRAW(const FrameSize& frame_size, const SpanSource& src, const std::shared_ptr<LayerFrames>& owner,
                         const uint64_t& index)
    : layer(owner), frame_index(index) {
    size = frame_size;
    source = src;
}

void Buffer_SRAW::unroll_source_to_cache(DecodeContext& context) {
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) {
        diag_print(DiagStream::Out, "Source incorrect\n");
        return;
    }

    const ByteSpan payload = inflate_payload(*pieces, size, context.inflater);
    const uint8_t* data = payload.ptr;
    const uint64_t total = payload.len;

    if (total < kHeaderSize) {
        diag_print(DiagStream::Out, "SRAW payload too short: {} bytes\n", total);
        cache.reset();
        return;
    }
    block_size = read_be32(data + 8);
    uint64_t p = kHeaderSize + read_be32(data + 12);
    if (p > total) {
        diag_print(DiagStream::Out, "SRAW payload too short: {} bytes\n", total);
        cache.reset();
        return;
    }

    // The frame is made now: a pixel record that fills its own block is
    // drawn straight into it while parsing. Every other byte is written
    // once, below.
    const uint64_t width = size.width();
    const uint64_t height = size.height();
    Bytes frame = context.take_frame();
    frame.resize(size_t(size.bytes()));
    uint8_t* out = frame.data();

    // Parse: one entry per record, every pixel record decoded now.
    std::vector<SrawEntry>& entries = context.entries;
    Bytes& arena = context.records;
    Bytes& decoded = context.block;
    entries.clear();
    arena.clear();
    const uint64_t record_limit = record_output_limit(block_size, size);
    while (total - p >= 4) {
        const uint32_t len = read_be32(data + p);
        if (len == 0) {
            if (total - p < kReferenceSize) break;  // a reference cut short: ignored
            entries.push_back(SrawEntry{SrawEntry::Reference, read_be32(data + p + 8), read_be32(data + p + 4)});
            p += kReferenceSize;
            continue;
        }
        // A record running past the payload decodes the bytes that remain
        // and is the last one read.
        const uint64_t left = total - p - 4;
        const uint64_t take = std::min<uint64_t>(len, left);
        decoded.resize(size_t(std::min(record_limit, (take / 5 + 1) * 512)));
        uint64_t written = 0;
        if (decode_rle_into(data + p + 4, take, 0, decoded.data(), decoded.size(), written)) {
            const BlockRect r = place_block(entries.size(), block_size, width, height);
            if (r.cols != 0 && written == r.cols * r.rows * 4) {
                for (uint64_t i = 0; i < r.rows; ++i)
                    std::memcpy(out + block_offset(r, width) + i * width * 4, decoded.data() + i * r.cols * 4,
                                size_t(r.cols * 4));
                entries.push_back(SrawEntry{SrawEntry::InFrame, 0, 0});
            } else {
                entries.push_back(SrawEntry{SrawEntry::Packed, arena_append(arena, decoded.data(), written), written});
            }
        } else {
            entries.push_back(SrawEntry{SrawEntry::Failed, 9999, 0});
            diag_print(DiagStream::Out, "FAILED\n");
        }
        if (len > left) break;
        p += 4 + uint64_t(len);
    }

    // Assembly, in record order: what each block draws. The rules depend on
    // that order (a reference within the frame sees its entry as it stands
    // at that moment), the copying itself does not.
    if (block_size == 0 || width == 0 || height == 0) {
        // No block of the grid has pixels. A 0 x N frame has no bytes (and
        // no buffer to pass to memset).
        if (!frame.empty()) std::memset(out, 255, frame.size());
    }
    const uint64_t grid = (block_size == 0 || width == 0 || height == 0)
                              ? 0
                              : blocks_across(width, block_size) * blocks_across(height, block_size);
    std::vector<SrawBlockDraw>& draws = context.draws;
    draws.assign(size_t(grid), SrawBlockDraw{});
    std::shared_ptr<LayerFrames> owner;  // locked at the first block of an earlier frame
    bool owner_locked = false;

    for (uint64_t n = 0; n < entries.size(); ++n) {
        const BlockRect r = place_block(n, block_size, width, height);
        const SrawEntry entry = entries[n];
        SrawBlockDraw draw;
        switch (entry.kind) {
            case SrawEntry::InFrame:
                draw.done = true;
                break;
            case SrawEntry::Packed:
                draw = packed_draw(r, entry.a, entry.b);
                break;
            case SrawEntry::Failed:
                diag_print(DiagStream::Out, "FAILED PARSE!\n");
                cache.reset();
                return;
            case SrawEntry::Sampled:
                break;  // only ever made by the case below, for an earlier n
            case SrawEntry::Reference: {
                if (entry.a >= entries.size()) break;
                if (entry.b == 0) {
                    // A block of this frame, as its entry stands right now.
                    const SrawEntry& target = entries[entry.a];
                    if (target.kind == SrawEntry::Packed) {
                        draw = packed_draw(r, target.a, target.b);
                    } else if (target.kind == SrawEntry::Sampled) {
                        draw = sampled_draw(r, *target.source, target.a, block_size, arena);
                    } else if (target.kind == SrawEntry::InFrame) {
                        // Its pixels are the rows of its own block.
                        const BlockRect t = place_block(entry.a, block_size, width, height);
                        if (t.cols == r.cols && r.cols != 0) {
                            draw.from = out + block_offset(t, width);
                            draw.stride = width * 4;
                            draw.rows = std::min(r.rows, t.rows);
                        } else {
                            draw = packed_draw(r, arena_append_block(arena, out, width, t), t.cols * t.rows * 4);
                        }
                    } else {
                        diag_print(DiagStream::Out, "TIME TRAVEL FAILED!\n");
                    }
                    break;
                }
                // A block of an earlier frame of the layer. A count reaching
                // before the first frame is an out-of-range error.
                if (!owner_locked) {
                    owner = layer.lock();
                    owner_locked = true;
                }
                if (!owner) break;
                if (entry.b > frame_index || frame_index - entry.b >= owner->frame_table.size())
                    throw std::out_of_range(fmt::format(
                        "SRAW frame {} takes block {} from {} frames back, before the layer's first frame",
                        frame_index, entry.a, entry.b));
                const uint64_t position = owner->frame_table[frame_index - entry.b];
                if (position >= owner->buffers.size())
                    throw std::out_of_range(fmt::format("SRAW frame {} refers to frame entry {} of {}", frame_index,
                                                        position, owner->buffers.size()));
                const std::unique_ptr<BufferVariant>& earlier = owner->buffers[position];
                if (!earlier) break;
                // Only a frame with pixels of its own is sampled; repeats draw nothing.
                const Buffer* source_frame = std::get_if<Buffer_DBOD>(earlier.get());
                if (source_frame == nullptr) source_frame = std::get_if<Buffer_SRAW>(earlier.get());
                if (source_frame == nullptr) break;
                context.wait_decoded(position);
                draw = sampled_draw(r, *source_frame, entry.a, block_size, arena);
                entries[n] = SrawEntry{SrawEntry::Sampled, entry.a, 0, source_frame};
                break;
            }
        }
        if (n < grid) draws[n] = draw;
    }
    if (grid != 0) draw_blocks(out, size, block_size, draws, arena.data());
    cache = std::move(frame);
}

void Buffer_SRAW::unroll_source_to_cache() {
    DecodeContext context;
    unroll_source_to_cache(context);
}

void Buffer_SRAW::ensure_decoded(DecodeContext& context) {
    if (!cache) unroll_source_to_cache(context);
}

void Buffer_SRAW::ensure_decoded() {
    if (!cache) unroll_source_to_cache();
}

}  // namespace kes

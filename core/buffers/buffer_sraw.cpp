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

// Draws a packed block (rows of r.cols pixels back to back) into block `r`
// of the frame, row by row. A packed block shorter than the block draws
// only the whole rows it holds. Returns the number of rows drawn.
uint64_t draw_packed(uint8_t* frame, uint64_t width, const BlockRect& r, const uint8_t* packed, uint64_t len) {
    if (r.cols == 0 || r.rows == 0) return 0;
    const uint64_t row_bytes = r.cols * 4;
    const uint64_t rows = std::min<uint64_t>(r.rows, len / row_bytes);
    for (uint64_t i = 0; i < rows; ++i)
        std::memcpy(frame + ((r.y0 + i) * width + r.x0) * 4, packed + i * row_bytes, row_bytes);
    return rows;
}

// Draws block `index` of an earlier frame (the packed block sample_block
// gives, for this frame's block size) into block `r`. Where the two blocks
// have the same width and the earlier frame is whole, the rows are copied
// straight from that frame; otherwise the sample is made first.
uint64_t draw_sampled(uint8_t* frame, uint64_t width, const BlockRect& r, const Buffer& earlier, uint64_t index,
                      uint64_t block_size, DecodeContext& context) {
    if (!earlier.cache || r.cols == 0 || r.rows == 0) return 0;
    const BlockRect s = place_block(index, block_size, earlier.size.width(), earlier.size.height());
    if (s.cols == 0 || s.rows == 0) return 0;
    const Bytes& from = *earlier.cache;
    const uint64_t end = ((s.y0 + s.rows - 1) * width + s.x0 + s.cols) * 4;
    if (s.cols == r.cols && earlier.size.width() == width && from.size() >= end) {
        const uint64_t rows = std::min(r.rows, s.rows);
        const uint64_t row_bytes = r.cols * 4;
        for (uint64_t i = 0; i < rows; ++i)
            std::memcpy(frame + ((r.y0 + i) * width + r.x0) * 4, from.data() + ((s.y0 + i) * width + s.x0) * 4,
                        row_bytes);
        return rows;
    }
    context.sample = earlier.sample_block(index, block_size);
    return draw_packed(frame, width, r, context.sample.data(), context.sample.size());
}

// Opaque white over rows [from, r.rows) of block `r`.
void fill_white(uint8_t* frame, uint64_t width, const BlockRect& r, uint64_t from) {
    for (uint64_t i = from; i < r.rows; ++i) std::memset(frame + ((r.y0 + i) * width + r.x0) * 4, 255, r.cols * 4);
}

}  // namespace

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

    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 20 + V (up to 16 MiB) + 2 *
    // frame bytes + 12 bytes per block + 1 MiB in all (each piece gets what
    // the earlier ones left; a piece that would pass that fails like any
    // piece that cannot be inflated), and a pixel record keeps at most one
    // block's bytes of what it decodes to.
    const PeekedHeader head = peek_header(*pieces);
    const uint64_t limit = payload_inflate_limit(kHeaderSize, size) +
                           std::min(head.variable_length, kMaxVariableSection) +
                           record_allowance(head.block_size, size);
    const ByteSpan payload = context.inflater.inflate(*pieces, limit, kHeaderSize + size.bytes() / 4);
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

    // Parse: one entry per record, every pixel record decoded now, back to
    // back into the record arena.
    std::vector<SrawEntry>& entries = context.entries;
    Bytes& records = context.records;
    entries.clear();
    records.clear();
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
        const uint64_t at = records.size();
        records.resize(size_t(at + std::min(record_limit, (take / 5 + 1) * 512)));
        uint64_t written = 0;
        if (decode_rle_into(data + p + 4, take, 0, records.data() + at, records.size() - at, written)) {
            records.resize(size_t(at + written));
            entries.push_back(SrawEntry{SrawEntry::Packed, at, written});
        } else {
            records.resize(size_t(at));
            entries.push_back(SrawEntry{SrawEntry::Failed, 9999, 0});
            diag_print(DiagStream::Out, "FAILED\n");
        }
        if (len > left) break;
        p += 4 + uint64_t(len);
    }

    // Assembly: every block of the grid is written once, by its own entry;
    // rows no entry draws are opaque white.
    const uint64_t width = size.width();
    const uint64_t height = size.height();
    Bytes frame;
    frame.resize(size_t(size.bytes()));
    uint8_t* out = frame.data();

    for (uint64_t n = 0; n < entries.size(); ++n) {
        const BlockRect r = place_block(n, block_size, width, height);
        const SrawEntry entry = entries[n];
        uint64_t drawn = 0;
        switch (entry.kind) {
            case SrawEntry::Packed:
                drawn = draw_packed(out, width, r, records.data() + entry.a, entry.b);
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
                    if (target.kind == SrawEntry::Packed)
                        drawn = draw_packed(out, width, r, records.data() + target.a, target.b);
                    else if (target.kind == SrawEntry::Sampled)
                        drawn = draw_sampled(out, width, r, *target.source, target.a, block_size, context);
                    else
                        diag_print(DiagStream::Out, "TIME TRAVEL FAILED!\n");
                    break;
                }
                // A block of an earlier frame of the layer. A count reaching
                // before the first frame is an out-of-range error.
                const std::shared_ptr<LayerFrames> owner = layer.lock();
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
                drawn = draw_sampled(out, width, r, *source_frame, entry.a, block_size, context);
                entries[n] = SrawEntry{SrawEntry::Sampled, entry.a, 0, source_frame};
                break;
            }
        }
        fill_white(out, width, r, drawn);
    }
    // Blocks of the grid that no record describes, or the whole frame when
    // the block size leaves the grid without pixels.
    if (block_size == 0 || width == 0 || height == 0) {
        std::memset(out, 255, frame.size());
    } else {
        const uint64_t grid = blocks_across(width, block_size) * blocks_across(height, block_size);
        for (uint64_t n = entries.size(); n < grid; ++n) fill_white(out, width, place_block(n, block_size, width, height), 0);
    }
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

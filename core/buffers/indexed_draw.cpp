#include "buffers/indexed_draw.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "buffers/block_grid.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/loaded_pieces.hpp"

namespace kes {

namespace {

// Copies block `from` of `src` into block `to` of `dst` (both frames
// `width` wide; the blocks have the same shape).
void copy_block(uint8_t* dst, const BlockRect& to, const uint8_t* src, const BlockRect& from, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memcpy(dst + pixel_offset(to.x0, to.y0 + i, width), src + pixel_offset(from.x0, from.y0 + i, width),
                    size_t(to.cols * 4));
}

// Writes a packed block (rows of to.cols pixels back to back) into block `to`.
void draw_packed(uint8_t* dst, const BlockRect& to, const uint8_t* packed, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memcpy(dst + pixel_offset(to.x0, to.y0 + i, width), packed + i * to.cols * 4, size_t(to.cols * 4));
}

void fill_white(uint8_t* dst, const BlockRect& to, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memset(dst + pixel_offset(to.x0, to.y0 + i, width), 255, size_t(to.cols * 4));
}

uint64_t stored_bytes(const LayerFrames& layer, uint64_t position) {
    const Buffer* buffer = pixel_buffer(layer.buffers[position]);
    const SpanList* pieces = buffer != nullptr ? std::get_if<SpanList>(&buffer->source) : nullptr;
    return pieces != nullptr ? kes::stored_bytes(*pieces) : 0;
}

}  // namespace

void draw_indexed_frame(const LayerFrames& layer, const BlockSourceIndex& index, uint64_t position,
                        std::optional<uint64_t> like, const FrameAtHand& at_hand, DecodeContext& context,
                        Bytes& frame, MemoryReservation* counted) {
    const IndexedFrame& indexed = index.indexed(position);
    const FrameSize& size = pixel_buffer(layer.buffers[position])->size;
    const uint64_t width = size.width(), height = size.height(), bs = indexed.block_size;
    const uint64_t grid = indexed.blocks.size();
    // What the context's tables say about the last frame it decoded no
    // longer holds.
    context.last_sraw = {};
    frame.resize(size_t(size.bytes()));
    uint8_t* out = frame.data();
    if (grid == 0) {
        if (!frame.empty()) std::memset(out, 255, frame.size());
        return;
    }

    // The frame drawn before, when it is at hand on the same grid.
    const IndexedFrame* before = nullptr;
    const Bytes* before_bytes = nullptr;
    if (like && *like < index.indexed()) {
        const IndexedFrame& l = index.indexed(*like);
        const Bytes* bytes = at_hand(*like);
        if (l.outcome == IndexedFrame::Drawn && l.block_size == bs && l.blocks.size() == grid && bytes != nullptr &&
            bytes->size() == frame.size()) {
            before = &l;
            before_bytes = bytes;
        }
    }

    // Blocks unchanged since the frame before, copied row by row in runs of
    // neighbouring blocks; white blocks filled; the rest listed by the frame
    // and record they show.
    std::vector<std::pair<BlockSource, uint64_t>> drawn;
    const uint64_t per_row = blocks_across(width, bs);
    for (uint64_t row_start = 0; row_start < grid; row_start += per_row) {
        const uint64_t row_end = std::min(grid, row_start + per_row);
        for (uint64_t n = row_start; n < row_end;) {
            const BlockSource& s = indexed.blocks[n];
            if (before != nullptr && s.shows_record_of(before->blocks[n])) {
                uint64_t end = n + 1;
                while (end < row_end && indexed.blocks[end].shows_record_of(before->blocks[end])) ++end;
                const BlockRect first = place_block(n, bs, width, height);
                const BlockRect last = place_block(end - 1, bs, width, height);
                const uint64_t x0 = first.x0, cols = last.x0 + last.cols - first.x0;
                for (uint64_t i = 0; i < first.rows; ++i) {
                    const uint64_t at = pixel_offset(x0, first.y0 + i, width);
                    std::memcpy(out + at, before_bytes->data() + at, size_t(cols * 4));
                }
                n = end;
                continue;
            }
            if (s.position == BlockSource::kWhite) fill_white(out, place_block(n, bs, width, height), width);
            else drawn.emplace_back(s, n);
            ++n;
        }
    }

    // Grouped by the frame holding the record, so that each such frame is
    // inflated once, and by record, so that each record is decoded once.
    std::sort(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) {
        return a.first.position != b.first.position ? a.first.position < b.first.position
                                                     : a.first.record < b.first.record;
    });
    Bytes& block = context.block;
    for (size_t i = 0; i < drawn.size();) {
        const uint64_t from = drawn[i].first.position;
        size_t end = i;
        while (end < drawn.size() && drawn[end].first.position == from) ++end;
        const Bytes* decoded = from == position ? nullptr : at_hand(from);
        if (decoded != nullptr && decoded->size() == frame.size()) {
            for (; i < end; ++i)
                copy_block(out, place_block(drawn[i].second, bs, width, height), decoded->data(),
                           place_block(drawn[i].first.record, bs, width, height), width);
            continue;
        }
        const IndexedFrame& source = index.indexed(from);
        ByteSpan payload;
        {
            const LoadedPieces loaded(layer, from, counted);
            // No more than the index measured, which is what was counted.
            context.payload_limit = source.payload_bytes.value_or(UINT64_MAX);
            payload = std::get<Buffer_SRAW>(*layer.buffers[from]).inflate_payload(context);
            context.payload_limit = UINT64_MAX;
        }
        for (; i < end;) {
            const uint64_t record_number = drawn[i].first.record;
            const BlockRect first = place_block(drawn[i].second, bs, width, height);
            const IndexedRecord* record = source.find_record(record_number);
            const uint64_t bytes = first.cols * first.rows * 4;
            block.resize(size_t(bytes));
            uint64_t written = 0;
            // Each record fills its own block exactly (so says the index),
            // and every block showing it has that shape.
            const bool inside = record != nullptr && record->offset <= payload.len &&
                                record->length <= payload.len - record->offset;
            const bool ok = inside &&
                            decode_rle_into(payload.ptr + record->offset, record->length, 0, block.data(), bytes,
                                            written) &&
                            written == bytes;
            for (; i < end && drawn[i].first.record == record_number; ++i) {
                const BlockRect to = place_block(drawn[i].second, bs, width, height);
                if (ok) draw_packed(out, to, block.data(), width);
                else fill_white(out, to, width);
            }
        }
    }
}

std::vector<uint64_t> indexed_record_frames(const BlockSourceIndex& index, uint64_t position) {
    std::vector<uint64_t> frames;
    for (const BlockSource& s : index.indexed(position).blocks)
        if (s.position < BlockSource::kComplex && s.position != position) frames.push_back(s.position);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

IndexedDrawCost indexed_draw_cost(const LayerFrames& layer, const BlockSourceIndex& index, uint64_t position,
                                  const std::vector<uint64_t>& record_frames) {
    IndexedDrawCost cost;
    auto add = [&](uint64_t q) {
        // Drawable frames inflated without a complaint: the size is known.
        const uint64_t payload = index.indexed(q).payload_bytes.value_or(0);
        const uint64_t inflating = inflate_memory_bound(stored_bytes(layer, q), payload, payload);
        cost.buffers = std::max(cost.buffers, inflating);
        cost.stored = std::max(cost.stored, unread_bytes(layer, q));
    };
    add(position);
    for (uint64_t q : record_frames) add(q);
    // One decoded record: a block.
    const uint64_t block = index.indexed(position).block_size;
    const uint64_t frame = pixel_buffer(layer.buffers[position])->size.bytes();
    cost.buffers = saturating_add(cost.buffers, std::min(frame, saturating_mul(saturating_mul(block, block), 4)));
    return cost;
}

}  // namespace kes

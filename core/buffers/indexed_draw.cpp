#include "buffers/indexed_draw.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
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

// Draws block `from` of a decoded frame `src` (of the same width) into
// block `to` of the same shape, as a sample of it is drawn: a frame that
// decoded short (a DBOD stream may) gives zeros for the bytes it lacks.
void draw_sample(uint8_t* dst, const BlockRect& to, const Bytes& src, const BlockRect& from, uint64_t width) {
    const uint64_t row_bytes = to.cols * 4;
    for (uint64_t i = 0; i < to.rows; ++i) {
        uint8_t* row = dst + pixel_offset(to.x0, to.y0 + i, width);
        const uint64_t at = pixel_offset(from.x0, from.y0 + i, width);
        const uint64_t have = at < src.size() ? std::min<uint64_t>(row_bytes, src.size() - at) : 0;
        if (have != 0) std::memcpy(row, src.data() + at, size_t(have));
        if (have < row_bytes) std::memset(row + have, 0, size_t(row_bytes - have));
    }
}

uint64_t stored_bytes(const LayerFrames& layer, uint64_t position) {
    const Buffer* buffer = pixel_buffer(layer.buffers[position]);
    const SpanList* pieces = buffer != nullptr ? std::get_if<SpanList>(&buffer->source) : nullptr;
    return pieces != nullptr ? kes::stored_bytes(*pieces) : 0;
}

}  // namespace

void draw_indexed_frame(const LayerFrames& layer, const BlockSourceIndex& index, uint64_t position,
                        const DrawFrom& from, DecodeContext& context, Bytes& frame, MemoryReservation* counted) {
    const FrameAtHand& at_hand = from.at_hand;
    const std::optional<uint64_t>& like = from.like;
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
    BlockSources::Cursor blocks(indexed.blocks);
    std::optional<BlockSources::Cursor> blocks_before;
    if (before != nullptr) blocks_before.emplace(before->blocks);
    for (uint64_t row_start = 0; row_start < grid; row_start += per_row) {
        const uint64_t row_end = std::min(grid, row_start + per_row);
        for (uint64_t n = row_start; n < row_end;) {
            const BlockSource s = blocks.at(n);
            if (before != nullptr && s.shows_record_of(blocks_before->at(n))) {
                uint64_t end = n + 1;
                while (end < row_end && blocks.at(end).shows_record_of(blocks_before->at(end))) ++end;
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
            else if (!(from.base && s.position == *from.base && s.sampled() && s.block() == n)) drawn.emplace_back(s, n);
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
        const uint64_t source_frame = drawn[i].first.position;
        size_t end = i;
        while (end < drawn.size() && drawn[end].first.position == source_frame &&
               drawn[end].first.sampled() == drawn[i].first.sampled())
            ++end;
        if (drawn[i].first.sampled()) {
            const Bytes* decoded = from.sampled(source_frame);
            for (; i < end; ++i) {
                const BlockRect to = place_block(drawn[i].second, bs, width, height);
                if (decoded == nullptr) fill_white(out, to, width);
                else draw_sample(out, to, *decoded, place_block(drawn[i].first.block(), bs, width, height), width);
            }
            continue;
        }
        const Bytes* decoded = source_frame == position ? nullptr : at_hand(source_frame);
        if (decoded != nullptr && decoded->size() == frame.size()) {
            for (; i < end; ++i)
                copy_block(out, place_block(drawn[i].second, bs, width, height), decoded->data(),
                           place_block(drawn[i].first.record, bs, width, height), width);
            continue;
        }
        const IndexedFrame& source = index.indexed(source_frame);
        ByteSpan payload;
        {
            const LoadedPieces loaded(layer, source_frame, counted);
            // No more than the index measured, which is what was counted.
            context.payload_limit = source.payload_bytes.value_or(UINT64_MAX);
            payload = std::get<Buffer_SRAW>(*layer.buffers[source_frame]).inflate_payload(context);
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

namespace {

// Calls fn(n, source) for every block of the frame at `position`.
template <typename Fn>
void for_each_block(const BlockSourceIndex& index, uint64_t position, Fn&& fn) {
    const BlockSources& blocks = index.indexed(position).blocks;
    BlockSources::Cursor cursor(blocks);
    for (uint64_t n = 0; n < blocks.size(); ++n) fn(n, cursor.at(n));
}

}  // namespace

namespace {

// The frames the blocks of the frame at `position` name where `pick` says
// so (ascending, each once).
template <typename Pick>
std::vector<uint64_t> frames_named(const BlockSourceIndex& index, uint64_t position, Pick&& pick) {
    std::vector<uint64_t> frames;
    for_each_block(index, position, [&](uint64_t, const BlockSource& s) {
        if (pick(s) && (frames.empty() || frames.back() != s.position)) frames.push_back(s.position);
    });
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

}  // namespace

std::vector<uint64_t> indexed_record_frames(const BlockSourceIndex& index, uint64_t position) {
    return frames_named(index, position, [&](const BlockSource& s) { return s.is_record() && s.position != position; });
}

std::optional<uint64_t> indexed_base_frame(const BlockSourceIndex& index, uint64_t position) {
    // Blocks sampling each frame at their own places; frames sampled
    // elsewhere too are left out.
    std::map<uint64_t, uint64_t> at_own_place;
    std::set<uint64_t> elsewhere;
    for_each_block(index, position, [&](uint64_t n, const BlockSource& s) {
        if (!s.sampled()) return;
        if (s.block() == n) ++at_own_place[s.position];
        else elsewhere.insert(s.position);
    });
    std::optional<uint64_t> best;
    uint64_t most = 0;
    for (const auto& [frame, blocks] : at_own_place)
        if (blocks > most && elsewhere.count(frame) == 0) {
            most = blocks;
            best = frame;
        }
    if (most * 4 < index.indexed(position).blocks.size()) return std::nullopt;
    return best;
}

std::vector<uint64_t> indexed_sample_frames(const BlockSourceIndex& index, uint64_t position) {
    return frames_named(index, position, [](const BlockSource& s) { return s.sampled(); });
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

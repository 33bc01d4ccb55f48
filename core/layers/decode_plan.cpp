#include "layers/decode_plan.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "buffers/decode_limits.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/diagnostics.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

bool is_sraw(const Layer& layer, uint64_t position) {
    return std::holds_alternative<Buffer_SRAW>(*layer.buffers[position]);
}

}  // namespace

DecodePlan::DecodePlan(Layer& layer, Cancellation* cancellation)
    : layer_(layer), cancellation_(cancellation), own_index_(std::in_place, layer, layer.where()), index_(*own_index_) {}

DecodePlan::DecodePlan(Layer& layer, BlockSourceIndex& index, Cancellation* cancellation)
    : layer_(layer), cancellation_(cancellation), index_(index) {}

uint64_t DecodePlan::need(uint64_t position) const {
    return saturating_add(frames_[position].scratch, frames_[position].stored);
}

MakingCost making_cost(const Layer& layer, const BlockSourceIndex& index, uint64_t position, bool drawn) {
    MakingCost cost;
    if (drawn) {
        const IndexedDrawCost draw = indexed_draw_cost(layer, index, position, indexed_record_frames(index, position));
        cost.scratch = draw.buffers;
        cost.stored = draw.stored;
        // The frames it samples, made one after another and held until the
        // drawing is done (where they are not at hand already).
        // (The one made into the frame's memory holds no frame of its own.)
        const std::optional<uint64_t> base = indexed_base_frame(index, position);
        uint64_t making = 0;
        for (uint64_t q : indexed_sample_frames(index, position)) {
            const MakingCost sample = making_cost(layer, index, q, is_sraw(layer, q));
            making = std::max(making, sample.scratch);
            cost.stored = std::max(cost.stored, sample.stored);
            if (q != base) cost.scratch = saturating_add(cost.scratch, pixel_buffer(layer.buffers[q])->size.bytes());
        }
        cost.scratch = saturating_add(cost.scratch, making);
        return cost;
    }
    // An SRAW frame inflates to what the index measured.
    const std::optional<uint64_t> payload =
        position < index.indexed() ? index.indexed(position).payload_bytes : std::nullopt;
    cost.scratch = layer.decoding_bytes(position, cost.tables, payload);
    cost.stored = unread_bytes(layer, position);
    return cost;
}

void DecodePlan::measure(uint64_t position) {
    Planned& f = frames_[position];
    const MakingCost cost = making_cost(layer_, index_, position, f.route == Route::Draw);
    f.scratch = cost.scratch;
    f.tables = cost.tables;
    f.stored = cost.stored;
}

// The index grows frame by frame, by a few bytes each time. A limit it
// does not fit is refused with what indexing the rest of the frames will
// take, told from what the frames indexed so far took: a farm script that
// raises the limit to what a refusal names then gets past the index in a
// step or two rather than one frame at a time.
const IndexedFrame& DecodePlan::index_at(uint64_t position, uint64_t end) {
    try {
        return index_.at(position);
    } catch (const MemoryLimitExceeded& e) {
        const uint64_t per_frame = index_.bytes() / std::max<uint64_t>(position, 1) + 1;
        const uint64_t rest = saturating_mul(per_frame, end - position);
        if (saturating_add(memory_in_use(), rest) <= e.limit_needed()) throw;
        throw_memory_limit_exceeded("indexing the blocks of " + layer_.where(), rest);
    }
}

DecodePlan::Route DecodePlan::route_for(uint64_t position, const IndexedFrame& indexed) const {
    if (decode_every_frame_ || indexed.outcome != IndexedFrame::Drawn) return Route::Decode;
    if (given_ && std::all_of(indexed.draws_from.begin(), indexed.draws_from.end(),
                              [&](uint64_t s) { return s < position && given_(s); }))
        return Route::Decode;
    return (without_lines_ ? indexed.simple : indexed.drawable) ? Route::Draw : Route::Decode;
}

bool DecodePlan::plan(std::vector<char> asked, bool all) {
    const uint64_t n = layer_.buffers.size();
    memory_.grow(saturating_mul(n, sizeof(Planned)), "planning the decoding of " + layer_.where());
    frames_.resize(size_t(n));
    asked.resize(size_t(n), 0);
    // Only frames up to the last one asked for (or any, with `all`) are
    // looked at; the index is made in list order up to there.
    uint64_t end = 0;
    for (uint64_t p = 0; p < n; ++p) {
        if (pixel_buffer(layer_.buffers[p]) == nullptr || (asked[p] && given_ && given_(p))) asked[p] = 0;
        else if (asked[p] || all) end = p + 1;
    }
    for (uint64_t p = 0; p < end; ++p) {
        check_cancelled(cancellation_);
        index_at(p, end);
    }
    // What is made: the frames asked for, and with `all` every frame that
    // decoding prints for; the frames those draw from, down the list, up to
    // the frames at hand.
    std::vector<char> made(size_t(n), 0);
    for (uint64_t p = end; p-- > 0;) {
        if (pixel_buffer(layer_.buffers[p]) == nullptr || !(asked[p] || made[p] || all)) continue;
        if (given_ && given_(p)) continue;
        const IndexedFrame& indexed = index_.indexed(p);
        const Route route = route_for(p, indexed);
        if (asked[p] || (all && route == Route::Decode)) made[p] = 1;
        if (!made[p]) continue;
        Planned& f = frames_[p];
        f.route = route;
        f.payload = indexed.payload_bytes;
        if (route == Route::Draw) {
            f.record_frames = indexed_record_frames(index_, p);
            f.sample_frames = indexed_sample_frames(index_, p);
            continue;
        }
        if (indexed.outcome == IndexedFrame::Throws && !without_lines_) return false;
        f.sources = indexed.draws_from;
        for (uint64_t s : f.sources) {
            if (s >= p) return false;
            if (!given_ || !given_(s)) made[s] = 1;
        }
    }
    std::vector<uint64_t> last_reader(size_t(n), 0);
    std::vector<char> read(size_t(n), 0);
    for (uint64_t p = 0; p < end; ++p) {
        if (!made[p]) {
            frames_[p] = Planned{};
            continue;
        }
        order_.push_back(p);
        measure(p);
        largest_need_ = std::max(largest_need_, need(p));
        largest_tables_ = std::max(largest_tables_, frames_[p].tables);
        for (uint64_t s : frames_[p].sources) {
            read[s] = 1;
            last_reader[s] = std::max(last_reader[s], p);
        }
    }
    // Frames held at once, made one at a time: each frame read by a later
    // one lives until that one is made.
    std::vector<uint64_t> ends_at(size_t(n), 0);
    uint64_t live = 0;
    for (uint64_t p : order_) {
        minimum_frames_ = std::max(minimum_frames_, live + 1);
        live -= ends_at[p];
        if (read[p]) {
            ++live;
            ++ends_at[last_reader[p]];
        }
    }
    for (size_t k = 1; k < order_.size() && !copies_previous_; ++k)
        copies_previous_ = frames_[order_[k]].route == Route::Draw && shares_blocks(order_[k], order_[k - 1]);
    // Frames decoded read nothing more of the index: its memory goes before
    // they are made.
    if (decode_every_frame_) index_.clear();
    return true;
}

bool DecodePlan::shares_blocks(uint64_t position, uint64_t earlier) const {
    if (frames_[position].route != Route::Draw || earlier >= index_.indexed()) return false;
    const IndexedFrame& now = index_.indexed(position);
    const IndexedFrame& before = index_.indexed(earlier);
    if (before.outcome != IndexedFrame::Drawn || before.block_size != now.block_size ||
        before.blocks.size() != now.blocks.size())
        return false;
    BlockSources::Cursor blocks(now.blocks), blocks_before(before.blocks);
    for (uint64_t n = 0; n < now.blocks.size(); ++n)
        if (blocks.at(n).shows_record_of(blocks_before.at(n))) return true;
    return false;
}

Bytes DecodePlan::make(uint64_t position, DecodeContext& context, Bytes memory, MemoryReservation* counted,
                      const std::vector<std::pair<uint64_t, const Bytes*>>& at_hand,
                      std::optional<uint64_t> like) const {
    BufferVariant& entry = *layer_.buffers[position];
    if (frames_[position].route == Route::Draw) {
        Buffer& buffer = *pixel_buffer(layer_.buffers[position]);
        draw_frame_from_index(
            layer_, index_, position,
            [&](uint64_t q) -> const Bytes* {
                for (const auto& [p, bytes] : at_hand)
                    if (p == q) return bytes;
                return nullptr;
            },
            like, context, memory, counted);
        buffer.cache = std::move(memory);
        return {};
    }
    const LoadedPieces loaded(layer_, position, counted);
    // The tables of its grid (of the largest grid, for a context that keeps
    // them), and its payload as the index measured it, are in the frame's
    // reservation.
    context.tables_counted = decode_every_frame_ ? largest_tables_ : frames_[position].tables;
    struct DropTables {
        DecodeContext& context;
        bool drop;
        ~DropTables() {
            if (drop) context.drop_tables();
        }
    } drop{context, !decode_every_frame_};
    struct PayloadLimit {
        DecodeContext& context;
        ~PayloadLimit() { context.payload_limit = UINT64_MAX; }
    } limit{context};
    context.payload_limit = frames_[position].payload.value_or(UINT64_MAX);
    context.next_frame = std::move(memory);
    std::visit([&](auto& b) { b.ensure_decoded(context); }, entry);
    // Unused when decoding failed early.
    return std::move(context.next_frame);
}

namespace {

// Makes the frame at `position`, which blocks of other frames sample (a
// DBOD frame, or an SRAW frame the index says is samplable), apart from its
// buffer: decoded, or drawn from the index (copying from the frames
// `at_hand` gives). `memory` is used for it, or left as it was when making
// it yields no frame. Prints nothing: what it prints belongs to its own
// turn in the list.
FrameCache make_sampled_frame(const Layer& layer, const BlockSourceIndex& index, uint64_t position,
                              DecodeContext& context, MemoryReservation* counted, const FrameAtHand& at_hand,
                              Bytes& memory) {
    DiagCapture quiet(DiagCapture::Discard);
    if (is_sraw(layer, position)) {
        DrawFrom from;
        from.at_hand = at_hand;
        draw_indexed_frame(layer, index, position, from, context, memory, counted);
        return std::move(memory);
    }
    const LoadedPieces loaded(layer, position, counted);
    context.next_frame = std::move(memory);
    FrameCache made = std::get<Buffer_DBOD>(*layer.buffers[position]).decode(context);
    memory = std::move(context.next_frame);
    return made;
}

}  // namespace

void draw_frame_from_index(const Layer& layer, const BlockSourceIndex& index, uint64_t position,
                           const FrameAtHand& at_hand, std::optional<uint64_t> like, DecodeContext& context,
                           Bytes& frame, MemoryReservation* counted) {
    DrawFrom from;
    from.at_hand = at_hand;
    from.like = like;
    // The frame most blocks sample at their own place is made into the
    // frame's memory first, unless it is at hand to copy from.
    std::optional<uint64_t> base = indexed_base_frame(index, position);
    if (base && at_hand(*base) != nullptr) base.reset();
    if (base) {
        FrameCache made = make_sampled_frame(layer, index, *base, context, counted, at_hand, frame);
        if (made) {
            // A frame that decoded short (a DBOD stream may) gives zeros
            // for the bytes it lacks, as its samples do.
            frame = std::move(*made);
            const size_t have = frame.size(), bytes = size_t(pixel_buffer(layer.buffers[position])->size.bytes());
            frame.resize(bytes);
            if (have < bytes) std::memset(frame.data() + have, 0, bytes - have);
            from.base = base;
        }
    }
    // The other frames it samples that are not at hand, made one after another.
    std::vector<std::pair<uint64_t, FrameCache>> made;
    for (uint64_t q : indexed_sample_frames(index, position)) {
        if (q == base || at_hand(q) != nullptr) continue;
        Bytes memory;
        made.emplace_back(q, make_sampled_frame(layer, index, q, context, counted, at_hand, memory));
    }
    from.sampled = [&](uint64_t q) -> const Bytes* {
        if (q == base) return nullptr;  // made into the frame, or yields no frame
        for (const auto& [p, f] : made)
            if (p == q) return f ? &*f : nullptr;
        return at_hand(q);
    };
    draw_indexed_frame(layer, index, position, from, context, frame, counted);
}

}  // namespace kes

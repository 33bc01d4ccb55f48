// Decoding or dropping all of a layer's frames at once.
//
// The frames with pixels of their own are made by the layer's planned
// decoding (PlannedDecoding), every one of them asked for and held once
// made: on the calling thread, and with more threads asked for on a
// WorkPool of the others, which the calling thread helps while it waits.
// What the frames hold was reserved before decoding began (guarded_decode),
// so a frame starts as soon as a thread is free for it and the frames it
// reads are done. Its lines are printed in list order with what the repeats
// print, which is what decoding the list one entry after another prints.
//
// Where no plan can be made (a block refers to a frame the layer does not
// hold, or to a later one: only decoding in list order reports that as it
// should; or the plan's index does not fit within the memory limit), or
// some frames are decoded already, the list is decoded one entry after
// another on the calling thread: the reference whose frames and lines the
// planned decoding's equal.
#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "buffers/decode_context.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/thread_limit.hpp"
#include "container/work_pool.hpp"
#include "layers/frame_pool.hpp"
#include "layers/layer.hpp"
#include "layers/planned_decoding.hpp"

namespace kes {

namespace {

void ensure_decoded(BufferVariant& entry, DecodeContext& context) {
    std::visit([&](auto& buffer) { buffer.ensure_decoded(context); }, entry);
}

// The list position of the frame whose data decoding the entry at
// `position` reads: its own, or a repeat's target's (which decodes its
// target again when that failed). The frame table gives the target's
// position from its position among the images.
uint64_t data_position(const LayerFrames& layer, uint64_t position) {
    return layer.repeat_target_position(position).value_or(position);
}

// Decodes the entry at `position`, its stored data read for as long as it
// decodes, within `pieces` (a reservation the size of the largest frame's
// stored data, handed back when the pieces are dropped).
void decode_entry(LayerFrames& layer, uint64_t position, DecodeContext& context, MemoryReservation& pieces) {
    const LoadedPieces loaded(layer, data_position(layer, position), &pieces);
    ensure_decoded(*layer.buffers[position], context);
}

// Every entry in list order on the calling thread: SRAW frames reuse blocks
// of earlier frames, and a repeat's target always lies before it. Nothing
// is copied. `stored`: the largest stored data of a frame, read within
// `frame_memory`.
void decode_in_list_order(LayerFrames& layer, uint64_t tables_counted, uint64_t stored,
                          MemoryReservation& frame_memory, Cancellation* cancellation) {
    DecodeContext context;
    context.set_layer(&layer);
    context.tables_counted = tables_counted;
    MemoryReservation pieces = frame_memory.split(stored);
    struct GiveBack {
        MemoryReservation& to;
        MemoryReservation& pieces;
        ~GiveBack() { to.absorb(std::move(pieces)); }
    } give_back{frame_memory, pieces};
    for (uint64_t position = 0; position < layer.buffers.size(); ++position) {
        const std::unique_ptr<BufferVariant>& entry = layer.buffers[position];
        check_cancelled(cancellation);
        if (!usable(entry)) continue;
        const Buffer* own = pixel_buffer(entry);
        if (own != nullptr && !own->has_buffer()) context.next_frame = FramePool::instance().take(own->size.bytes());
        decode_entry(layer, position, context, pieces);
        FramePool::instance().give(std::move(context.next_frame));
    }
}

// The host of a whole-layer decoding: every frame is wanted and kept once
// made. The frames and what `threads` decodings hold at once were reserved
// before decoding began, so a frame may start whenever fewer are in flight
// (each in flight is lent its stored data out of that reservation).
class HoldEveryFrame final : public PlannedDecoding::Host {
public:
    HoldEveryFrame(MemoryReservation& reserved, unsigned threads) : reserved_(reserved), threads_(threads) {}
    void watch(const PlannedDecoding& decoding) { decoding_ = &decoding; }

    bool room_to_make(uint64_t, bool forced) override { return forced || decoding_->in_flight() < threads_ + (threads_ > 1); }
    bool still_needed(uint64_t) const override { return true; }
    MemoryReservation& reservation() override { return reserved_; }
    // What is held beyond the frames is settled when decoding ends.
    void settle() override {}

private:
    MemoryReservation& reserved_;
    const unsigned threads_;
    const PlannedDecoding* decoding_ = nullptr;
};

// Makes every frame with pixels of its own through the decoding plan, on
// `threads` threads. False (nothing decoded) when no plan can be made, or
// none fits within the memory limit. An
// error leaves the frames before the one that threw, as decoding in list
// order would; the frames made beyond it are dropped.
bool decode_planned(Layer& layer, unsigned threads, MemoryReservation& frame_memory,
                    Cancellation* cancellation) {
    // Made before the decoding, whose tasks it runs, and gone after it. The
    // calling thread makes frames too, while it waits for the oldest.
    std::unique_ptr<WorkPool> pool;
    if (threads > 1) pool = std::make_unique<WorkPool>(threads - 1);
    HoldEveryFrame host(frame_memory, threads);
    PlannedDecoding decoding(layer, pool.get(), cancellation, host);
    host.watch(decoding);
    decoding.decode_every_frame();
    // The plan's index of block sources is a help, not a need: where it
    // does not fit beside the frames, they are decoded without it.
    try {
        if (!decoding.plan(std::vector<char>(layer.buffers.size(), 1), true)) return false;
    } catch (const MemoryLimitExceeded&) {
        return false;
    }
    const std::vector<uint64_t>& order = decoding.decode_plan().order();
    uint64_t taken = 0;  // frames taken back: order[0, taken)
    try {
        while (taken < order.size()) {
            check_cancelled(cancellation);
            decoding.start(false);
            if (decoding.in_flight() == 0) decoding.start(true);
            while (pool != nullptr && !decoding.oldest_done() && pool->run_one()) {
            }
            decoding.complete_oldest();
            ++taken;
        }
        decoding.print_last_repeats();
    } catch (...) {
        // Decoding stopped at order[taken]: what was made from there on goes.
        decoding.wait();
        if (taken < order.size())
            for (uint64_t position = order[taken]; position < layer.buffers.size(); ++position)
                if (Buffer* buffer = pixel_buffer(layer.buffers[position]); buffer != nullptr && buffer->cache) {
                    FramePool::instance().give(std::move(*buffer->cache));
                    buffer->clear_cache();
                }
        throw;
    }
    return true;
}

}  // namespace

void Layer::cache_layer_contents(unsigned threads, Cancellation* cancellation) {
    threads = useful_threads(threads);

    // The frames with pixels of their own that are not decoded yet, and
    // whether any is decoded already.
    uint64_t pending = 0;
    bool some_decoded = false;
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        const Buffer* buffer = pixel_buffer(entry);
        if (buffer == nullptr) continue;
        if (buffer->has_buffer()) some_decoded = true;
        else ++pending;
    }

    const unsigned wanted = unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, pending)));
    try {
        guarded_decode(wanted, [&](unsigned fit) {
            if (!some_decoded && decode_planned(*this, fit, frame_memory, cancellation)) return;
            decode_in_list_order(*this, tables_counted_, largest_stored_, frame_memory, cancellation);
        });
    } catch (...) {
        // A layer whose decoding was cancelled is left with no frames at
        // all, whatever else went wrong on the way.
        if (cancellation != nullptr && cancellation->cancelled()) clear_layer_contents();
        throw;
    }
}

void Layer::clear_layer_contents() {
    frame_memory.release();
    // The shared blank frame is never touched. The frames' memory goes back
    // to the pool, for the next frames decoded.
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        if (!usable(entry)) continue;
        std::visit(
            [](auto& buffer) {
                if (buffer.cache) FramePool::instance().give(std::move(*buffer.cache));
                buffer.clear_cache();
            },
            *entry);
    }
    drop_frames_read();
}

}  // namespace kes

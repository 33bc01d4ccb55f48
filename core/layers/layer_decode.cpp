// Decoding or dropping all of a layer's frames at once.
//
// Frames with pixels of their own (DBOD, SRAW) are decoded in list order,
// either on the calling thread or on a small pool. DBOD frames are
// independent; an SRAW frame may copy blocks of earlier frames, and waits
// for exactly those. Work is handed out in list order, so a frame only ever
// waits for frames that are already being decoded. Each frame's diagnostic
// lines are collected while it decodes and printed afterwards in list
// order, interleaved with what the repeats print, which is what decoding
// the list one entry after another prints.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <variant>
#include <vector>

#include "buffers/decode_context.hpp"
#include "container/diagnostics.hpp"
#include "container/start_threads.hpp"
#include "container/thread_limit.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/loaded_pieces.hpp"
#include "layers/frame_pool.hpp"
#include "layers/layer.hpp"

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

class ParallelDecode final : public FrameWaiter {
public:
    ParallelDecode(LayerFrames& layer, uint64_t tables_counted, std::vector<uint64_t> work,
                   Cancellation* cancellation, MemoryReservation& frame_memory, uint64_t stored)
        : layer_(layer),
          tables_counted_(tables_counted),
          buffers_(layer.buffers),
          work_(std::move(work)),
          cancellation_(cancellation),
          slots_(work_.size()),
          slot_of_(buffers_.size(), kNoSlot),
          frame_memory_(frame_memory),
          stored_(stored) {
        for (uint64_t k = 0; k < work_.size(); ++k) {
            slot_of_[work_[k]] = k;
            // The frames are taken here, on the thread that owns the layer
            // (and frees its frames), not by the workers.
            slots_[k].frame = FramePool::instance().take(pixel_buffer(buffers_[work_[k]])->size.bytes());
        }
    }

    void run(unsigned threads) {
        // Each thread reads one frame's stored data at a time, within its
        // share of what was reserved.
        std::vector<MemoryReservation> pieces;
        for (unsigned t = 0; t < threads; ++t) pieces.push_back(frame_memory_.split(stored_));
        // Without another thread the work is simply done by fewer.
        std::vector<std::thread> pool;
        unsigned next_share = 1;
        start_as_many(threads > 1 ? threads - 1 : 0, [&] {
            pool.emplace_back([this, share = &pieces[next_share]] {
                // A worker that cannot set up (no memory for its buffers)
                // has taken no frame yet: it leaves them to the others.
                try {
                    work(false, *share);
                } catch (...) {
                }
            });
            ++next_share;
        });
        // The threads are joined whatever this one runs into.
        std::exception_ptr error;
        try {
            work(true, pieces[0]);
        } catch (...) {
            error = std::current_exception();
        }
        for (std::thread& t : pool) t.join();
        for (MemoryReservation& share : pieces) frame_memory_.absorb(std::move(share));
        if (error) std::rethrow_exception(error);
    }

    // Prints the collected lines in list order, running the repeats' own
    // decoding (of a target that failed) where the list has them. Rethrows
    // the first error in list order after dropping every frame decoded
    // beyond it, as if decoding had stopped there.
    void finish(DecodeContext& context, MemoryReservation& pieces) {
        for (uint64_t position = 0; position < buffers_.size(); ++position) {
            const uint64_t k = slot_of_[position];
            if (k == kNoSlot) {
                if (!usable(buffers_[position]) || pixel_buffer(buffers_[position]) != nullptr) continue;
                try {
                    decode_entry(layer_, position, context, pieces);
                } catch (...) {
                    drop_from(first_slot_after(position));
                    throw;
                }
                continue;
            }
            diag_replay(slots_[k].lines);
            if (slots_[k].error) {
                drop_from(k + 1);
                std::rethrow_exception(slots_[k].error);
            }
        }
    }

    void wait_decoded(uint64_t position) override {
        if (position >= slot_of_.size() || slot_of_[position] == kNoSlot) return;
        Slot& slot = slots_[slot_of_[position]];
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return slot.done; });
    }

private:
    static constexpr uint64_t kNoSlot = UINT64_MAX;

    struct Slot {
        std::vector<DiagCapture::Line> lines;
        std::exception_ptr error;
        Bytes frame;  // memory for the decoded frame
        bool done = false;  // guarded by mutex_
    };

    // `owner`: on the thread that started the decoding, the only one that
    // may poll the cancellation.
    void work(bool owner, MemoryReservation& pieces) {
        DecodeContext context;
        context.set_layer(&layer_);
        context.set_waiter(this);
        context.tables_counted = tables_counted_;
        for (;;) {
            if (cancellation_ != nullptr) {
                if (owner) cancellation_->poll_when_due();
                // Frames not started are left alone, as past an error.
                if (cancellation_->cancelled()) stop_at(next_.load());
            }
            const uint64_t k = next_.fetch_add(1);
            if (k >= work_.size()) return;
            Slot& slot = slots_[k];
            // Past an error nothing more is decoded; the slot is still
            // marked done so that no frame waits for it.
            if (k < stop_.load()) {
                DiagCapture capture;
                context.next_frame = std::move(slot.frame);
                try {
                    decode_entry(layer_, work_[k], context, pieces);
                } catch (...) {
                    slot.error = std::current_exception();
                    stop_at(k);
                }
                slot.lines = capture.take();
                FramePool::instance().give(std::move(context.next_frame));  // unused when decoding failed early
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.done = true;
            }
            done_.notify_all();
        }
    }

    // Nothing from slot `k` on is decoded any more.
    void stop_at(uint64_t k) {
        uint64_t stop = stop_.load();
        while (k < stop && !stop_.compare_exchange_weak(stop, k)) {
        }
    }

    uint64_t first_slot_after(uint64_t position) const {
        return uint64_t(std::upper_bound(work_.begin(), work_.end(), position) - work_.begin());
    }

    void drop_from(uint64_t k) {
        for (; k < work_.size(); ++k) pixel_buffer(buffers_[work_[k]])->clear_cache();
    }

    LayerFrames& layer_;
    const uint64_t tables_counted_;
    BufferList& buffers_;
    const std::vector<uint64_t> work_;  // positions of the frames to decode, in list order
    Cancellation* const cancellation_;
    std::vector<Slot> slots_;
    std::vector<uint64_t> slot_of_;  // per position: its slot, or kNoSlot
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> stop_{UINT64_MAX};
    std::mutex mutex_;
    std::condition_variable done_;
    MemoryReservation& frame_memory_;
    const uint64_t stored_;
};

}  // namespace

void Layer::cache_layer_contents(unsigned threads, Cancellation* cancellation) {
    threads = useful_threads(threads);

    // The frames with pixels of their own that are not decoded yet.
    std::vector<uint64_t> work;
    for (uint64_t position = 0; position < buffers.size(); ++position) {
        if (!usable(buffers[position])) continue;
        const Buffer* buffer = pixel_buffer(buffers[position]);
        if (buffer != nullptr && !buffer->has_buffer()) work.push_back(position);
    }

    const unsigned wanted = unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, work.size())));
    try {
        guarded_decode(wanted, [&](unsigned pool) {
            DecodeContext context;
            context.set_layer(this);
            context.tables_counted = tables_counted_;
            if (pool == 1) {
                // In list order: SRAW frames reuse blocks of earlier frames, and a
                // repeat's target always lies before it. Nothing is copied.
                MemoryReservation pieces = frame_memory.split(largest_stored_);
                for (uint64_t position = 0; position < buffers.size(); ++position) {
                    const std::unique_ptr<BufferVariant>& entry = buffers[position];
                    check_cancelled(cancellation);
                    if (!usable(entry)) continue;
                    const Buffer* own = pixel_buffer(entry);
                    if (own != nullptr && !own->has_buffer()) context.next_frame = FramePool::instance().take(own->size.bytes());
                    try {
                        decode_entry(*this, position, context, pieces);
                    } catch (...) {
                        frame_memory.absorb(std::move(pieces));
                        throw;
                    }
                    FramePool::instance().give(std::move(context.next_frame));
                }
                frame_memory.absorb(std::move(pieces));
                return;
            }
            ParallelDecode decode(*this, tables_counted_, std::move(work), cancellation, frame_memory,
                                  largest_stored_);
            decode.run(pool);
            // Cancelled: frames were left out, and what was decoded goes.
            check_cancelled(cancellation);
            MemoryReservation pieces = frame_memory.split(largest_stored_);
            try {
                decode.finish(context, pieces);
            } catch (...) {
                frame_memory.absorb(std::move(pieces));
                throw;
            }
            frame_memory.absorb(std::move(pieces));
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

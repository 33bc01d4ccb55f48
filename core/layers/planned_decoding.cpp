/*
 * Runs a decode plan as a queue of tasks: start() launches them in the plan's order and
 * complete_oldest() takes them back from the front, so results are applied in that order whichever
 * task ends first. plan() comes before both, since it counts the readers that decide when
 * release() may free a frame. The tasks change none of the counters, the queue or the position
 * states, which therefore need no lock; the list of contexts they do share has a mutex.
 */
#include "layers/planned_decoding.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "buffers/decode_context.hpp"
#include "buffers/thread_kept.hpp"
#include "layers/frame_pool.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// Runs fn(context) with the decoding thread's scratch memory, kept from
// frame to frame (thread_kept.hpp), or with a context of its own when none
// can be kept.
template <typename Fn>
auto with_thread_context(Fn&& fn) {
    if (DecodeContext* kept = thread_kept<DecodeContext>()) return fn(*kept);
    DecodeContext own;
    return fn(own);
}

}  // namespace

PlannedDecoding::PlannedDecoding(Layer& layer, WorkPool* pool, Cancellation* cancellation, Host& host)
    : layer_(layer),
      pool_(pool),
      host_(host),
      plan_(layer, cancellation),
      n_(layer.buffers.size()),
      state_(n_) {}

void PlannedDecoding::wait() {
    // An entry already moved out by complete_oldest() is no longer in the queue, so its loan is
    // not touched again here.
    for (Making& m : making_) {
        if (m.made.valid()) m.made.wait();
        m.lent->release();
    }
}

bool PlannedDecoding::plan(std::vector<char> asked, bool all) {
    // Where several positions share one pixel buffer, emplace keeps the first of them.
    for (uint64_t p = 0; p < n_; ++p)
        if (const Buffer* b = pixel_buffer(layer_.buffers[p])) position_of_.emplace(b, p);
    if (!plan_.plan(std::move(asked), all)) return false;
    // One count per planned frame and source. complete_oldest() walks the same sources to take the
    // counts off again, so both loops must stay in step.
    for (uint64_t p : plan_.order())
        for (uint64_t s : plan_.sources(p)) ++state_[s].readers_left;
    return true;
}

uint64_t PlannedDecoding::frames_to_make(uint64_t position) const {
    // One for the frame itself, plus one for each sampled frame not held now: a drawn frame
    // sampling three frames of which one is held counts 1 + 2 = 3.
    uint64_t frames = 1;
    if (plan_.route(position) == DecodePlan::Route::Draw)
        for (uint64_t q : plan_.sample_frames(position)) frames += state_[q].held ? 0 : 1;
    return frames;
}

void PlannedDecoding::start(bool forced) {
    const std::vector<uint64_t>& order = plan_.order();
    while (next_ < order.size()) {
        const uint64_t p = order[next_];
        // A source that failed also counts as decoded, so its readers still start.
        for (uint64_t s : plan_.sources(p))
            if (!state_[s].decoded) return;  // still being made
        if (!host_.room_to_make(p, forced)) return;
        // Only the first frame of a call may be forced; those after it need real room.
        forced = false;
        ++next_;
        // The frame's memory is taken here, on the thread that frees it.
        auto memory = std::make_shared<Bytes>(FramePool::instance().take(layer_.frame_size.bytes()));
        // Its stored data is read within the host's reservation.
        auto lent = std::make_shared<MemoryReservation>(host_.reservation().split(plan_.stored(p)));
        // The amount is noted at the start, so that complete_oldest() subtracts exactly what was
        // added to lent_.
        const uint64_t lent_bytes = lent->bytes();
        lent_ += lent_bytes;
        making_bytes_ += plan_.need(p);
        const uint64_t frames = frames_to_make(p);
        making_frames_ += frames;
        // A frame drawn from the index copies from the frame made last and
        // from the frames whose records it shows, where they are held.
        std::vector<std::pair<uint64_t, const Bytes*>> at_hand;
        std::optional<uint64_t> like;
        if (plan_.route(p) == DecodePlan::Route::Draw) {
            // The task gets a bare pointer into the frame's cache. The extra reader counted here
            // keeps release() from clearing that cache until complete_oldest() takes the count
            // off.
            auto hold = [&](uint64_t q) {
                if (q >= n_ || !state_[q].held) return false;
                at_hand.emplace_back(q, &*pixel_buffer(layer_.buffers[q])->cache);
                ++state_[q].readers_left;
                return true;
            };
            if (newest_ < n_ && plan_.shares_blocks(p, newest_) && hold(newest_)) like = newest_;
            // No frame may enter at_hand twice. With 4 as the frame to copy from, records in 2 and
            // 4 and samples in 2 and 5, all held, the list becomes 4, 2, 5. The binary search
            // relies on record_frames() being sorted.
            for (uint64_t q : plan_.record_frames(p))
                if (q != like) hold(q);
            for (uint64_t q : plan_.sample_frames(p))
                if (q != like && !std::binary_search(plan_.record_frames(p).begin(), plan_.record_frames(p).end(), q))
                    hold(q);
        }
        // The positions are copied out before at_hand itself is moved into the task.
        std::vector<uint64_t> held;
        for (const auto& h : at_hand) held.push_back(h.first);
        making_.push_back(Making{p, memory, lent, lent_bytes, std::move(held), frames,
                                 run_on(pool_, [this, p, memory, lent, at_hand = std::move(at_hand), like] {
                                     DiagCapture capture;
                                     Made made;
                                     try {
                                         if (plan_.decodes_every_frame()) {
                                             // The guard below returns the context even when
                                             // making the frame throws.
                                             DecodeContext& context = take_context();
                                             struct GiveBack {
                                                 PlannedDecoding& decoding;
                                                 DecodeContext& context;
                                                 ~GiveBack() { decoding.give_context(context); }
                                             } give_back{*this, context};
                                             *memory = plan_.make(p, context, std::move(*memory), lent.get(),
                                                                  at_hand, like);
                                         } else {
                                             with_thread_context([&](DecodeContext& context) {
                                                 // Blocks of earlier frames come from this layer's
                                                 // frames, made before this one started.
                                                 context.set_layer(&layer_);
                                                 *memory = plan_.make(p, context, std::move(*memory), lent.get(),
                                                                      at_hand, like);
                                             });
                                         }
                                     } catch (...) {
                                         // Carried as a value rather than through the future, so
                                         // that the lines printed before the failure arrive
                                         // together with the error.
                                         made.error = std::current_exception();
                                     }
                                     made.lines = capture.take();
                                     return made;
                                 })});
    }
}

bool PlannedDecoding::oldest_done() const {
    return !making_.empty() && making_.front().made.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void PlannedDecoding::complete_oldest() {
    Making m = std::move(making_.front());
    making_.pop_front();
    const uint64_t p = m.position;
    // Done with, whatever it ended in: what it was lent comes back.
    m.made.wait();
    // The loan and the in-flight counters are undone before anything can be rethrown, so a failed
    // making leaves them balanced.
    lent_ -= m.lent_bytes;
    host_.reservation().absorb(std::move(*m.lent));
    making_bytes_ -= plan_.need(p);
    making_frames_ -= m.frames;
    const Made made = m.made.get();
    const Lines& lines = made.lines;
    FramePool::instance().give(std::move(*m.unused));
    Position& st = state_[p];
    // Repeats listed before this frame print first. If 0 and 3 are made and 1 and 2 repeat a
    // failed 0, its lines are replayed twice before those of 3.
    print_repeats_before(p);
    diag_replay(lines);
    // The position stays undecoded in this case, so no frame that reads it can start.
    if (made.error) std::rethrow_exception(made.error);
    st.decoded = true;
    if (pixel_buffer(layer_.buffers[p])->has_buffer()) {
        st.held = true;
        ++held_;
    } else {
        st.failed = true;
        st.failed_lines = lines;
    }
    for (uint64_t s : plan_.sources(p)) {
        --state_[s].readers_left;
        release(s);
    }
    for (uint64_t s : m.at_hand) {
        --state_[s].readers_left;
        release(s);
    }
    // Kept for the frames after it to copy from.
    if (st.held && plan_.copies_previous() && (newest_ >= n_ || p > newest_)) {
        const uint64_t before = newest_;
        // Moved on first, because release() refuses the position newest_ names.
        newest_ = p;
        if (before < n_) release(before);
    }
    // With nothing left to start, no later frame can copy from it; tasks in flight keep their own
    // reader counts.
    if (all_started()) drop_newest();
    release(p);
    host_.settle();
}

DecodeContext& PlannedDecoding::take_context() {
    const std::lock_guard<std::mutex> lock(contexts_mutex_);
    if (!free_contexts_.empty()) {
        DecodeContext& context = *free_contexts_.back();
        free_contexts_.pop_back();
        return context;
    }
    // Room to give it back is made first: giving back must not fail.
    free_contexts_.reserve(contexts_.size() + 1);
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    contexts_.push_back(std::make_unique<DecodeContext>());
    // Blocks of earlier frames come from this layer's frames.
    contexts_.back()->set_layer(&layer_);
    return *contexts_.back();
}

void PlannedDecoding::give_context(DecodeContext& context) {
    const std::lock_guard<std::mutex> lock(contexts_mutex_);
    free_contexts_.push_back(&context);
}

void PlannedDecoding::print_last_repeats() { print_repeats_before(n_); }

// A repeat whose target failed decodes it again where it stands in the
// list, printing the same lines again.
void PlannedDecoding::print_repeats_before(uint64_t position) {
    // repeats_out_ only moves forward, so each repeat is handled once however often this is
    // called.
    for (; repeats_out_ < position; ++repeats_out_) {
        const Buffer* target = repeat_target(layer_.buffers[repeats_out_]);
        if (target == nullptr) continue;
        const auto it = position_of_.find(target);
        if (it != position_of_.end() && state_[it->second].failed) diag_replay(state_[it->second].failed_lines);
    }
}

void PlannedDecoding::release(uint64_t position) {
    Position& st = state_[position];
    // Safe to call early or repeatedly: it does nothing until the last of these conditions has
    // cleared, and each place that clears one calls it again.
    if (!st.held || st.readers_left > 0 || position == newest_ || host_.still_needed(position)) return;
    Buffer* buffer = pixel_buffer(layer_.buffers[position]);
    FramePool::instance().give(std::move(*buffer->cache));
    buffer->clear_cache();
    st.held = false;
    --held_;
    host_.settle();
}

bool PlannedDecoding::drop_newest() {
    if (newest_ >= n_) return false;
    const uint64_t kept = newest_;
    const uint64_t before = held_;
    // Cleared before release(), which would otherwise keep the frame. It may still stay for a
    // reader or the host, hence the comparison of held_ below.
    newest_ = UINT64_MAX;
    release(kept);
    return held_ < before;
}

}  // namespace kes

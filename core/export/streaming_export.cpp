// Streaming layer export: memory follows the frames in flight, not the
// length of the layer.
//
// The calling thread coordinates; decoding, encoding and writing run on the
// WorkPool (or on the calling thread without one). What is decoded, how,
// and what each frame reads is the layer's decoding plan (DecodePlan):
// frames are made in list order, a frame only once the decoded frames it
// reads are done, and at most a window of them is held at a time. A frame is
// freed as soon as no later frame reads it and it is encoded: each distinct
// frame is encoded once, and its PNG bytes are kept until every file that
// shows it is written. The frame made last is kept while frames drawn from
// the index follow, which copy from it the blocks that did not change.
//
// The output is that of decoding the whole layer first and then writing
// every frame in turn: every decoding line, in list order (with the lines a
// repeat prints where it decodes its failed target again), then every
// "Writing out" line with what writing its file printed, in frame order. So
// the lines of the files written while frames are still being decoded are
// held back (the few that are not just "Writing out") until the last frame
// is decoded. A frame that shows nothing ends the export there, after every
// frame is decoded, as it would have been.
#include "export/streaming_export.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/loaded_pieces.hpp"
#include "buffers/thread_kept.hpp"
#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/frame_errors.hpp"
#include "export/frame_output.hpp"
#include "export/frame_sequence.hpp"
#include "export/png_writer.hpp"
#include "layers/decode_plan.hpp"
#include "layers/frame_pool.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<DiagCapture::Line>;

// Runs `task` on the pool, or right away without one.
template <typename Fn>
auto run_task(WorkPool* pool, Fn task) -> std::future<decltype(task())> {
    if (pool != nullptr) return pool->submit(std::move(task));
    std::packaged_task<decltype(task())()> job(std::move(task));
    std::future<decltype(task())> result = job.get_future();
    job();
    return result;
}

// Runs fn(context) with the decoding thread's scratch memory, kept from
// frame to frame (thread_kept.hpp), or with a context of its own when none
// can be kept.
template <typename Fn>
auto with_thread_context(Fn&& fn) {
    if (DecodeContext* kept = thread_kept<DecodeContext>()) return fn(*kept);
    DecodeContext own;
    return fn(own);
}

// Writes one file of an encoded frame, keeping what writing it prints.
std::pair<std::optional<uint64_t>, Lines> write_file(const fs::path& path, const std::string& shown,
                                                     const PngImage& image) {
    DiagCapture capture;
    const std::optional<uint64_t> bytes = write_png_image(path, shown, image);
    return {bytes, capture.take()};
}

class StreamingExport {
public:
    StreamingExport(Layer& layer, const LayerTarget& target, const std::string& prefix, const FrameSequence& frames,
                    const ExportOptions& options)
        : layer_(layer),
          target_(target),
          prefix_(prefix),
          frames_(frames),
          options_(options),
          pool_(options.pool),
          n_(layer.buffers.size()),
          frame_bytes_(layer.frame_size.bytes()),
          encode_bytes_(png_encoding_bytes(layer.frame_size.width(), layer.frame_size.height())),
          plan_(layer, options.cancellation),
          state_(n_ + 1) {}

    // However the export ends: whatever is still in flight reads the
    // layer's frames, so it is waited for before they are freed.
    ~StreamingExport() {
        // What a decoding was lent comes back now, not when the pool lets go
        // of the finished task: the budget is settled when the export ends.
        for (Decoding& d : decodes_) {
            if (d.lines.valid()) d.lines.wait();
            d.lent->release();
        }
        for (Write& w : writes_)
            if (w.result.valid()) w.result.wait();
        for (Position& s : state_)
            if (s.encoded.valid()) s.encoded.wait();
        if (started_) layer_.clear_layer_contents();
    }
    StreamingExport(const StreamingExport&) = delete;
    StreamingExport& operator=(const StreamingExport&) = delete;

    // False when a block refers to a frame the layer does not hold.
    bool plan(bool decode_all);
    uint64_t run();

private:
    // A file written: its size (nothing when it could not be written) and
    // what writing it printed.
    using WriteResult = std::pair<std::optional<uint64_t>, Lines>;
    // A frame encoded, and its first file written by the same task: a task
    // of its own for the file would hold a worker waiting for the encoding.
    struct Encoded {
        std::shared_ptr<const PngImage> image;
        WriteResult first;
    };
    struct Position {
        uint64_t drawers_left = 0;      // frames to make, or being made, that read it
        uint64_t files_left = 0;        // files that show it, not yet written
        bool decoded = false;  // decoding finished (the coordinator knows)
        bool failed = false;   // decoded to nothing
        bool held = false;     // holds its frame
        bool encode_started = false;
        bool encode_done = false;
        Lines failed_lines;  // what decoding printed, for a frame that failed
        std::shared_future<Encoded> encoded;
    };
    struct Decoding {
        uint64_t position;
        std::shared_ptr<Bytes> unused;  // the frame's memory, when decoding did not take it
        // The part of the export's reservation lent to the decoding for the
        // frame's stored data; taken back when it is done.
        std::shared_ptr<MemoryReservation> lent;
        uint64_t lent_bytes;
        // The frames it copies from, held until it is done.
        std::vector<uint64_t> at_hand;
        std::future<Lines> lines;
    };
    struct Write {
        uint64_t job;
        uint64_t slot;  // a position, or n_ for the blank frame
        bool first_of_slot;
        fs::path path;
        std::string shown;
        // A later file of a frame already encoded when it was submitted;
        // otherwise the file is written once the encoding is done, by the
        // coordinator, so that no worker waits.
        std::future<WriteResult> result;
    };

    ShownFrame shown_at(int64_t frame) const;
    uint64_t slot_of(const ShownFrame& s) const { return s.kind == ShownFrame::Blank ? n_ : s.position; }
    unsigned threads() const { return pool_ != nullptr ? pool_->size() : 1; }
    template <typename T>
    T await(std::future<T>& result);

    void reserve_minimum();
    bool may_submit(uint64_t position, bool forced);
    void pump(bool forced);
    void decode_one_more();
    void complete_oldest_decode();
    void emit_repeats_before(uint64_t position);
    void try_release(uint64_t position);
    void settle_reservation();
    // Lets the frame kept to copy from go, where nothing else holds it;
    // false when that frees nothing.
    bool drop_newest() {
        if (newest_ >= n_) return false;
        const uint64_t kept = newest_;
        const uint64_t before = held_;
        newest_ = UINT64_MAX;
        try_release(kept);
        return held_ < before;
    }
    // Bytes the export holds with `held` frames, `decoding` bytes of the
    // frames being decoded (their buffers and stored data), and `encoding`
    // encoded images.
    uint64_t in_use(uint64_t held, uint64_t decoding, uint64_t encoding) const {
        return saturating_add(saturating_add(saturating_mul(held, frame_bytes_), decoding),
                              saturating_mul(encoding, encode_bytes_));
    }
    uint64_t decoding_need(uint64_t position) const { return plan_.need(position); }
    // What the export's reservation holds, what it lent to decodings included.
    uint64_t reserved() const { return reserved_.bytes() + lent_; }
    void reserve_encoding();
    // What the memory is for, in a refusal's message.
    std::string needs(uint64_t frames, uint64_t buffer_bytes) const {
        return fmt::format("decoding {} ({} frames of {} bytes, and {} bytes of stored data and of decoding and "
                           "encoding buffers)",
                           layer_.where(), frames, frame_bytes_, buffer_bytes);
    }
    void submit_write(uint64_t job, uint64_t slot);
    void complete_oldest_write();
    void finish_decoding();
    void decoding_done();
    void flush_lines();
    [[noreturn]] void fail(uint64_t j, int64_t frame, const ShownFrame& shown);

    Layer& layer_;
    const LayerTarget& target_;
    const std::string& prefix_;
    const FrameSequence& frames_;
    const ExportOptions& options_;
    WorkPool* pool_;
    const uint64_t n_;
    const uint64_t frame_bytes_;
    const uint64_t encode_bytes_;  // what encoding a frame holds, its file's bytes included
    DecodePlan plan_;

    std::vector<Position> state_;  // per position, and the blank frame at n_
    std::unordered_map<const FrameCache*, uint64_t> position_of_;
    std::vector<uint64_t> to_decode_;  // positions, in list order
    uint64_t next_decode_ = 0;         // index into to_decode_
    std::deque<Decoding> decodes_;     // in flight, in list order
    uint64_t repeats_out_ = 0;         // positions before this had their repeat lines printed
    uint64_t window_ = 1;              // frames held or decoding, unless the export must go on
    // The frame made last, kept for the next frames to copy from when the
    // plan says they would (UINT64_MAX: none).
    uint64_t newest_ = UINT64_MAX;
    uint64_t held_ = 0;                // decoded frames not freed yet
    uint64_t decoding_bytes_ = 0;      // decoding_need() of the frames being decoded
    uint64_t encoding_ = 0;            // frames being encoded, or whose files are not all written

    std::deque<Write> writes_;
    uint64_t failures_ = 0;
    bool writing_stopped_ = false;
    // The "Writing out" lines wait until every frame is decoded; only the
    // other lines of a file are kept meanwhile.
    bool decoding_done_ = false;
    uint64_t jobs_done_ = 0;
    uint64_t lines_out_ = 0;
    std::map<uint64_t, Lines> write_lines_;

    MemoryReservation reserved_;
    uint64_t lent_ = 0;  // lent to the decodings in flight
    uint64_t minimum_bytes_ = 0;
    bool started_ = false;  // run() was called: the layer is left without decoded frames
    Bytes blank_;  // the frame shown outside the layer, while it is encoded
    MemoryReservation blank_reserved_;
};

ShownFrame StreamingExport::shown_at(int64_t frame) const {
    ShownFrame s;
    try {
        const FrameCache* cache = layer_.get_cache_at_frame(frame);
        if (cache == layer_.blank_frame.get()) return s;
        const auto it = position_of_.find(cache);
        if (it == position_of_.end()) {
            s.kind = ShownFrame::NotDecoded;  // a repeat's own, always empty, frame
            return s;
        }
        s.kind = ShownFrame::Pixels;
        s.position = it->second;
    } catch (const std::out_of_range& e) {
        s.kind = ShownFrame::NoFrames;
        s.error = e.what();
    }
    return s;
}

bool StreamingExport::plan(bool decode_all) {
    for (uint64_t p = 0; p < n_; ++p)
        if (const Buffer* b = pixel_buffer(layer_.buffers[p])) position_of_.emplace(&b->cache, p);

    // What each frame shows, counted per position, up to a frame that
    // shows nothing (the export ends there).
    std::vector<char> asked(size_t(n_), 0);
    for (uint64_t j = 0; j < frames_.size(); ++j) {
        check_cancelled(options_.cancellation);
        const ShownFrame s = shown_at(frames_.at(j));
        if (s.kind == ShownFrame::NotDecoded || s.kind == ShownFrame::NoFrames) break;
        ++state_[slot_of(s)].files_left;
        if (s.kind == ShownFrame::Pixels) asked[s.position] = 1;
    }
    // A whole-layer export decodes every frame that prints while decoding
    // (what decoding prints is part of its output).
    if (!plan_.plan(std::move(asked), decode_all)) return false;
    to_decode_ = plan_.order();
    for (uint64_t p : to_decode_) {
        for (uint64_t s : plan_.sources(p)) ++state_[s].drawers_left;
    }
    // Three frames a thread: one decoding or encoding, two waiting their
    // turn. The coordinator takes finished work in list order, so a thread
    // done early finds the next frame already queued only with a third
    // (with two, kesp dump of bench_export used 1.8 of 2 cores; 1.95 now).
    window_ = std::max<uint64_t>(plan_.minimum_frames(), 3 * uint64_t(threads()));
    return true;
}

// The result of work on the pool, looking at the cancellation while it
// waits: what is queued before it may take a while.
template <typename T>
T StreamingExport::await(std::future<T>& result) {
    if (options_.cancellation != nullptr)
        while (result.wait_for(Cancellation::kPollInterval) != std::future_status::ready)
            options_.cancellation->check();
    return result.get();
}

// What the export holds from its first frame on: one frame and the frames it
// draws from, and what decoding and encoding one frame hold. While work of
// the process holds memory in flight, it waits for that to come back;
// otherwise a minimum that does not fit fails, naming the minimum.
void StreamingExport::reserve_minimum() {
    if (to_decode_.empty()) return;
    const uint64_t minimum_frames = plan_.minimum_frames(), largest_need = plan_.largest_need();
    minimum_bytes_ = in_use(minimum_frames, largest_need, 1);
    reserved_.grow_waiting(minimum_bytes_,
                           fmt::format("exporting {} one frame at a time (its minimum: {:.2f} frames of {} bytes, "
                                       "{} frames and {} bytes of stored data and of decoding and encoding buffers)",
                                       layer_.where(), double(minimum_bytes_) / double(std::max<uint64_t>(frame_bytes_, 1)),
                                       frame_bytes_, minimum_frames, largest_need + encode_bytes_),
                           [this] { check_cancelled(options_.cancellation); });
}

// Whether one more frame may start decoding: within the window, and within
// the memory limit (beyond the minimum, each frame is reserved as it
// starts; a frame that does not fit waits for frames in flight to be
// freed). `forced`: the export cannot go on otherwise.
bool StreamingExport::may_submit(uint64_t position, bool forced) {
    const uint64_t decoding = decodes_.size();
    if (!forced && held_ + decoding >= window_) return false;
    const uint64_t more = decoding_need(position);
    const uint64_t need = in_use(held_ + decoding + 1, decoding_bytes_ + more, encoding_);
    if (need <= reserved()) return true;
    // Beyond what must be, a frame decodes only with room left to encode one.
    if (!forced) return reserved_.try_grow(need + encode_bytes_ - reserved());
    // The frame kept to copy from is worth less than going on.
    if (drop_newest()) return may_submit(position, forced);
    reserved_.grow_waiting(need - reserved(),
                           needs(held_ + decoding + 1, decoding_bytes_ + more + encoding_ * encode_bytes_),
                           [this] { check_cancelled(options_.cancellation); });
    return true;
}

void StreamingExport::settle_reservation() {
    const uint64_t need = std::max(minimum_bytes_, in_use(held_, decoding_bytes_, encoding_));
    if (need < reserved()) reserved_.give_back(reserved() - need);
}

// Room for one more frame's encoding: within what is reserved, else
// reserved now, else made by writing the files in flight (which frees the
// images written and the frames no longer needed). Only with nothing left
// in flight does an encoding that does not fit fail the export.
void StreamingExport::reserve_encoding() {
    for (;;) {
        const uint64_t need = in_use(held_, decodes_.size(), encoding_ + 1);
        if (need <= reserved() || reserved_.try_grow(need - reserved())) break;
        if (drop_newest()) continue;
        if (writes_.empty()) {
            reserved_.grow_waiting(need - reserved(),
                                   fmt::format("encoding a frame of {} ({} bytes)", layer_.where(), encode_bytes_),
                                   [this] { check_cancelled(options_.cancellation); });
            break;
        }
        complete_oldest_write();
    }
    ++encoding_;
}

void StreamingExport::pump(bool forced) {
    while (next_decode_ < to_decode_.size()) {
        const uint64_t p = to_decode_[next_decode_];
        for (uint64_t s : plan_.sources(p))
            if (!state_[s].decoded) return;  // still decoding
        if (!may_submit(p, forced)) return;
        forced = false;
        ++next_decode_;
        // The frame's memory is taken here, on the thread that frees it.
        auto memory = std::make_shared<Bytes>(FramePool::instance().take(frame_bytes_));
        // Its stored data is read within the reservation, by the decoding.
        auto lent = std::make_shared<MemoryReservation>(reserved_.split(plan_.stored(p)));
        const uint64_t lent_bytes = lent->bytes();
        lent_ += lent_bytes;
        decoding_bytes_ += decoding_need(p);
        // A frame drawn from the index copies from the frame made last and
        // from the frames whose records it shows, where they are held.
        std::vector<std::pair<uint64_t, const Bytes*>> at_hand;
        std::optional<uint64_t> like;
        if (plan_.route(p) == DecodePlan::Route::Draw) {
            auto hold = [&](uint64_t q) {
                if (q >= n_ || !state_[q].held) return false;
                at_hand.emplace_back(q, &*pixel_buffer(layer_.buffers[q])->cache);
                ++state_[q].drawers_left;
                return true;
            };
            if (newest_ < n_ && plan_.shares_blocks(p, newest_) && hold(newest_)) like = newest_;
            for (uint64_t q : plan_.record_frames(p))
                if (q != like) hold(q);
        }
        std::vector<uint64_t> held;
        for (const auto& h : at_hand) held.push_back(h.first);
        decodes_.push_back(Decoding{p, memory, lent, lent_bytes, std::move(held),
                                    run_task(pool_, [this, p, memory, lent, at_hand = std::move(at_hand), like] {
                                        DiagCapture capture;
                                        with_thread_context([&](DecodeContext& context) {
                                            // Blocks of earlier frames come from this layer's frames,
                                            // decoded before this one is submitted.
                                            context.set_layer(&layer_);
                                            *memory = plan_.make(p, context, std::move(*memory), lent.get(),
                                                                 at_hand, like);
                                        });
                                        return capture.take();
                                    })});
    }
}

// One step towards the frame the export waits for, which comes later in
// list order: a frame decoded, or else a file written (which may free a
// frame and so make room for the next one). Only with nothing in flight
// does a frame that does not fit within the limit fail the export.
void StreamingExport::decode_one_more() {
    check_cancelled(options_.cancellation);
    pump(false);
    if (decodes_.empty() && !writes_.empty()) return complete_oldest_write();
    if (decodes_.empty()) pump(true);
    if (decodes_.empty()) throw std::logic_error("export: no frame left to decode");
    complete_oldest_decode();
}

void StreamingExport::complete_oldest_decode() {
    Decoding d = std::move(decodes_.front());
    decodes_.pop_front();
    const uint64_t p = d.position;
    // Done with, whatever it ended in: what it was lent comes back.
    d.lines.wait();
    lent_ -= d.lent_bytes;
    reserved_.absorb(std::move(*d.lent));
    decoding_bytes_ -= decoding_need(p);
    const Lines lines = d.lines.get();
    FramePool::instance().give(std::move(*d.unused));
    Position& st = state_[p];
    emit_repeats_before(p);
    diag_replay(lines);
    st.decoded = true;
    if (pixel_buffer(layer_.buffers[p])->has_buffer()) {
        st.held = true;
        ++held_;
    } else {
        st.failed = true;
        st.failed_lines = lines;
    }
    for (uint64_t s : plan_.sources(p)) {
        --state_[s].drawers_left;
        try_release(s);
    }
    for (uint64_t s : d.at_hand) {
        --state_[s].drawers_left;
        try_release(s);
    }
    // Kept for the frames after it to copy from.
    if (st.held && plan_.copies_previous() && (newest_ >= n_ || p > newest_)) {
        const uint64_t before = newest_;
        newest_ = p;
        if (before < n_) try_release(before);
    }
    if (next_decode_ == to_decode_.size()) drop_newest();
    try_release(p);
    settle_reservation();
    if (next_decode_ == to_decode_.size() && decodes_.empty()) decoding_done();
}

// After the last frame is decoded: the repeats after it, and the check that
// the file did not change while the frames were read (which spoils them:
// bytes read from a changed file explain anything else).
void StreamingExport::decoding_done() {
    emit_repeats_before(n_);
    layer_.check_source_unchanged();
    decoding_done_ = true;
    flush_lines();
}

// A repeat whose target failed decodes it again where it stands in the
// list, printing the same lines again.
void StreamingExport::emit_repeats_before(uint64_t position) {
    for (; repeats_out_ < position; ++repeats_out_) {
        const Buffer* target = repeat_target(layer_.buffers[repeats_out_]);
        if (target == nullptr) continue;
        const auto it = position_of_.find(&target->cache);
        if (it != position_of_.end() && state_[it->second].failed) diag_replay(state_[it->second].failed_lines);
    }
}

void StreamingExport::try_release(uint64_t position) {
    Position& st = state_[position];
    if (!st.held || st.drawers_left > 0) return;
    if (position == newest_) return;
    const bool needed = st.encode_started ? !st.encode_done : (st.files_left > 0 && !writing_stopped_);
    if (needed) return;
    Buffer* buffer = pixel_buffer(layer_.buffers[position]);
    FramePool::instance().give(std::move(*buffer->cache));
    buffer->clear_cache();
    st.held = false;
    --held_;
    settle_reservation();
}

void StreamingExport::submit_write(uint64_t job, uint64_t slot) {
    Position& st = state_[slot];
    const bool first = !st.encode_started;
    const std::string shown = shown_path(target_.dir, prefix_, target_, file_number(options_, frames_, job));
    Write w{job, slot, first, options_.root / shown, shown, {}};
    if (first) {
        reserve_encoding();
        st.encode_started = true;
        const Bytes* pixels = nullptr;
        if (slot == n_) {
            blank_reserved_.grow(frame_bytes_, fmt::format("the transparent frame of {}", layer_.where()));
            blank_.assign(frame_bytes_, 0);
            pixels = &blank_;
        } else {
            pixels = &*pixel_buffer(layer_.buffers[slot])->cache;
        }
        const uint64_t width = layer_.frame_size.width(), height = layer_.frame_size.height();
        st.encoded = run_task(pool_, [pixels, width, height, path = w.path, shown] {
                         auto image = std::make_shared<const PngImage>(encode_png_rgba(*pixels, width, height, true));
                         WriteResult first = write_file(path, shown, *image);
                         return Encoded{std::move(image), std::move(first)};
                     }).share();
    } else if (st.encoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        w.result = run_task(pool_, [encoded = st.encoded, path = w.path, shown] {
            return write_file(path, shown, *encoded.get().image);
        });
    }
    writes_.push_back(std::move(w));
}

void StreamingExport::complete_oldest_write() {
    Write w = std::move(writes_.front());
    writes_.pop_front();
    Position& st = state_[w.slot];
    WriteResult result = w.first_of_slot      ? st.encoded.get().first
                         : w.result.valid() ? w.result.get()
                                            : write_file(w.path, w.shown, *st.encoded.get().image);
    if (!result.first) ++failures_;
    if (!result.second.empty()) write_lines_[w.job] = std::move(result.second);
    jobs_done_ = w.job + 1;
    if (options_.frame_written)
        options_.frame_written(WrittenFrame{w.shown, result.first});
    if (decoding_done_) flush_lines();

    if (w.first_of_slot) st.encode_done = true;
    if (--st.files_left == 0) {
        st.encoded = {};  // its bytes are written under every name
        --encoding_;
        settle_reservation();
        if (w.slot == n_) {
            Bytes().swap(blank_);
            blank_reserved_.release();
        }
    }
    if (w.slot < n_) try_release(w.slot);
}

void StreamingExport::finish_decoding() {
    while (!decoding_done_) {
        if (next_decode_ == to_decode_.size() && decodes_.empty()) return decoding_done();
        decode_one_more();
    }
}

void StreamingExport::flush_lines() {
    for (; lines_out_ < jobs_done_; ++lines_out_) {
        announce_frame(options_, shown_path(target_.dir, prefix_, target_, file_number(options_, frames_, lines_out_)));
        const auto it = write_lines_.find(lines_out_);
        if (it == write_lines_.end()) continue;
        diag_replay(it->second);
        write_lines_.erase(it);
    }
}

void StreamingExport::fail(uint64_t j, int64_t frame, const ShownFrame& shown) {
    while (!writes_.empty()) complete_oldest_write();
    writing_stopped_ = true;
    for (uint64_t p = 0; p < n_; ++p) try_release(p);
    finish_decoding();
    throw_frame_error(layer_, target_, frame, file_number(options_, frames_, j), shown, options_);
}

uint64_t StreamingExport::run() {
    started_ = true;
    layer_.check_source_unchanged();
    reserve_minimum();
    if (to_decode_.empty()) finish_decoding();

    for (uint64_t j = 0; j < frames_.size(); ++j) {
        check_cancelled(options_.cancellation);
        const int64_t f = frames_.at(j);
        ShownFrame s = shown_at(f);
        if (s.kind == ShownFrame::NotDecoded || s.kind == ShownFrame::NoFrames) fail(j, f, s);
        if (s.kind == ShownFrame::Pixels) {
            while (!state_[s.position].decoded) decode_one_more();
            if (state_[s.position].failed) {
                s.kind = ShownFrame::NotDecoded;
                fail(j, f, s);
            }
        }
        submit_write(j, slot_of(s));
        while (writes_.size() > 2 * uint64_t(threads())) complete_oldest_write();
        pump(false);
    }
    while (!writes_.empty()) complete_oldest_write();
    finish_decoding();
    return failures_;
}

}  // namespace

bool export_streaming(Layer& layer, const LayerTarget& target, const std::string& prefix, const FrameSequence& frames,
                      bool decode_all, const ExportOptions& options, uint64_t& failures) {
    StreamingExport stream(layer, target, prefix, frames, options);
    if (!stream.plan(decode_all)) return false;
    failures = stream.run();
    return true;
}

}  // namespace kes

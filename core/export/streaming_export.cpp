// Streaming layer export: memory follows the frames in flight, not the
// length of the layer.
//
// The calling thread coordinates; decoding, encoding and writing run on the
// WorkPool (or on the calling thread without one). The frames are made by
// the layer's planned decoding (PlannedDecoding): in list order, each once,
// what each reads decided by the decoding plan. The export decides how many
// may be held or in flight (a window, within the memory limit) and when it
// no longer needs a frame: once it is encoded. Each distinct frame is
// encoded once, and its PNG bytes are kept until every file that shows it
// is written.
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

#include "buffers/decode_limits.hpp"
#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/frame_errors.hpp"
#include "export/frame_output.hpp"
#include "export/frame_sequence.hpp"
#include "export/png_writer.hpp"
#include "layers/planned_decoding.hpp"
#include "layers/frame_pool.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<DiagCapture::Line>;

// Writes one file of an encoded frame, keeping what writing it prints.
std::pair<std::optional<uint64_t>, Lines> write_file(const fs::path& path, const std::string& shown,
                                                     const PngImage& image) {
    DiagCapture capture;
    const std::optional<uint64_t> bytes = write_png_image(path, shown, image);
    return {bytes, capture.take()};
}

class StreamingExport final : private PlannedDecoding::Host {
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
          state_(n_ + 1),
          decoding_(layer, options.pool, options.cancellation, *this) {}

    // However the export ends: whatever is still in flight reads the
    // layer's frames, so it is waited for before they are freed.
    ~StreamingExport() {
        decoding_.wait();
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
        uint64_t files_left = 0;  // files that show it, not yet written
        bool encode_started = false;
        bool encode_done = false;
        std::shared_future<Encoded> encoded;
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
    // PlannedDecoding::Host.
    bool room_to_make(uint64_t position, bool forced) override;
    bool still_needed(uint64_t position) const override;
    MemoryReservation& reservation() override { return reserved_; }
    void settle() override;
    void decode_one_more();
    void complete_oldest_decode();
    // Bytes the export holds with `held` frames, `decoding` bytes of the
    // frames being decoded (their buffers and stored data), and `encoding`
    // encoded images.
    uint64_t in_use(uint64_t held, uint64_t decoding, uint64_t encoding) const {
        return saturating_add(saturating_add(saturating_mul(held, frame_bytes_), decoding),
                              saturating_mul(encoding, encode_bytes_));
    }
    // What the export's reservation holds, what it lent to decodings included.
    uint64_t reserved() const { return reserved_.bytes() + decoding_.lent(); }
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

    std::vector<Position> state_;  // per position, and the blank frame at n_
    std::unordered_map<const FrameCache*, uint64_t> position_of_;
    uint64_t window_ = 1;              // frames held or decoding, unless the export must go on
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
    uint64_t minimum_bytes_ = 0;
    bool started_ = false;  // run() was called: the layer is left without decoded frames
    Bytes blank_;  // the frame shown outside the layer, while it is encoded
    MemoryReservation blank_reserved_;
    // Last: made after the reservation it lends from, and gone before it.
    PlannedDecoding decoding_;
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
    if (!decoding_.plan(std::move(asked), decode_all)) return false;
    // Three frames a thread: one decoding or encoding, two waiting their
    // turn. The coordinator takes finished work in list order, so a thread
    // done early finds the next frame already queued only with a third
    // (with two, kesp dump of bench_export used 1.8 of 2 cores; 1.95 now).
    window_ = std::max<uint64_t>(decoding_.decode_plan().minimum_frames(), 3 * uint64_t(threads()));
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
    const DecodePlan& plan = decoding_.decode_plan();
    if (plan.order().empty()) return;
    const uint64_t minimum_frames = plan.minimum_frames(), largest_need = plan.largest_need();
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
bool StreamingExport::room_to_make(uint64_t position, bool forced) {
    const uint64_t decoding = decoding_.in_flight(), held = decoding_.held(), making = decoding_.making_bytes();
    // A frame that samples frames not at hand makes those too.
    if (!forced && held + decoding_.making_frames() + decoding_.frames_to_make(position) > window_) return false;
    const uint64_t more = decoding_.decode_plan().need(position);
    const uint64_t need = in_use(held + decoding + 1, making + more, encoding_);
    if (need <= reserved()) return true;
    // Beyond what must be, a frame decodes only with room left to encode one.
    if (!forced) return reserved_.try_grow(need + encode_bytes_ - reserved());
    // The frame kept to copy from is worth less than going on.
    if (decoding_.drop_newest()) return room_to_make(position, forced);
    reserved_.grow_waiting(need - reserved(),
                           needs(held + decoding + 1, making + more + encoding_ * encode_bytes_),
                           [this] { check_cancelled(options_.cancellation); });
    return true;
}

void StreamingExport::settle() {
    const uint64_t need = std::max(minimum_bytes_, in_use(decoding_.held(), decoding_.making_bytes(), encoding_));
    if (need < reserved()) reserved_.give_back(reserved() - need);
}

// Room for one more frame's encoding: within what is reserved, else
// reserved now, else made by writing the files in flight (which frees the
// images written and the frames no longer needed). Only with nothing left
// in flight does an encoding that does not fit fail the export.
void StreamingExport::reserve_encoding() {
    for (;;) {
        const uint64_t need = in_use(decoding_.held(), decoding_.in_flight(), encoding_ + 1);
        if (need <= reserved() || reserved_.try_grow(need - reserved())) break;
        if (decoding_.drop_newest()) continue;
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

// One step towards the frame the export waits for, which comes later in
// list order: a frame decoded, or else a file written (which may free a
// frame and so make room for the next one). Only with nothing in flight
// does a frame that does not fit within the limit fail the export.
void StreamingExport::decode_one_more() {
    check_cancelled(options_.cancellation);
    decoding_.start(false);
    if (decoding_.in_flight() == 0 && !writes_.empty()) return complete_oldest_write();
    if (decoding_.in_flight() == 0) decoding_.start(true);
    if (decoding_.in_flight() == 0) throw std::logic_error("export: no frame left to decode");
    complete_oldest_decode();
}

void StreamingExport::complete_oldest_decode() {
    decoding_.complete_oldest();
    if (decoding_.all_done()) decoding_done();
}

// After the last frame is decoded: the repeats after it, and the check that
// the file did not change while the frames were read (which spoils them:
// bytes read from a changed file explain anything else).
void StreamingExport::decoding_done() {
    decoding_.print_last_repeats();
    layer_.check_source_unchanged();
    decoding_done_ = true;
    flush_lines();
}

bool StreamingExport::still_needed(uint64_t position) const {
    const Position& st = state_[position];
    return st.encode_started ? !st.encode_done : (st.files_left > 0 && !writing_stopped_);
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
        st.encoded = run_on(pool_, [pixels, width, height, path = w.path, shown] {
                         auto image = std::make_shared<const PngImage>(encode_png_rgba(*pixels, width, height, true));
                         WriteResult first = write_file(path, shown, *image);
                         return Encoded{std::move(image), std::move(first)};
                     }).share();
    } else if (st.encoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        w.result = run_on(pool_, [encoded = st.encoded, path = w.path, shown] {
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
        settle();
        if (w.slot == n_) {
            Bytes().swap(blank_);
            blank_reserved_.release();
        }
    }
    if (w.slot < n_) decoding_.release(w.slot);
}

void StreamingExport::finish_decoding() {
    while (!decoding_done_) {
        if (decoding_.all_done()) return decoding_done();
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
    for (uint64_t p = 0; p < n_; ++p) decoding_.release(p);
    finish_decoding();
    throw_frame_error(layer_, target_, frame, file_number(options_, frames_, j), shown, options_);
}

uint64_t StreamingExport::run() {
    started_ = true;
    layer_.check_source_unchanged();
    reserve_minimum();
    if (decoding_.decode_plan().order().empty()) finish_decoding();

    for (uint64_t j = 0; j < frames_.size(); ++j) {
        check_cancelled(options_.cancellation);
        const int64_t f = frames_.at(j);
        ShownFrame s = shown_at(f);
        if (s.kind == ShownFrame::NotDecoded || s.kind == ShownFrame::NoFrames) fail(j, f, s);
        if (s.kind == ShownFrame::Pixels) {
            while (!decoding_.decoded(s.position)) decode_one_more();
            if (decoding_.failed(s.position)) {
                s.kind = ShownFrame::NotDecoded;
                fail(j, f, s);
            }
        }
        submit_write(j, slot_of(s));
        while (writes_.size() > 2 * uint64_t(threads())) complete_oldest_write();
        decoding_.start(false);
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

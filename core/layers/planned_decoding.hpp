// Making the frames a decoding plan lists, a few at a time, for work that
// consumes them in list order (the streaming export; the whole-layer
// decoding, which keeps every one).
//
// Frames are made in list order on a WorkPool (or on the calling thread
// without one): a frame starts once the decoded frames it reads are done
// and the work it is made for (the host) has room for it. Frames are taken
// back in list order: what making each printed is printed then, with what
// the repeats before it print, so that the lines are those of decoding the
// layer one entry after another. A frame is let go as soon as no frame
// still to make reads it and the host no longer needs it. The frame made
// last is kept while later frames copy unchanged blocks from it, and let go
// first where memory is short.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "buffers/cancellation.hpp"
#include "container/diagnostics.hpp"
#include "container/memory_budget.hpp"
#include "container/work_pool.hpp"
#include "layers/decode_plan.hpp"

namespace kes {

class Layer;

class PlannedDecoding {
public:
    using Lines = std::vector<DiagCapture::Line>;

    // What the work the frames are made for decides.
    class Host {
    public:
        // Whether the frame at `position` may start now, the memory its
        // making holds (DecodePlan::need) and the frame itself reserved.
        // `forced`: nothing is in flight, so it must start, or throw.
        virtual bool room_to_make(uint64_t position, bool forced) = 0;
        // Whether the host still needs the decoded frame at `position`.
        virtual bool still_needed(uint64_t position) const = 0;
        // The host's reservation: a frame's stored data is read within a
        // part of it lent to the making, and handed back after.
        virtual MemoryReservation& reservation() = 0;
        // Frames were let go, or a making taken back: memory to settle.
        virtual void settle() = 0;

    protected:
        ~Host() = default;
    };

    PlannedDecoding(Layer& layer, WorkPool* pool, Cancellation* cancellation, Host& host);
    // Waits for the frames still being made (wait()).
    ~PlannedDecoding() { wait(); }
    PlannedDecoding(const PlannedDecoding&) = delete;
    PlannedDecoding& operator=(const PlannedDecoding&) = delete;

    // Waits for the frames still being made, and gives back what they were
    // lent at once, not when the pool lets go of the finished tasks: the
    // budget is settled when the work ends. Their frames are left as they
    // are, for the host to drop.
    void wait();

    // See DecodePlan::plan and DecodePlan::decode_every_frame (before plan()).
    bool plan(std::vector<char> asked, bool all);
    void decode_every_frame() { plan_.decode_every_frame(); }
    const DecodePlan& decode_plan() const { return plan_; }

    // Starts the next frames while they may start (`forced`: the first of
    // them even without room, which then throws where it cannot fit).
    void start(bool forced);
    // Takes the oldest frame being made back: prints its lines, and lets go
    // what no frame needs any more. Rethrows what making it threw, after
    // its lines.
    void complete_oldest();
    // After the last frame is taken back: prints what the repeats after it
    // print.
    void print_last_repeats();

    bool all_started() const { return next_ == plan_.order().size(); }
    bool all_done() const { return all_started() && making_.empty(); }
    uint64_t in_flight() const { return making_.size(); }
    // Frames the frames in flight make: themselves, and the frames they
    // sample that were not at hand when they started.
    uint64_t making_frames() const { return making_frames_; }
    // What making_frames() grows by when the frame at `position` starts now.
    uint64_t frames_to_make(uint64_t position) const;
    // Whether the oldest frame being made is done, to be taken back without
    // waiting.
    bool oldest_done() const;
    bool decoded(uint64_t position) const { return state_[position].decoded; }
    bool failed(uint64_t position) const { return state_[position].failed; }
    // Decoded frames not let go yet, and what the frames being made hold
    // besides themselves (DecodePlan::need), and the part of that lent out
    // of the host's reservation.
    uint64_t held() const { return held_; }
    uint64_t making_bytes() const { return making_bytes_; }
    uint64_t lent() const { return lent_; }

    // Lets the frame at `position` go when nothing needs it any more.
    void release(uint64_t position);
    // Lets the frame kept to copy from go, where nothing else holds it;
    // false when that frees nothing.
    bool drop_newest();

private:
    struct Position {
        uint64_t readers_left = 0;  // frames to make, or being made, that read it
        bool decoded = false;       // taken back
        bool failed = false;        // decoded to nothing
        bool held = false;          // holds its frame
        Lines failed_lines;         // what decoding printed, for a frame that failed
    };
    // What making a frame printed, and what it threw.
    struct Made {
        Lines lines;
        std::exception_ptr error;
    };
    struct Making {
        uint64_t position;
        std::shared_ptr<Bytes> unused;  // the frame's memory, when making it did not take it
        // The part of the host's reservation lent for the frame's stored data.
        std::shared_ptr<MemoryReservation> lent;
        uint64_t lent_bytes;
        // The frames it copies from, held until it is done.
        std::vector<uint64_t> at_hand;
        uint64_t frames;  // frames_to_make when it started
        std::future<Made> made;
    };
    void print_repeats_before(uint64_t position);
    // A decoding context of this decoding's own, for a plan that decodes
    // every frame (DecodePlan::decode_every_frame): kept from frame to
    // frame while the decoding lasts, one frame at a time, the one given
    // back last taken first, so that frames made one after another share
    // one.
    DecodeContext& take_context();
    void give_context(DecodeContext& context);

    Layer& layer_;
    WorkPool* pool_;
    Host& host_;
    DecodePlan plan_;
    const uint64_t n_;
    std::vector<Position> state_;
    uint64_t next_ = 0;            // index into plan_.order()
    std::deque<Making> making_;    // in flight, in list order
    uint64_t repeats_out_ = 0;     // positions before this had their repeat lines printed
    uint64_t newest_ = UINT64_MAX;  // the frame kept to copy from (UINT64_MAX: none)
    uint64_t held_ = 0;
    uint64_t making_bytes_ = 0;
    uint64_t making_frames_ = 0;
    uint64_t lent_ = 0;
    std::unordered_map<const Buffer*, uint64_t> position_of_;  // frames with pixels of their own
    std::mutex contexts_mutex_;
    std::vector<std::unique_ptr<DecodeContext>> contexts_;  // every one made
    std::vector<DecodeContext*> free_contexts_;             // not in use
};

}  // namespace kes

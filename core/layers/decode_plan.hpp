// Which of a layer's frames a decoding makes, how each one is made, and
// what each draws from: the one plan the streaming export, read_frame and
// the whole-layer decoding follow.
//
// A frame with pixels of its own is made one of two ways:
// - Drawn from the index of block sources, when every block of it resolves
//   to a pixel record or to white (and decoding it prints nothing). It
//   draws from no decoded frame, so what it costs never depends on how far
//   back its references reach: a walk cycle that shows the same 24 drawings
//   over and over holds one frame, not 24.
// - Decoded from its own data and the decoded earlier frames it draws
//   blocks from (a DBOD frame; an SRAW frame with a block only decoding can
//   tell: taken from a DBOD frame, of another block size or shape).
// The plan lists the frames to make in list order and, for each, the
// frames it reads and what making it holds besides the frame, told from
// what the file states.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "buffers/block_source_index.hpp"
#include "buffers/cancellation.hpp"
#include "buffers/decode_context.hpp"
#include "buffers/indexed_draw.hpp"

namespace kes {

class Layer;

// What making the frame at list `position` holds besides the frame itself,
// told from what the file states and the index measured: its buffers
// (`tables` of them the SRAW tables a decoding context counts as reserved)
// and the stored data read while it is made. `drawn`: drawn from the index
// (draw_indexed_frame), else decoded from its own data.
struct MakingCost {
    uint64_t scratch = 0;
    uint64_t tables = 0;
    uint64_t stored = 0;
};
MakingCost making_cost(const Layer& layer, const BlockSourceIndex& index, uint64_t position, bool drawn);

// Draws the frame at `position`, which the index marks simple, into
// `frame`: from the records its blocks show, copying from the frames
// `at_hand` gives (`like` among them the frame drawn before), and from the
// frames its blocks sample, made here where they are not at hand (what
// making_cost counts). The stored data read is read within `counted`.
void draw_frame_from_index(const Layer& layer, const BlockSourceIndex& index, uint64_t position,
                           const FrameAtHand& at_hand, std::optional<uint64_t> like, DecodeContext& context,
                           Bytes& frame, MemoryReservation* counted = nullptr);

class DecodePlan {
public:
    enum class Route : uint8_t {
        Skip,    // not made
        Decode,  // from its own data and the decoded frames it draws from
        Draw,    // from the index of block sources
    };

    // `layer` must outlive the plan; the plan's index counts against the
    // memory budget while the plan lives.
    DecodePlan(Layer& layer, Cancellation* cancellation);
    // A plan over an index kept by its caller (read_frame's, which serves
    // read after read), which must outlive it.
    DecodePlan(Layer& layer, BlockSourceIndex& index, Cancellation* cancellation);

    // Before plan(), for a caller that has some decoded frames at hand (the
    // frames read lately): those are neither made nor followed further
    // back, and a frame whose sources are all at hand is decoded from them
    // (as cheap as it gets) rather than drawn.
    void given(std::function<bool(uint64_t position)> at_hand) { given_ = std::move(at_hand); }
    // Before plan(), for a caller that prints nothing (read_frame): every
    // frame the index resolves (IndexedFrame::simple) may be drawn, lines
    // or not, and a frame whose decoding throws is planned like any other
    // (making it throws).
    void without_lines() { without_lines_ = true; }

    // Plans making the frames with pixels of their own whose list positions
    // are marked in `asked`, and, with `all`, every frame with pixels of its
    // own that decoding prints something for (the lines are part of the
    // output); frames drawn from the index print nothing and are made only
    // when asked for. Frames decoded make the frames they draw from too.
    // False when a frame to make has a block that refers to a frame the
    // layer does not hold, or to a later one, which only decoding the whole
    // layer in list order reports as it should. Called once. Throws
    // Cancelled, and MemoryLimitExceeded where the plan does not fit.
    bool plan(std::vector<char> asked, bool all);
    // For a decoding that holds every frame it makes until it ends (the
    // whole layer's): before plan(), every frame is planned to be decoded
    // from its own data and the frames it draws from, which are then at
    // hand, and a decoding context keeps its tables from frame to frame,
    // so that a frame copies the blocks unchanged since the last frame its
    // context decoded from that frame whole (cheaper than drawing it block
    // by block from the index). The index is let go once planned.
    void decode_every_frame() { decode_every_frame_ = true; }
    bool decodes_every_frame() const { return decode_every_frame_; }

    // The frames to make, in list order.
    const std::vector<uint64_t>& order() const { return order_; }
    Route route(uint64_t position) const { return frames_[position].route; }
    // The decoded frames making it reads (ascending, all earlier).
    const std::vector<uint64_t>& sources(uint64_t position) const { return frames_[position].sources; }
    // Drawn: the other frames whose pixel records it shows; a frame of
    // these at hand is copied from instead of decoding the records again.
    const std::vector<uint64_t>& record_frames(uint64_t position) const { return frames_[position].record_frames; }
    // Drawn: the frames its blocks sample. Those not at hand when it is
    // made are made with it (draw_frame_from_index), and count in what
    // making it holds.
    const std::vector<uint64_t>& sample_frames(uint64_t position) const { return frames_[position].sample_frames; }
    // What making it holds besides the frame: its decoding buffers
    // (`tables` of them the SRAW tables, counted by the decoding context as
    // already reserved), and the stored data read while it is made.
    uint64_t scratch(uint64_t position) const { return frames_[position].scratch; }
    uint64_t tables(uint64_t position) const { return frames_[position].tables; }
    uint64_t stored(uint64_t position) const { return frames_[position].stored; }
    uint64_t need(uint64_t position) const;
    uint64_t largest_need() const { return largest_need_; }
    // Whether some frame drawn shows in a block what that block of the
    // frame made before it shows: then the frame made last is worth
    // keeping for the next one to copy from.
    bool copies_previous() const { return copies_previous_; }
    // Whether the frame at `position`, drawn, shows in some block what that
    // block of the frame made at `earlier` shows. Reads the index only.
    bool shares_blocks(uint64_t position, uint64_t earlier) const;
    // The most frames making them one at a time in list order holds at once:
    // the frame being made and the earlier ones a later frame still reads.
    // (The frame made just before, kept to copy from, is not among them: it
    // is let go where memory is short.)
    uint64_t minimum_frames() const { return minimum_frames_; }

    // Makes the frame at `position` into its buffer's cache, in `memory`:
    // on any thread, while no other thread changes the layer or the plan.
    // A decoded frame reads the frames it draws from in their buffers'
    // caches; a drawn one copies from the frames in `at_hand` (list
    // positions and their decoded bytes, held by the caller until this
    // returns), `like` among them the frame made before. The frame's
    // stored data is read within `counted` (LoadedPieces). Prints what
    // decoding prints. Returns `memory` when the frame did not take it (its
    // decoding failed early).
    Bytes make(uint64_t position, DecodeContext& context, Bytes memory, MemoryReservation* counted,
              const std::vector<std::pair<uint64_t, const Bytes*>>& at_hand, std::optional<uint64_t> like) const;

private:
    struct Planned {
        Route route = Route::Skip;
        std::vector<uint64_t> sources;
        std::vector<uint64_t> record_frames;
        std::vector<uint64_t> sample_frames;
        uint64_t scratch = 0;
        uint64_t tables = 0;
        uint64_t stored = 0;
        std::optional<uint64_t> payload;  // IndexedFrame::payload_bytes
    };
    void measure(uint64_t position);
    const IndexedFrame& index_at(uint64_t position, uint64_t end);

    Route route_for(uint64_t position, const IndexedFrame& indexed) const;

    Layer& layer_;
    Cancellation* cancellation_;
    std::optional<BlockSourceIndex> own_index_;
    BlockSourceIndex& index_;
    std::function<bool(uint64_t)> given_;
    bool without_lines_ = false;
    MemoryReservation memory_{MemoryReservation::Held};  // the list of planned frames
    std::vector<Planned> frames_;
    std::vector<uint64_t> order_;
    uint64_t largest_need_ = 0;
    uint64_t minimum_frames_ = 1;
    bool copies_previous_ = false;
    bool decode_every_frame_ = false;
    uint64_t largest_tables_ = 0;
};

}  // namespace kes

// Drawing an SRAW frame from the index of block sources instead of
// decoding it: every block is filled from the pixel record it finally
// shows, wherever in the layer that record lies, so that drawing a frame
// needs no decoded earlier frame, however far back its references reach.
//
// Decoded frames that happen to be at hand are used where they save work:
// a block that shows what the same block of a frame at hand shows (a block
// unchanged since that frame) is copied from it, neighbours merged into one
// copy per pixel row, and a block whose record lies in a frame at hand is
// copied from that frame's own block. Every other block is decoded from its
// record; each frame holding such records is inflated once per drawing.
// A sampled block is copied from the frame it samples, which the caller
// makes at hand (it is made from no decoded frame).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "buffers/block_source_index.hpp"
#include "buffers/decode_context.hpp"
#include "container/memory_budget.hpp"

namespace kes {

class LayerFrames;

// A decoded frame of the layer at a list position, or null when it is not
// at hand (the frame's bytes must stay valid while the drawing runs).
using FrameAtHand = std::function<const Bytes*(uint64_t position)>;
// The decoded frame at a list position that blocks sample, always at hand:
// null when decoding it yields no frame (its samples draw nothing).
using SampledFrame = std::function<const Bytes*(uint64_t position)>;

// What a drawing copies from.
struct DrawFrom {
    FrameAtHand at_hand = [](uint64_t) -> const Bytes* { return nullptr; };
    // Every frame the blocks sample.
    SampledFrame sampled = [](uint64_t) -> const Bytes* { return nullptr; };
    // A frame at hand drawn before, whose unchanged blocks are copied.
    std::optional<uint64_t> like;
    // A frame sampled whose decoded pixels the frame to draw holds already
    // (made into its memory): blocks that sample it at their own place are
    // left as they are.
    std::optional<uint64_t> base;
};

// Draws the frame at list `position`, which `index` holds and marks
// drawable, into `frame` (resized to the frame's bytes). The stored data of
// the frames whose records are decoded is read one frame at a time, within
// `counted` when given (LoadedPieces). A record whose bytes no longer match
// the index (the file changed on disk, which the caller reports) draws
// white. Prints nothing.
void draw_indexed_frame(const LayerFrames& layer, const BlockSourceIndex& index, uint64_t position,
                        const DrawFrom& from, DecodeContext& context, Bytes& frame,
                        MemoryReservation* counted = nullptr);

// The frame sampled that is best made straight into the memory of the frame
// at `position`: the one the most blocks sample at their own place, when
// that is at least a quarter of the grid, and no block samples it
// elsewhere.
std::optional<uint64_t> indexed_base_frame(const BlockSourceIndex& index, uint64_t position);

// What drawing the frame at `position` holds besides the frame, told from
// what the file states: `buffers`, the inflater's memory for the largest
// payload it inflates (its own or that of another frame whose records it
// decodes) and one decoded record; `stored`, the largest stored data of
// those frames, read one frame at a time. Frames for which `at_hand` is
// true are copied from, and left out.
struct IndexedDrawCost {
    uint64_t buffers = 0;
    uint64_t stored = 0;
};
IndexedDrawCost indexed_draw_cost(const LayerFrames& layer, const BlockSourceIndex& index, uint64_t position,
                                  const std::vector<uint64_t>& record_frames);

// The other frames whose pixel records the frame at `position` shows
// (ascending).
std::vector<uint64_t> indexed_record_frames(const BlockSourceIndex& index, uint64_t position);
// The frames its blocks sample (ascending): DBOD frames, or SRAW frames
// drawn from their records alone.
std::vector<uint64_t> indexed_sample_frames(const BlockSourceIndex& index, uint64_t position);

}  // namespace kes

// What one decoding thread carries from frame to frame: reusable scratch
// memory, the layer whose frames it decodes, and how to reach the earlier
// frames an SRAW frame takes blocks from.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"
#include "buffers/sraw_records.hpp"
#include "buffers/stream_decoders.hpp"

namespace kes {

class LayerFrames;

// Told by the layer's decoder when a frame's block refers to an earlier
// frame: returns once the buffer at `position` of the layer's list holds its
// final decoding result (decoded, or failed). Frames are handed out in list
// order, so the wait always ends.
class FrameWaiter {
public:
    virtual void wait_decoded(uint64_t position) = 0;

protected:
    ~FrameWaiter() = default;
};

// Hands a decoding the earlier frames it draws from when they are not the
// buffers' own caches (frames decoded on demand, held apart from the layer).
class EarlierFrames {
public:
    // The decoding result of the DBOD or SRAW frame at list `position`.
    virtual const FrameCache& decoded_frame(uint64_t position) = 0;

protected:
    ~EarlierFrames() = default;
};

// What one block of an SRAW frame shows, row by row: its first `rows` rows
// come from `from` (row i at from + i * stride; `from` counts from the
// start of the record arena when `in_arena`), the rest are opaque white.
// A block whose pixels were drawn while parsing is `done`.
struct SrawBlockDraw {
    const uint8_t* from = nullptr;
    uint64_t offset = 0;
    uint64_t stride = 0;
    uint64_t rows = 0;
    bool in_arena = false;
    bool done = false;
};

class DecodeContext {
public:
    // `layer`: the frames an SRAW frame's references reach (null: references
    // to earlier frames draw nothing). `earlier`: where their decoded frames
    // are found (null: in the buffers' own caches, waiting through `waiter`
    // for a frame another thread decodes).
    explicit DecodeContext(FrameWaiter* waiter = nullptr, const LayerFrames* layer = nullptr,
                           EarlierFrames* earlier = nullptr)
        : waiter_(waiter), layer_(layer), earlier_(earlier) {}

    const LayerFrames* layer() const { return layer_; }
    // A thread's context serves the frames of one layer after another.
    void set_layer(const LayerFrames* layer) { layer_ = layer; }

    // The decoded frame at list `position` of the layer, which holds a DBOD
    // or SRAW buffer there (resolve_sraw_entry checked it).
    const FrameCache& earlier_frame(uint64_t position);

    PayloadInflater inflater;
    // Memory for the next frame, when the caller set some aside (a frame
    // decoded on a worker thread is then still allocated by the thread
    // that owns the layer, and reuses what that thread freed).
    Bytes next_frame;

    // The array for a frame: the memory set aside, or a new one.
    Bytes take_frame() { return std::move(next_frame); }
    // SRAW: the records of the payload; decoded pixel records that do not
    // fill their block exactly, and blocks that must be reshaped before
    // drawing, back to back; the entries of the records; what each block of
    // the grid draws; one decoded record.
    SrawRecords parsed;
    Bytes records;
    std::vector<SrawEntry> entries;
    std::vector<SrawBlockDraw> draws;
    Bytes block;

private:
    FrameWaiter* waiter_;
    const LayerFrames* layer_;
    EarlierFrames* earlier_;
};

}  // namespace kes

// What one decoding thread carries from frame to frame: reusable scratch
// memory, and how to wait for an earlier frame that another thread decodes.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"
#include "buffers/stream_decoders.hpp"

namespace kes {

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

// One block record of an SRAW frame during assembly.
struct SrawEntry {
    enum Kind : uint8_t {
        InFrame,    // decoded pixels that fill the record's own block, drawn there already
        Packed,     // other decoded pixels: `a` = offset in the record arena, `b` = length
        Reference,  // `a` = block index, `b` = frames back
        Failed,     // a pixel record whose stream did not decode
        Sampled,    // a resolved reference to an earlier frame: `a` = block index, `source`
    };
    Kind kind = Failed;
    uint64_t a = 0;
    uint64_t b = 0;
    const Buffer* source = nullptr;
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
    explicit DecodeContext(FrameWaiter* waiter = nullptr) : waiter_(waiter) {}

    void wait_decoded(uint64_t position) {
        if (waiter_ != nullptr) waiter_->wait_decoded(position);
    }

    PayloadInflater inflater;
    // Memory for the next frame, when the caller set some aside (a frame
    // decoded on a worker thread is then still allocated by the thread
    // that owns the layer, and reuses what that thread freed).
    Bytes next_frame;

    // The array for a frame: the memory set aside, or a new one.
    Bytes take_frame() { return std::move(next_frame); }
    // SRAW: decoded pixel records that do not fill their block exactly, and
    // blocks that must be reshaped before drawing, back to back; the block
    // records; what each block of the grid draws; one decoded record.
    Bytes records;
    std::vector<SrawEntry> entries;
    std::vector<SrawBlockDraw> draws;
    Bytes block;

private:
    FrameWaiter* waiter_;
};

}  // namespace kes

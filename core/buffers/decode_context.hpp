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
        Packed,     // decoded pixels: `a` = offset in the record arena, `b` = length
        Reference,  // `a` = block index, `b` = frames back
        Failed,     // a pixel record whose stream did not decode
        Sampled,    // a resolved reference to an earlier frame: `a` = block index, `source`
    };
    Kind kind = Failed;
    uint64_t a = 0;
    uint64_t b = 0;
    const Buffer* source = nullptr;
};

class DecodeContext {
public:
    explicit DecodeContext(FrameWaiter* waiter = nullptr) : waiter_(waiter) {}

    void wait_decoded(uint64_t position) {
        if (waiter_ != nullptr) waiter_->wait_decoded(position);
    }

    PayloadInflater inflater;
    // SRAW: the decoded pixel records of one frame back to back, the block
    // records, and a sampled block where it cannot be copied in place.
    Bytes records;
    std::vector<SrawEntry> entries;
    Bytes sample;

private:
    FrameWaiter* waiter_;
};

}  // namespace kes

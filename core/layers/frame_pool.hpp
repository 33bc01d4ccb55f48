// Frame memory kept for reuse.
//
// A decoded 1920x1080 frame is 8 MiB. Allocated afresh for every frame, each
// one comes from newly mapped pages that the kernel must fault in and zero
// as the decoder first writes them, which costs about as much as a fast
// decoding and serialises threads on the process's page tables. So freed
// frames are kept here and handed out again, from frame to frame and layer
// to layer. The pool is bounded (kFramePoolBytes, and at most an eighth of
// the memory limit), its bytes count against the memory budget like the
// frames themselves, and it gives them back (as a MemoryReclaimer) whenever
// a reservation would otherwise wait or fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/buffer.hpp"
#include "container/memory_budget.hpp"

namespace kes {

constexpr uint64_t kFramePoolBytes = uint64_t(1) << 30;

class FramePool final : public MemoryReclaimer {
public:
    // The process's pool.
    static FramePool& instance();

    // An empty array with room for at least `bytes` bytes: a kept one when
    // there is one big enough, else a new one. The caller has counted
    // `bytes` against the budget already.
    Bytes take(uint64_t bytes);
    // Keeps `frame`'s memory for reuse, or frees it when the pool is full
    // or the budget has no room for it. Never throws (destructors give).
    void give(Bytes&& frame) noexcept;
    // Frees every kept array.
    void clear();
    // Frees kept arrays, the largest first, until `bytes` are freed or none
    // is left.
    uint64_t reclaim(uint64_t bytes) noexcept override;
    uint64_t bytes() const;

private:
    FramePool() = default;
    mutable std::mutex mutex_;
    std::vector<Bytes> kept_;
    MemoryReservation reserved_{MemoryReservation::Held};
    ReclaimerRegistration registration_{*this};
};

}  // namespace kes

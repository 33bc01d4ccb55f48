// Frame memory kept for reuse.
//
// A decoded 1920x1080 frame is 8 MiB. Allocated afresh for every frame, each
// one comes from newly mapped pages that the kernel must fault in and zero
// as the decoder first writes them, which costs about as much as a fast
// decoding and serialises threads on the process's page tables. So freed
// frames are kept here and handed out again, from frame to frame and layer
// to layer. The pool is bounded (kFramePoolBytes, and at most an eighth of
// the memory limit), its bytes count against the memory budget like the
// frames themselves, and it empties itself whenever a reservation would
// otherwise not fit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/buffer.hpp"
#include "container/memory_budget.hpp"

namespace kes {

constexpr uint64_t kFramePoolBytes = uint64_t(1) << 30;

class FramePool {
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
    // Frees kept arrays until `bytes` more fit within the limit (or none is
    // left); called before a reservation that would not fit otherwise.
    void make_room(uint64_t bytes);
    uint64_t bytes() const;

private:
    FramePool() = default;
    mutable std::mutex mutex_;
    std::vector<Bytes> kept_;
    MemoryReservation reserved_;
};

// Reserves `bytes` in `reservation` as MemoryReservation::grow does, after
// emptying the frame pool first when the budget has no room otherwise.
void reserve_frame_memory(MemoryReservation& reservation, uint64_t bytes, const std::string& what);
// The same, but returns false instead of throwing when it does not fit.
bool try_reserve_frame_memory(MemoryReservation& reservation, uint64_t bytes);

}  // namespace kes

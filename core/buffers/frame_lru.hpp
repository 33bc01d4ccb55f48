// Frames of one layer decoded on demand, kept for the next reads: the least
// recently used go first, within a byte bound counted against the memory
// budget. Frames nobody else holds are given back to the budget (as a
// MemoryReclaimer) when a reservation anywhere in the process would
// otherwise wait or fail.
//
// Reading a layer's frames one after another decodes each frame from the
// one before it, as decoding the whole layer does, as long as that one is
// still held; a frame read at random is drawn from its block sources.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "buffers/buffer.hpp"
#include "container/memory_budget.hpp"

namespace kes {

// The bound each layer's cache keeps to (bytes of decoded frames), for the
// whole process: by default 256 MiB. Returns the previous one.
uint64_t read_cache_limit();
uint64_t set_read_cache_limit(uint64_t bytes);

class FrameLru final : public MemoryReclaimer {
public:
    FrameLru() = default;
    FrameLru(const FrameLru&) = delete;
    FrameLru& operator=(const FrameLru&) = delete;

    // Shared, so a frame being read stays valid while later frames evict it.
    using Frame = std::shared_ptr<const FrameCache>;

    // The frame held for list `position` (now the most recent), or null.
    Frame find(uint64_t position);
    // Whether a frame is held for `position`, leaving the order as it is.
    bool holds(uint64_t position) const;
    // Holds `frame` for `position`, dropping the least recent frames to stay
    // within read_cache_limit() and the memory limit; a frame that cannot
    // fit is not held.
    void put(uint64_t position, Frame frame);
    void clear();
    uint64_t bytes() const;
    // Drops the least recent frames that no reader holds (called on any
    // thread: the lock guards the list against the reader's own calls).
    uint64_t reclaim(uint64_t bytes) noexcept override;
    // Drops the least recent frames until those held take at most `bytes`.
    void trim(uint64_t bytes);

private:
    using Entries = std::list<std::pair<uint64_t, Frame>>;
    static uint64_t size_of(const Frame& frame) { return *frame ? (*frame)->size() : 0; }
    // With mutex_ held.
    void drop(Entries::iterator it);

    mutable std::mutex mutex_;
    Entries order_;  // most recent first
    std::unordered_map<uint64_t, Entries::iterator> where_;
    MemoryReservation memory_{MemoryReservation::Held};
    ReclaimerRegistration registration_{*this};
};

}  // namespace kes

// Frames of one layer decoded on demand, kept for the next reads: the least
// recently used go first, within a byte bound counted against the memory
// budget.
//
// Reading a layer's frames one after another decodes each frame from the
// one before it, as decoding the whole layer does, as long as that one is
// still held; a frame read at random is drawn from its block sources.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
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

class FrameLru {
public:
    // Shared, so a frame being read stays valid while later frames evict it.
    using Frame = std::shared_ptr<const FrameCache>;

    // The frame held for list `position` (now the most recent), or null.
    Frame find(uint64_t position);
    // Holds `frame` for `position`, dropping the least recent frames to stay
    // within read_cache_limit() and the memory limit; a frame that cannot
    // fit is not held.
    void put(uint64_t position, Frame frame);
    void clear();
    // Drops the least recent frames until those held take at most `bytes`.
    void trim(uint64_t bytes);
    uint64_t bytes() const { return memory_.bytes(); }

private:
    static uint64_t size_of(const Frame& frame) { return *frame ? (*frame)->size() : 0; }
    void drop_last();

    std::list<std::pair<uint64_t, Frame>> order_;  // most recent first
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Frame>>::iterator> where_;
    MemoryReservation memory_;
};

}  // namespace kes

#include "layers/frame_pool.hpp"

#include <algorithm>
#include <utility>

namespace kes {

namespace {

uint64_t pool_bound() { return std::min(kFramePoolBytes, memory_limit() / 8); }

}  // namespace

FramePool& FramePool::instance() {
    static FramePool* pool = new FramePool;  // never destroyed: used until the process ends
    return *pool;
}

Bytes FramePool::take(uint64_t bytes) {
    Bytes frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The smallest kept array that is big enough.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->capacity() >= bytes && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
        if (best != kept_.end()) {
            frame = std::move(*best);
            kept_.erase(best);
            reserved_.resize(reserved_.bytes() - frame.capacity(), "");
        }
    }
    frame.clear();
    if (frame.capacity() < bytes) frame.reserve(size_t(bytes));
    return frame;
}

void FramePool::give(Bytes&& frame) noexcept {
    Bytes dropped = std::move(frame);  // freed outside the lock when not kept
    const uint64_t bytes = dropped.capacity();
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (reserved_.bytes() + bytes > pool_bound() || !reserved_.try_grow(bytes)) return;
    try {
        kept_.push_back(std::move(dropped));
    } catch (const std::bad_alloc&) {
        reserved_.split(bytes);  // not kept after all: counted no longer
    }
}

void FramePool::clear() {
    std::vector<Bytes> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(kept_);
    reserved_.release();
}

void FramePool::make_room(uint64_t bytes) {
    std::vector<Bytes> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    while (!kept_.empty()) {
        const uint64_t limit = memory_limit();
        const uint64_t used = memory_in_use();
        if (used <= limit && limit - used >= bytes) break;
        dropped.push_back(std::move(kept_.back()));
        kept_.pop_back();
        reserved_.resize(reserved_.bytes() - dropped.back().capacity(), "");
    }
}

uint64_t FramePool::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_.bytes();
}

void reserve_frame_memory(MemoryReservation& reservation, uint64_t bytes, const std::string& what) {
    FramePool::instance().make_room(bytes);
    reservation.grow(bytes, what);
}

bool try_reserve_frame_memory(MemoryReservation& reservation, uint64_t bytes) {
    FramePool::instance().make_room(bytes);
    try {
        reservation.grow(bytes, "frames in flight");
    } catch (const MemoryLimitExceeded&) {
        return false;
    }
    return true;
}

}  // namespace kes

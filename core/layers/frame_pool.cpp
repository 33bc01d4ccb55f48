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
            reserved_.give_back(frame.capacity());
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
    // Keeping is not worth another cache's memory: only what fits now.
    if (reserved_.bytes() + bytes > pool_bound() || !reserved_.try_keep(bytes)) return;
    try {
        kept_.push_back(std::move(dropped));
    } catch (const std::bad_alloc&) {
        reserved_.give_back(bytes);  // not kept after all
    }
}

void FramePool::clear() {
    std::vector<Bytes> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(kept_);
    reserved_.release();
}

uint64_t FramePool::reclaim(uint64_t bytes) noexcept {
    std::vector<Bytes> dropped;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(kept_.begin(), kept_.end(), [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
    uint64_t given = 0;
    while (!kept_.empty() && given < bytes) {
        given += kept_.back().capacity();
        try {
            dropped.push_back(std::move(kept_.back()));
        } catch (const std::bad_alloc&) {
            Bytes().swap(kept_.back());  // freed here instead
        }
        kept_.pop_back();
    }
    reserved_.give_back(given);
    return given;
}

uint64_t FramePool::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_.bytes();
}

}  // namespace kes

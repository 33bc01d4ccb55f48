/*
 * Keeps decoded frames by list position and drops the least recently used ones first. A list holds
 * the frames, newest at the front, and a map finds each one's place in it; both change together
 * under the mutex, along with the count of bytes held. Frames are shared, so one dropped here
 * lives on while a reader holds it.
 */
#include "buffers/frame_lru.hpp"

#include <atomic>

namespace kes {

namespace {

std::atomic<uint64_t> g_read_cache_limit{uint64_t(256) << 20};

}  // namespace

uint64_t read_cache_limit() { return g_read_cache_limit.load(); }

// Returns the previous limit. Frames already held stay until a later put() applies the new one.
uint64_t set_read_cache_limit(uint64_t bytes) { return g_read_cache_limit.exchange(bytes); }

FrameLru::Frame FrameLru::find(uint64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = where_.find(position);
    if (it == where_.end()) return nullptr;
    // Splicing moves the node without invalidating the iterator the map stores.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

bool FrameLru::holds(uint64_t position) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return where_.count(position) != 0;
}

void FrameLru::put(uint64_t position, Frame frame) {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto old = where_.find(position); old != where_.end()) drop(old->second);
    const uint64_t need = size_of(frame);
    const uint64_t limit = read_cache_limit();
    // Past this line `limit - need` cannot wrap. An older frame at this position is already gone,
    // even when the new one is too large.
    if (need > limit) return;
    while (!order_.empty() && memory_.bytes() > limit - need) drop(std::prev(order_.end()));
    // Only what fits beside the frames it keeps already: a cache is not
    // worth another one's memory, nor work waiting.
    while (!memory_.try_keep(need)) {
        if (order_.empty()) return;  // kept by nobody but the reader
        drop(std::prev(order_.end()));
    }
    try {
        order_.emplace_front(position, std::move(frame));
        where_[position] = order_.begin();
    } catch (const std::bad_alloc&) {
        // The old entry was dropped above, so a front with this position is the new one, left
        // without its map entry.
        if (!order_.empty() && order_.front().first == position) order_.pop_front();
        memory_.give_back(need);
    }
}

void FrameLru::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    where_.clear();
    order_.clear();
    memory_.release();
}

void FrameLru::trim(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!order_.empty() && memory_.bytes() > bytes) drop(std::prev(order_.end()));
}

uint64_t FrameLru::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_.bytes();
}

uint64_t FrameLru::reclaim(uint64_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t given = 0;
    for (auto it = order_.end(); it != order_.begin() && given < bytes;) {
        --it;
        // A frame a read holds stays: its memory would not come back.
        if (it->second.use_count() != 1) continue;
        given += size_of(it->second);
        // Stepping forward before the drop keeps `it` valid; the next decrement then reaches the
        // entry before the dropped one.
        auto dropped = it++;
        drop(dropped);
    }
    return given;
}

void FrameLru::drop(Entries::iterator it) {
    // Callers hold the mutex. The size and key are read before the entry is erased.
    memory_.give_back(size_of(it->second));
    where_.erase(it->first);
    order_.erase(it);
}

}  // namespace kes

#include "buffers/frame_lru.hpp"

#include <atomic>

namespace kes {

namespace {

std::atomic<uint64_t> g_read_cache_limit{uint64_t(256) << 20};

}  // namespace

uint64_t read_cache_limit() { return g_read_cache_limit.load(); }

uint64_t set_read_cache_limit(uint64_t bytes) { return g_read_cache_limit.exchange(bytes); }

FrameLru::Frame FrameLru::find(uint64_t position) {
    const auto it = where_.find(position);
    if (it == where_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void FrameLru::put(uint64_t position, Frame frame) {
    if (!frame) return;
    const auto old = where_.find(position);
    if (old != where_.end()) {
        memory_.resize(memory_.bytes() - size_of(old->second->second), "");
        order_.erase(old->second);
        where_.erase(old);
    }
    const uint64_t need = size_of(frame);
    const uint64_t limit = read_cache_limit();
    if (need > limit) return;
    while (!order_.empty() && memory_.bytes() > limit - need) drop_last();
    for (;;) {
        try {
            memory_.grow(need, "keeping a frame read on demand");
            break;
        } catch (const MemoryLimitExceeded&) {
            if (order_.empty()) return;  // kept by nobody but the reader
            drop_last();
        }
    }
    order_.emplace_front(position, std::move(frame));
    where_[position] = order_.begin();
}

void FrameLru::clear() {
    where_.clear();
    order_.clear();
    memory_.release();
}

void FrameLru::trim(uint64_t bytes) {
    while (!order_.empty() && memory_.bytes() > bytes) drop_last();
}

void FrameLru::drop_last() {
    memory_.resize(memory_.bytes() - size_of(order_.back().second), "");
    where_.erase(order_.back().first);
    order_.pop_back();
}

}  // namespace kes

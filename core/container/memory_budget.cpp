#include "container/memory_budget.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kes {

namespace {

uint64_t physical_half() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return uint64_t(4) << 30;  // unknown: 4 GiB
    return uint64_t(pages) / 2 * uint64_t(page);
}

std::atomic<uint64_t>& limit_value() {
    static std::atomic<uint64_t> limit{physical_half()};
    return limit;
}

std::atomic<uint64_t> g_in_use{0};

// Waiting reservations sleep on g_freed. g_waiting_held is what the waiting
// ones hold while they wait (guarded by g_wait_mutex); g_waiters tells a
// release whether anyone needs waking. A release lowers g_in_use before it
// reads g_waiters, a waiter counts itself before it reads g_in_use (both
// sequentially consistent), so one of them always sees the other.
std::mutex g_wait_mutex;
std::condition_variable g_freed;
uint64_t g_waiting_held = 0;
std::atomic<uint64_t> g_waiters{0};

void wake_waiters() {
    if (g_waiters.load() == 0) return;
    { std::lock_guard<std::mutex> lock(g_wait_mutex); }
    g_freed.notify_all();
}

[[noreturn]] void throw_limit(uint64_t limit, const std::string& what, uint64_t bytes, uint64_t used) {
    throw MemoryLimitExceeded(fmt::format(
        "Memory limit of {} bytes exceeded: {} needs {} bytes, and {} bytes are in use already "
        "(raise the limit with set_memory_limit or kesp --memory-limit)",
        limit, what, bytes, used));
}

// Adds `bytes` to what is in use when the sum stays within the limit.
bool add_within_limit(uint64_t bytes, uint64_t& used) {
    const uint64_t limit = memory_limit();
    used = g_in_use.load();
    for (;;) {
        uint64_t after = 0;
        if (__builtin_add_overflow(used, bytes, &after) || after > limit) return false;
        if (g_in_use.compare_exchange_weak(used, after)) return true;
    }
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

const char* MemoryLimitExceeded::what() const noexcept { return message_->c_str(); }

uint64_t default_memory_limit() { return physical_half(); }

uint64_t memory_limit() { return limit_value().load(std::memory_order_relaxed); }

uint64_t set_memory_limit(uint64_t bytes) { return limit_value().exchange(bytes); }

uint64_t memory_in_use() { return g_in_use.load(std::memory_order_relaxed); }

// A thin wait on the same wakeups grow_waiting sleeps on, for work that
// checks other conditions (cancellation) between its tries.
void wait_for_memory_release(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_wait_mutex);
    g_waiters.fetch_add(1);
    g_freed.wait_for(lock, timeout);
    g_waiters.fetch_sub(1);
}

uint64_t memory_available() {
    const uint64_t limit = memory_limit();
    const uint64_t used = memory_in_use();
    return used < limit ? limit - used : 0;
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryReservation::grow(uint64_t bytes, const std::string& what) {
    if (bytes == 0) return;
    uint64_t used = 0;
    if (!add_within_limit(bytes, used)) throw_limit(memory_limit(), what, bytes, used);
    bytes_ += bytes;
}

MemoryReservation MemoryReservation::split(uint64_t bytes) noexcept {
    MemoryReservation part;
    part.bytes_ = std::min(bytes, bytes_);
    bytes_ -= part.bytes_;
    return part;
}

bool MemoryReservation::try_grow(uint64_t bytes) noexcept {
    uint64_t used = 0;
    if (bytes != 0 && !add_within_limit(bytes, used)) return false;
    bytes_ += bytes;
    return true;
}

void MemoryReservation::grow_waiting(uint64_t bytes, const std::string& what) {
    if (try_grow(bytes)) return;
    std::unique_lock<std::mutex> lock(g_wait_mutex);
    g_waiters.fetch_add(1);
    g_waiting_held += bytes_;
    struct Leave {
        std::unique_lock<std::mutex>& lock;
        uint64_t held;
        ~Leave() {
            g_waiting_held -= held;
            g_waiters.fetch_sub(1);
            lock.unlock();
            // What this one held while waiting may now let another go on.
            g_freed.notify_all();
        }
    } leave{lock, bytes_};
    for (;;) {
        uint64_t used = 0;
        if (add_within_limit(bytes, used)) break;
        const uint64_t limit = memory_limit();
        uint64_t with_waiting = 0;
        if (__builtin_add_overflow(bytes, g_waiting_held, &with_waiting) || with_waiting > limit)
            throw_limit(limit, what, bytes, used);
        g_freed.wait(lock);
    }
    bytes_ += bytes;
}

void MemoryReservation::resize(uint64_t bytes, const std::string& what) {
    if (bytes > bytes_) {
        grow(bytes - bytes_, what);
    } else {
        g_in_use.fetch_sub(bytes_ - bytes);
        bytes_ = bytes;
        wake_waiters();
    }
}

void MemoryReservation::release() noexcept {
    if (bytes_ == 0) return;
    g_in_use.fetch_sub(bytes_);
    bytes_ = 0;
    wake_waiters();
}

}  // namespace kes

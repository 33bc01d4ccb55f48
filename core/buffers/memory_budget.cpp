/*
 * Keeps one process-wide total of the bytes that reservations claim and refuses growth that would
 * pass the limit; it allocates nothing itself. Growing a reservation adds to the total or throws,
 * while shrinking or releasing subtracts and wakes threads waiting for room. Waiting claims
 * nothing, so a woken thread still has to reserve.
 */
#include "buffers/memory_budget.hpp"

#include <fmt/format.h>
#include <unistd.h>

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
    // Halving the page count first drops an odd page: 5 pages of 4096 bytes give 8192.
    return uint64_t(pages) / 2 * uint64_t(page);
}

std::atomic<uint64_t>& limit_value() {
    static std::atomic<uint64_t> limit{physical_half()};
    return limit;
}

std::atomic<uint64_t> g_in_use{0};

// Work waiting for memory to be given back. Giving back only takes the lock
// when someone waits.
std::atomic<unsigned> g_waiters{0};
std::mutex g_release_mutex;
std::condition_variable g_released;

// A waiter raises g_waiters under the mutex and lets go of it only inside wait_for. Passing
// through the lock before notifying keeps the wake-up from falling between those two steps.
void gave_back(uint64_t bytes) {
    g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    if (g_waiters.load() == 0) return;
    { std::lock_guard<std::mutex> lock(g_release_mutex); }
    g_released.notify_all();
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

const char* MemoryLimitExceeded::what() const noexcept { return message_->c_str(); }

uint64_t default_memory_limit() { return physical_half(); }

uint64_t memory_limit() { return limit_value().load(std::memory_order_relaxed); }

// Lowering the limit below the current total takes nothing back; only later growth is refused.
uint64_t set_memory_limit(uint64_t bytes) { return limit_value().exchange(bytes); }

uint64_t memory_in_use() { return g_in_use.load(std::memory_order_relaxed); }

void wait_for_memory_release(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_release_mutex);
    ++g_waiters;
    g_released.wait_for(lock, timeout);
    --g_waiters;
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    // Without this check a self-move would give up the claim.
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryReservation::grow(uint64_t bytes, const std::string& what) {
    if (bytes == 0) return;
    const uint64_t limit = memory_limit();
    uint64_t used = g_in_use.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t after = 0;
        // Reaching the limit exactly is allowed: with a limit of 100 and 70 used, 30 passes and 31
        // throws.
        if (__builtin_add_overflow(used, bytes, &after) || after > limit)
            throw MemoryLimitExceeded(fmt::format(
                "Memory limit of {} bytes exceeded: {} needs {} bytes, and {} bytes are in use already "
                "(raise the limit with set_memory_limit or kesp --memory-limit)",
                limit, what, bytes, used));
        // A failed exchange reloads `used`, so the next round checks the limit against the new
        // total.
        if (g_in_use.compare_exchange_weak(used, after, std::memory_order_relaxed)) break;
    }
    bytes_ += bytes;
}

void MemoryReservation::resize(uint64_t bytes, const std::string& what) {
    if (bytes > bytes_) {
        grow(bytes - bytes_, what);
    } else {
        gave_back(bytes_ - bytes);
        bytes_ = bytes;
    }
}

void MemoryReservation::release() noexcept {
    // A repeated release, or one after a move, gives back nothing.
    if (bytes_ == 0) return;
    gave_back(bytes_);
    bytes_ = 0;
}

}  // namespace kes

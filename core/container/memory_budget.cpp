#include "container/memory_budget.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "container/checked_arithmetic.hpp"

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

// The counts, all under one mutex: whether waiting can end is told from
// what is in use and what of it is in flight, read together. Reservations
// grow and shrink a few times per frame, not per pixel.
struct Counts {
    uint64_t in_use = 0;
    uint64_t in_flight = 0;
    // In flight, but held by reservations that are waiting themselves.
    uint64_t waiting_in_flight = 0;
    uint64_t waiters = 0;
};

std::mutex g_mutex;
std::condition_variable g_freed;
Counts g_counts;
std::atomic<uint64_t> g_in_use_seen{0};  // g_counts.in_use, for reading without the lock

// The registered reclaimers, asked in the order they registered. Reclaiming
// runs under this mutex and never under g_mutex: a reclaimer gives memory
// back, which takes g_mutex.
std::mutex g_reclaimers_mutex;
std::vector<MemoryReclaimer*>& reclaimers() {
    static std::vector<MemoryReclaimer*>* list = new std::vector<MemoryReclaimer*>;  // used until the process ends
    return *list;
}

[[noreturn]] void throw_limit(uint64_t limit, const std::string& what, uint64_t bytes, uint64_t used) {
    const uint64_t needed = saturating_add(bytes, used);
    throw MemoryLimitExceeded(fmt::format("Memory limit of {} bytes exceeded: {} needs {} bytes, and {} bytes are in "
                                          "use already (raise the limit with set_memory_limit or kesp --memory-limit)",
                                          limit, what, bytes, used),
                              needed);
}

// With g_mutex held: adds `bytes` when the sum stays within the limit.
bool add_locked(uint64_t bytes, bool in_flight) {
    uint64_t after = 0;
    if (!checked_add(g_counts.in_use, bytes, after) || after > memory_limit()) return false;
    g_counts.in_use = after;
    if (in_flight) g_counts.in_flight += bytes;
    g_in_use_seen.store(after);
    return true;
}

bool add(uint64_t bytes, bool in_flight) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return add_locked(bytes, in_flight);
}

void subtract(uint64_t bytes, bool in_flight) noexcept {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_counts.in_use -= bytes;
        if (in_flight) g_counts.in_flight -= bytes;
        g_in_use_seen.store(g_counts.in_use);
        wake = g_counts.waiters != 0;
    }
    if (wake) g_freed.notify_all();
}

// What `bytes` more would pass the limit by now (0: they fit), counted from
// what is in use: a limit lowered below that needs more given back.
uint64_t shortfall(uint64_t bytes) {
    uint64_t after = 0;
    if (!checked_add(memory_in_use(), bytes, after)) return UINT64_MAX;
    const uint64_t limit = memory_limit();
    return after > limit ? after - limit : 0;
}

// Adds `bytes`, asking the reclaimers first when they do not fit; false
// when they do not fit even then (`used` is then what was in use).
bool add_reclaiming(uint64_t bytes, bool in_flight, uint64_t& used) {
    if (add(bytes, in_flight)) return true;
    if (const uint64_t missing = shortfall(bytes); missing != 0) reclaim_memory(missing);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (add_locked(bytes, in_flight)) return true;
    used = g_counts.in_use;
    return false;
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::string message, uint64_t limit_needed)
    : message_(std::make_shared<const std::string>(std::move(message))), limit_needed_(limit_needed) {}

const char* MemoryLimitExceeded::what() const noexcept { return message_->c_str(); }

uint64_t default_memory_limit() { return physical_half(); }

uint64_t memory_limit() { return limit_value().load(std::memory_order_relaxed); }

uint64_t set_memory_limit(uint64_t bytes) { return limit_value().exchange(bytes); }

void throw_memory_limit_exceeded(const std::string& what, uint64_t bytes) {
    throw_limit(memory_limit(), what, bytes, memory_in_use());
}

uint64_t memory_in_use() { return g_in_use_seen.load(std::memory_order_relaxed); }

uint64_t memory_available() {
    const uint64_t limit = memory_limit();
    const uint64_t used = memory_in_use();
    return used < limit ? limit - used : 0;
}

uint64_t reclaim_memory(uint64_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
    uint64_t given = 0;
    for (MemoryReclaimer* r : reclaimers()) {
        if (given >= bytes) break;
        given += r->reclaim(bytes - given);
    }
    return given;
}

ReclaimerRegistration::ReclaimerRegistration(MemoryReclaimer& reclaimer) : reclaimer_(&reclaimer) {
    std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
    reclaimers().push_back(reclaimer_);
}

ReclaimerRegistration::~ReclaimerRegistration() {
    std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
    std::vector<MemoryReclaimer*>& list = reclaimers();
    list.erase(std::remove(list.begin(), list.end(), reclaimer_), list.end());
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), lasts_(other.lasts_) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
        lasts_ = other.lasts_;
    }
    return *this;
}

void MemoryReservation::grow(uint64_t bytes, const std::string& what) {
    if (bytes == 0) return;
    uint64_t used = 0;
    if (!add_reclaiming(bytes, lasts_ == InFlight, used)) throw_limit(memory_limit(), what, bytes, used);
    bytes_ += bytes;
}

bool MemoryReservation::try_grow(uint64_t bytes) noexcept {
    uint64_t used = 0;
    if (bytes != 0 && !add_reclaiming(bytes, lasts_ == InFlight, used)) return false;
    bytes_ += bytes;
    return true;
}

bool MemoryReservation::try_keep(uint64_t bytes) noexcept {
    if (bytes != 0 && !add(bytes, lasts_ == InFlight)) return false;
    bytes_ += bytes;
    return true;
}

void MemoryReservation::grow_waiting(uint64_t bytes, const std::string& what, const std::function<void()>& between) {
    if (try_grow(bytes)) return;
    const bool in_flight = lasts_ == InFlight;
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_counts.waiters;
    const uint64_t own_in_flight = in_flight ? bytes_ : 0;
    g_counts.waiting_in_flight += own_in_flight;
    struct Leave {
        std::unique_lock<std::mutex>& lock;
        uint64_t own;
        ~Leave() {
            if (!lock.owns_lock()) lock.lock();
            g_counts.waiting_in_flight -= own;
            --g_counts.waiters;
            lock.unlock();
            // What this one held while waiting may now let another go on.
            g_freed.notify_all();
        }
    } leave{lock, own_in_flight};
    for (;;) {
        if (add_locked(bytes, in_flight)) break;
        // What stays in use however long this waits: memory held, and what
        // the waiting reservations hold in flight.
        const uint64_t stays = g_counts.in_use - (g_counts.in_flight - g_counts.waiting_in_flight);
        const uint64_t limit = memory_limit();
        uint64_t with_staying = 0;
        if (!checked_add(bytes, stays, with_staying) || with_staying > limit)
            throw_limit(limit, what, bytes, g_counts.in_use);
        g_freed.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        if (between) between();
        // Caches may have kept memory the work gave back.
        if (const uint64_t missing = shortfall(bytes); missing != 0) reclaim_memory(missing);
        lock.lock();
    }
    bytes_ += bytes;
}

void MemoryReservation::give_back(uint64_t bytes) noexcept {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return;
    bytes_ -= bytes;
    subtract(bytes, lasts_ == InFlight);
}

void MemoryReservation::resize(uint64_t bytes, const std::string& what) {
    if (bytes > bytes_) grow(bytes - bytes_, what);
    else give_back(bytes_ - bytes);
}

MemoryReservation MemoryReservation::split(uint64_t bytes) noexcept {
    MemoryReservation part(lasts_);
    part.bytes_ = std::min(bytes, bytes_);
    bytes_ -= part.bytes_;
    return part;
}

void MemoryReservation::absorb(MemoryReservation&& other) noexcept {
    if (&other == this || other.bytes_ == 0) return;
    const uint64_t bytes = std::exchange(other.bytes_, 0);
    if (other.lasts_ != lasts_) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (lasts_ == InFlight) g_counts.in_flight += bytes;
        else g_counts.in_flight -= bytes;
    }
    bytes_ += bytes;
}

}  // namespace kes

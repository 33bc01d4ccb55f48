// The process-wide memory budget: what decoding, its bookkeeping and its
// diagnostics may hold.
//
// A project file of a few kilobytes can describe thousands of frames of a
// huge canvas, so what decoding may hold is bounded by a limit set for the
// whole process, not by the file. Every frame cache held and every decoding
// buffer in flight is counted against it, across files and threads. Work
// that needs memory reserves it first; a reservation that would pass the
// limit throws MemoryLimitExceeded before anything is allocated. It lies
// at the bottom of the core, beside the file and the diagnostics, so that
// every part, the diagnostic lines kept for later included, can count.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace kes {

// Thrown when a reservation would pass the limit. A std::bad_alloc, so code
// that already treats running out of memory keeps doing so; the message
// names the limit, what needed the memory and how much.
class MemoryLimitExceeded : public std::bad_alloc {
public:
    explicit MemoryLimitExceeded(std::string message);
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;  // copying must not throw
};

// Half of the physical memory (what the limit is until it is set).
uint64_t default_memory_limit();
uint64_t memory_limit();
// Sets the limit and returns the previous one. Memory already reserved stays
// reserved, even above a lower new limit; only new reservations see it.
uint64_t set_memory_limit(uint64_t bytes);
// Bytes reserved now, by every reservation in the process.
uint64_t memory_in_use();
// Blocks until some reservation gives memory back, or `timeout` passes
// (for work that waits for memory other work holds rather than failing).
void wait_for_memory_release(std::chrono::milliseconds timeout);
// Bytes that could be reserved now without passing the limit (0 when the
// limit was lowered below what is in use).
uint64_t memory_available();

// Memory counted against the budget for as long as the object holds it.
// Movable, not copyable; releases what it holds when destroyed.
class MemoryReservation {
public:
    MemoryReservation() = default;
    ~MemoryReservation() { release(); }
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    // Adds `bytes` to what this object holds, or throws MemoryLimitExceeded
    // ("... `what` needs N bytes ...") and changes nothing. `what` names the
    // work, e.g. "decoding layer \"BG\" (clip 0, layer 1)".
    void grow(uint64_t bytes, const std::string& what);
    // Adds `bytes` when they fit now and returns true; otherwise returns
    // false and changes nothing. For work that can go with less (fewer
    // threads, smaller batches) before it has to fail.
    bool try_grow(uint64_t bytes) noexcept;
    // Adds `bytes`, waiting while they do not fit because other work holds
    // memory it will give back (a file of a batch waiting for the others).
    // Memory held by reservations that are waiting themselves, this one
    // included, is never given back while they wait: when `bytes` cannot
    // fit beside it, waiting would never end, and this throws
    // MemoryLimitExceeded as grow() does. So does a limit lowered below
    // what is needed.
    void grow_waiting(uint64_t bytes, const std::string& what);
    // Holds exactly `bytes` from now on: less gives memory back; more grows
    // as grow() does.
    void resize(uint64_t bytes, const std::string& what);
    // Moves `bytes` of what this object holds (at most all of it) into a
    // new reservation, leaving the budget's total as it is.
    MemoryReservation split(uint64_t bytes) noexcept;
    void release() noexcept;
    uint64_t bytes() const noexcept { return bytes_; }

private:
    uint64_t bytes_ = 0;
};

}  // namespace kes

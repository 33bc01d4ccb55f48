// The process-wide memory budget: what decoding, its bookkeeping and its
// diagnostics may hold.
//
// A project file of a few kilobytes can describe thousands of frames of a
// huge canvas, so what decoding may hold is bounded by a limit set for the
// whole process, not by the file. Every frame cache held and every decoding
// buffer in flight is counted against it, across files and threads. Work
// that needs memory reserves it first, through a MemoryReservation, the
// one way into the budget; a reservation that would pass the limit first
// asks the caches that keep memory only for reuse to give it back, and
// then throws MemoryLimitExceeded (or waits, for memory in flight that will
// come back) before anything is allocated. It lies at the bottom of the
// core, beside the file and the diagnostics, so that every part, the
// diagnostic lines kept for later included, can count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace kes {

// Thrown when a reservation would pass the limit. A std::bad_alloc, so code
// that already treats running out of memory keeps doing so; the message
// names the limit, what needed the memory and how much.
class MemoryLimitExceeded : public std::bad_alloc {
public:
    explicit MemoryLimitExceeded(std::string message, uint64_t limit_needed = 0);
    const char* what() const noexcept override;
    // The smallest limit under which the refused reservation would have fit
    // beside what was in use then (0: not known).
    uint64_t limit_needed() const noexcept { return limit_needed_; }

private:
    std::shared_ptr<const std::string> message_;  // copying must not throw
    uint64_t limit_needed_ = 0;
};

// Throws the MemoryLimitExceeded that a reservation of `bytes` more for
// `what` throws when it does not fit: for work that knows, when it is
// refused, that it will need more than the part it asked for.
[[noreturn]] void throw_memory_limit_exceeded(const std::string& what, uint64_t bytes);

// Half of the physical memory (what the limit is until it is set).
uint64_t default_memory_limit();
uint64_t memory_limit();
// Sets the limit and returns the previous one. Memory already reserved stays
// reserved, even above a lower new limit; only new reservations see it.
uint64_t set_memory_limit(uint64_t bytes);
// Bytes reserved now, by every reservation in the process.
uint64_t memory_in_use();
// Bytes that could be reserved now without passing the limit (0 when the
// limit was lowered below what is in use).
uint64_t memory_available();

// A cache that keeps memory only because it may be used again (freed frames
// kept for reuse, frames read lately). Before any reservation waits or
// fails, the budget asks every registered reclaimer to give memory back.
class MemoryReclaimer {
public:
    // Gives back what it keeps and nobody uses, until at least `bytes` are
    // given back or nothing is left; returns the bytes given back. Called
    // on any thread, with no lock of the budget held; it must not reserve
    // memory (its own reservation only shrinks).
    virtual uint64_t reclaim(uint64_t bytes) noexcept = 0;

protected:
    ~MemoryReclaimer() = default;
};

// Asks the registered reclaimers for `bytes`; returns what they gave back.
uint64_t reclaim_memory(uint64_t bytes) noexcept;

// Registers a reclaimer for as long as it lives. A member of the cache,
// declared after everything its reclaim() uses: it is made last and
// destroyed first, and its destructor waits for a reclaim under way.
class ReclaimerRegistration {
public:
    explicit ReclaimerRegistration(MemoryReclaimer& reclaimer);
    ~ReclaimerRegistration();
    ReclaimerRegistration(const ReclaimerRegistration&) = delete;
    ReclaimerRegistration& operator=(const ReclaimerRegistration&) = delete;

private:
    MemoryReclaimer* reclaimer_;
};

// Memory counted against the budget for as long as the object holds it.
// Movable, not copyable; releases what it holds when destroyed.
class MemoryReservation {
public:
    // How long the memory stays: InFlight, memory of work under way that
    // comes back when the work ends (what waiting reservations wait for);
    // Held, memory kept until its owner lets go of it (a cached layer, an
    // index, a cache), which waiting would never see come back.
    enum Lasts : uint8_t { InFlight, Held };

    MemoryReservation() = default;
    explicit MemoryReservation(Lasts lasts) : lasts_(lasts) {}
    ~MemoryReservation() { release(); }
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    // Adds `bytes` to what this object holds, after asking the reclaimers
    // when they do not fit, or throws MemoryLimitExceeded ("... `what`
    // needs N bytes ...") and changes nothing. `what` names the work, e.g.
    // "decoding layer \"BG\" (clip 0, layer 1)".
    void grow(uint64_t bytes, const std::string& what);
    // The same, returning false instead of throwing. For work that can go
    // with less (fewer threads, smaller batches) before it has to fail.
    bool try_grow(uint64_t bytes) noexcept;
    // Adds `bytes` only when they fit now, asking no reclaimer: for a cache
    // keeping memory for reuse, which is not worth another cache's memory.
    bool try_keep(uint64_t bytes) noexcept;
    // Adds `bytes` as grow() does, but waits while they do not fit because
    // work under way holds memory in flight it will give back (a file of a
    // batch waiting for the others). Memory held, and memory in flight of
    // reservations that are waiting themselves, this one included, is
    // never given back while they wait: when `bytes` cannot fit beside it,
    // waiting would never end, and this throws MemoryLimitExceeded as
    // grow() does. So does a limit lowered below what is needed. `between`,
    // when given, runs every few milliseconds while it waits (it may throw,
    // to stop waiting: a cancellation).
    void grow_waiting(uint64_t bytes, const std::string& what, const std::function<void()>& between = {});
    // Gives `bytes` of what this object holds (at most all of it) back.
    void give_back(uint64_t bytes) noexcept;
    // Holds exactly `bytes` from now on: less gives memory back; more grows
    // as grow() does.
    void resize(uint64_t bytes, const std::string& what);
    // Moves `bytes` of what this object holds (at most all of it) into a
    // new reservation, leaving the budget's total as it is.
    MemoryReservation split(uint64_t bytes) noexcept;
    // Takes over everything `other` holds (the reverse of split()).
    void absorb(MemoryReservation&& other) noexcept;
    void release() noexcept { give_back(bytes_); }
    uint64_t bytes() const noexcept { return bytes_; }

private:
    uint64_t bytes_ = 0;
    Lasts lasts_ = InFlight;
};

}  // namespace kes

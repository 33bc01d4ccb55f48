// Asking long work to stop early.
//
// Decoding a layer or exporting a project may take minutes. A Cancellation
// lets someone else stop it: a signal handler (the kesp tool), or the thread
// that started the work itself, which is asked to look around (`poll`) every
// so often between frames; the Python module lets the interpreter run its
// signal handlers there, which it cannot do while native code runs.
//
// Work looks at the cancellation between frames only, so it never stops
// with a frame half decoded or a file half written, and ends by throwing
// Cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>

namespace kes {

class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class Cancellation {
public:
    // check() calls the poll at most this often.
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // Asks the work to stop. Safe from any thread, and from a signal handler.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

    // Called by poll_when_due() on the thread that started the work; may call
    // cancel(). Must not throw.
    std::function<void()> poll;

    // Only on the thread that started the work: calls the poll if it has not
    // been called for kPollInterval (at the first call, always).
    void poll_when_due() {
        if (!poll || cancelled()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) return;
        next_poll_ = now + kPollInterval;
        poll();
    }

    // Only on the thread that started the work, between frames: polls when
    // due, then throws Cancelled if the work is to stop.
    void check() {
        poll_when_due();
        if (cancelled()) throw Cancelled();
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "cancel() is called from signal handlers");
    std::atomic<bool> cancelled_{false};
    std::chrono::steady_clock::time_point next_poll_{};
};

// check() on a cancellation that may be absent.
inline void check_cancelled(Cancellation* cancellation) {
    if (cancellation != nullptr) cancellation->check();
}

}  // namespace kes

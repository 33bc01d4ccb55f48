// Long native work that Ctrl-C can stop.
//
// While native code runs with the interpreter lock released, the interpreter
// cannot run its signal handlers, so Ctrl-C would wait for the work to end.
// The work polls its Cancellation between frames, on the calling thread (at
// most every Cancellation::kPollInterval): the poll takes the lock for a
// moment, lets the interpreter run the handlers of pending signals, and
// calls `tick` (a progress callback). An exception from either
// (KeyboardInterrupt) cancels the work; it is raised by raise_caught() once
// the work has stopped.
#pragma once

#include <exception>
#include <functional>

#include <pybind11/pybind11.h>

#include "buffers/cancellation.hpp"

namespace kes {

namespace py = pybind11;

class Interruptible {
public:
    // `tick` runs with the interpreter lock held, on the calling thread.
    explicit Interruptible(std::function<void()> tick = {});
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

    Cancellation& cancellation() { return cancellation_; }

    // With the interpreter lock held, after the work: raises what a poll
    // caught (it wins over whatever the cancelled work threw).
    void raise_caught();

private:
    void poll();

    std::function<void()> tick_;
    Cancellation cancellation_;
    std::exception_ptr caught_;
};

}  // namespace kes

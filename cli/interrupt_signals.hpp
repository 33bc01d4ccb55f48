// Ctrl-C (SIGINT) and SIGTERM while kesp exports.
//
// Killed outright in the middle of a frame, kesp would leave that frame's
// temporary file behind. Instead the first such signal cancels the export,
// which stops at the next frame, with every file it wrote complete; kesp
// then cleans up and ends by that same signal, so that shells, make and farm
// wrappers see an interruption rather than a failure or a success. A second
// signal of the same kind ends kesp at once. The library installs no signal
// handler; only this tool does, and only while it exports.
#pragma once

#include <csignal>

#include "buffers/cancellation.hpp"

namespace kesp {

// While alive, SIGINT and SIGTERM cancel `cancellation` (a signal that was
// ignored when kesp started stays ignored, as shells expect of background
// jobs). The previous handlers are put back when it goes.
class InterruptSignals {
public:
    explicit InterruptSignals(kes::Cancellation& cancellation);
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;

private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
    bool installed_int_ = false;
    bool installed_term_ = false;
};

// The first signal that cancelled an export of this run, or 0.
int interrupting_signal();

// Ends the process by `signal`, as if kesp had never caught it.
[[noreturn]] void end_by_signal(int signal);

}  // namespace kesp

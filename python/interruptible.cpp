#include "interruptible.hpp"

#include <utility>

namespace kes {

Interruptible::Interruptible(std::function<void()> tick) : tick_(std::move(tick)) {
    cancellation_.poll = [this] { poll(); };
}

void Interruptible::poll() {
    py::gil_scoped_acquire gil;
    try {
        // Runs the handlers of signals that arrived meanwhile (only on the
        // main thread, the only one where Python runs them).
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (tick_) tick_();
    } catch (...) {
        caught_ = std::current_exception();
        cancellation_.cancel();
    }
}

void Interruptible::raise_caught() {
    if (caught_) std::rethrow_exception(std::exchange(caught_, nullptr));
}

}  // namespace kes

#include "interrupt_signals.hpp"

#include <unistd.h>

#include <atomic>

namespace kesp {

namespace {

// What the handler touches: lock-free atomics only, which a signal handler
// may use.
std::atomic<int> g_signal{0};
std::atomic<kes::Cancellation*> g_cancellation{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<kes::Cancellation*>::is_always_lock_free,
              "used from a signal handler");

extern "C" void on_interrupt(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
    if (kes::Cancellation* c = g_cancellation.load()) c->cancel();
}

// Routes `signal` to on_interrupt unless it is ignored; saves what was there.
bool install(int signal, struct sigaction& previous) {
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the next such signal finds the default action and ends
    // kesp at once. SA_RESTART: no call of the export fails with EINTR.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

InterruptSignals::InterruptSignals(kes::Cancellation& cancellation) {
    g_cancellation.store(&cancellation);
    installed_int_ = install(SIGINT, previous_int_);
    installed_term_ = install(SIGTERM, previous_term_);
}

InterruptSignals::~InterruptSignals() {
    if (installed_int_) ::sigaction(SIGINT, &previous_int_, nullptr);
    if (installed_term_) ::sigaction(SIGTERM, &previous_term_, nullptr);
    g_cancellation.store(nullptr);
}

int interrupting_signal() { return g_signal.load(); }

void end_by_signal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // Not reached for SIGINT and SIGTERM, whose default action ends the
    // process; the status a shell reports for them otherwise.
    ::_exit(128 + signal);
}

}  // namespace kesp

// Starting a pool of threads, and doing the work with fewer when the system
// cannot start them all.
//
// A thread the system cannot start (no memory for its stack, too many
// threads in the process) is not an error: the work is shared among those
// that did start, or done by the calling thread when none did. Starting
// reports that with std::system_error, and with std::bad_alloc when the
// thread's own state cannot be allocated; every other exception passes on.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kes {

// Calls start_one() up to `count` times, stopping at the first call that
// cannot start its thread; returns how many calls succeeded.
template <typename StartOne>
unsigned start_as_many(unsigned count, StartOne&& start_one) {
    unsigned started = 0;
    for (; started < count; ++started) {
        try {
            start_one();
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return started;
}

// Starts up to `count` threads running `body`, appended to `threads`;
// returns how many started (the rest are left to those).
template <typename Body>
unsigned start_threads(std::vector<std::thread>& threads, unsigned count, const Body& body) {
    return start_as_many(count, [&] { threads.emplace_back(body); });
}

}  // namespace kes

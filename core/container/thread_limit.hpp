// How many threads are worth starting for a number asked for.
//
// Threads beyond a few per core do no more work, and each costs address
// space: a stack, often a malloc arena of its own. A process under an
// address-space limit (ulimit -v on a farm node) that starts hundreds of
// them has none left for the work itself, and then even throwing
// std::bad_alloc can fail (the exception object must be allocated too),
// which ends the process. So every pool of workers is capped here.
#pragma once

#include <algorithm>
#include <thread>

namespace kes {

constexpr unsigned kThreadsPerCore = 8;

// `requested` threads (0: one per core), at most kThreadsPerCore per core,
// at least one.
inline unsigned useful_threads(unsigned requested) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (requested == 0) requested = cores;
    return std::max(1u, std::min(requested, cores * kThreadsPerCore));
}

}  // namespace kes

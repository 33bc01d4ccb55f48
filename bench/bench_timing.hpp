// Timing for the benchmark programs.
#pragma once

#include <time.h>

#include <algorithm>

namespace bench {

// CPU time of this thread: steadier than wall time on a shared machine.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Best of `runs` runs of `fn`, in seconds of thread CPU time.
template <class Fn>
double best_time(int runs, Fn fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_seconds();
        fn();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

}  // namespace bench

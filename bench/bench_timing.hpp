// Timing for the benchmark programs.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// CPU time of this thread: steadier than wall time on a shared machine.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU time of every thread of this process.
inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Page faults of this process so far that needed no I/O: first touches of
// fresh memory, which a decoder pays for every frame it allocates.
inline long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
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

// Wall time: what a caller waits, the only fair clock once threads run.
inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shortest wall, calling-thread CPU and process CPU times seen over the
// runs of one thing. Measuring several things in turns, each with its own
// Best, lets them all see the same load on a shared machine. On a machine
// whose cores are busy with other work, wall time mostly measures the wait
// for a core; the CPU times stay close to what an idle machine would take.
struct Best {
    double wall = 1e30;
    double cpu = 1e30;
    double process = 1e30;
    long faults = 0;  // of the last run

    template <class Fn>
    void run(Fn fn) {
        const long f0 = minor_faults();
        const double w0 = wall_seconds();
        const double c0 = cpu_seconds();
        const double p0 = process_cpu_seconds();
        fn();
        cpu = std::min(cpu, cpu_seconds() - c0);
        process = std::min(process, process_cpu_seconds() - p0);
        wall = std::min(wall, wall_seconds() - w0);
        faults = minor_faults() - f0;
    }
};

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), 0 when absent.
inline uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

}  // namespace bench

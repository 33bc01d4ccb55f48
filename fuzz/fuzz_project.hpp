// What the fuzz targets share: opening the input bytes as a project the way
// the module does (from memory, no file), the canvas cap, and silencing the
// core's diagnostic lines, and a scratch directory for what a target writes.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "buffers/frame_size.hpp"
#include "container/memory_budget.hpp"
#include "container/diagnostics.hpp"
#include "heap_meter.hpp"
#include "model/file.hpp"

namespace kes_fuzz {

// Frames up to this size are decoded. A legitimate project may have a far
// bigger canvas, and decoding it is merely slow, not a finding; a small cap
// keeps the executions fast.
constexpr uint64_t kMaxFrameBytes = uint64_t(64) << 10;

// A small budget, so that inputs claiming many big frames exercise the
// refusal path instead of exhausting the fuzzer's memory limit.
constexpr uint64_t kMemoryLimit = uint64_t(64) << 20;

// What one input may hold on the heap beyond the budget: the parsed
// project, the file's bytes and what no limit has to count (the fuzzer's
// "malloc limit" sits at the same height).
constexpr uint64_t kHeapSlack = uint64_t(64) << 20;

// Watches one input: when it ends, the budget's reservations are all given
// back (checked by the caller where it frees everything), and the heap
// never held more than the limit plus kHeapSlack above what it held when
// the input began. A finding otherwise: memory the budget does not count.
class MemoryWatch {
public:
    MemoryWatch() : start_(kes_fuzz::heap_in_use()) { kes_fuzz::reset_heap_peak(); }
    ~MemoryWatch() {
        if (kes::memory_in_use() > kes::memory_limit()) __builtin_trap();
        if (kes_fuzz::heap_peak() - start_ > kMemoryLimit + kHeapSlack) __builtin_trap();
    }
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

private:
    uint64_t start_;
};

// What one input may cost in processor time, all threads together. A hang
// or a quadratic path is a finding; time spent waiting for a slow or busy
// disk (emptying the export's scratch directory) is not, so the fuzzer's own
// wall-clock timeout (tools/fuzz.sh) is set far above this.
constexpr double kCpuSecondsPerInput = 5.0;

inline double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Watches one input's processor time: over kCpuSecondsPerInput is a finding.
class CpuWatch {
public:
    CpuWatch() : start_(process_cpu_seconds()) {}
    ~CpuWatch() {
        const double spent = process_cpu_seconds() - start_;
        if (spent > kCpuSecondsPerInput) {
            std::fprintf(stderr, "input took %.1f s of processor time (limit %.1f s)\n", spent, kCpuSecondsPerInput);
            __builtin_trap();
        }
    }
    CpuWatch(const CpuWatch&) = delete;
    CpuWatch& operator=(const CpuWatch&) = delete;

private:
    double start_;
};

// Once per process: no diagnostic lines, no reports on standard output.
inline void quiet_process() {
    kes::set_diag_sink([](kes::DiagStream, std::string_view) {});
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
    kes::set_memory_limit(kMemoryLimit);
}

// The directory a target writes its files into, made by make_scratch.
inline std::filesystem::path& scratch() {
    static std::filesystem::path dir;
    return dir;
}

// Makes a fresh directory under the system's temporary directory named
// after `name` for the files a target writes; it goes when the process
// ends normally.
inline void make_scratch(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    scratch() = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch(), ec);
    });
}

// Removes what the last input wrote into the scratch directory.
inline void empty_scratch() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// The parsed project, or nothing when the bytes do not open (any exception
// of the open sequence is an answer, not a finding) or the canvas is over
// the cap (`max_frame_bytes`).
inline std::optional<kes::File> open_project(const uint8_t* data, size_t size,
                                             uint64_t max_frame_bytes = kMaxFrameBytes) {
    std::optional<kes::File> file;
    try {
        file.emplace(kes::FileView{data, size});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        if (kes::FrameSize::checked(file->info.width, file->info.height).bytes() > max_frame_bytes)
            return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    return file;
}

}  // namespace kes_fuzz

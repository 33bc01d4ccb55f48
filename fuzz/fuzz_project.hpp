// What the fuzz targets share: opening the input bytes as a project the way
// the module does (from memory, no file), the canvas cap, and silencing the
// core's diagnostic lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

#include "buffers/frame_size.hpp"
#include "container/memory_budget.hpp"
#include "container/diagnostics.hpp"
#include "model/file.hpp"

namespace kes_fuzz {

// Frames up to this size are decoded. A legitimate project may have a far
// bigger canvas, and decoding it is merely slow, not a finding; a small cap
// keeps the executions fast.
constexpr uint64_t kMaxFrameBytes = uint64_t(64) << 10;

// A small budget, so that inputs claiming many big frames exercise the
// refusal path instead of exhausting the fuzzer's memory limit.
constexpr uint64_t kMemoryLimit = uint64_t(64) << 20;

// Once per process: no diagnostic lines, no reports on standard output.
inline void quiet_process() {
    kes::set_diag_sink([](kes::DiagStream, std::string_view) {});
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
    kes::set_memory_limit(kMemoryLimit);
}

// The parsed project, or nothing when the bytes do not open (any exception
// of the open sequence is an answer, not a finding) or the canvas is over
// the cap (`max_frame_bytes`).
inline std::optional<kes::File> open_project(const uint8_t* data, size_t size,
                                             uint64_t max_frame_bytes = kMaxFrameBytes) {
    std::optional<kes::File> file;
    try {
        file.emplace(kes::MapView{data, size});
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

// Exit statuses of kesp, and how a failure is reported.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "container/diagnostics.hpp"

namespace kesp {

enum Exit : int {
    kOk = 0,
    kUnexpected = 1,
    kWrongUsage = 2,
    kBadInput = 3,
    kDamaged = 4,
    kBadOutput = 5,
    kFrameNotDecoded = 6,
    kPngFailures = 7,
    // kesp otio: the timeline writer or OpenTimelineIO is not installed
    // (examples/otio_timeline.py exits with the same status).
    kNoTimelineWriter = 8,
    // A file whose export was interrupted. Never the exit status: an
    // interrupted kesp ends by the signal that interrupted it.
    kInterrupted = 130,
};

// An error message "kesp: ..." on the error stream, through the diagnostic
// sink, so that it lands in a file's buffered output when several files are
// worked on at once, after whatever that file printed before (kept there
// even beyond the memory limit, which may be what it reports). Returns
// `code`.
template <typename... Args>
int fail(int code, fmt::format_string<Args...> format, Args&&... args) {
    kes::diag_write_tool_line(kes::DiagStream::Err,
                            fmt::format("kesp: {}\n", fmt::format(format, std::forward<Args>(args)...)));
    return code;
}

}  // namespace kesp

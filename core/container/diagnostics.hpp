// The one way the core reports a diagnostic line.
//
// Decoders and exports never print directly: every line goes through the
// process-wide sink, which by default writes it to standard output or
// standard error as the line's stream says. A tool can install its own sink
// (the kesp tool sends the output-stream lines to standard error when its
// standard output must hold only JSON).
//
// Work done on a worker thread collects its lines in a DiagCapture; the
// thread that ordered the work replays the captures in the order a serial
// run would have printed them, so parallel work prints exactly what serial
// work prints, in the same order. A hostile file can make decoding print
// millions of lines, so every captured line is counted against the memory
// budget for as long as it is kept.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/memory_budget.hpp"

namespace kes {

// Out: what decoders say about the data; Err: errors; Report: the report a
// command prints (the project information, "Writing out ..." lines). The
// default sink writes Out and Report to standard output, Err to standard
// error; the kesp tool keeps only Report on standard output.
enum class DiagStream : unsigned char { Out, Err, Report };

using DiagSink = std::function<void(DiagStream, std::string_view)>;

// Installs `sink` for the whole process (an empty function restores the
// default) and returns the one it replaces. Not to be called while other
// threads print.
DiagSink set_diag_sink(DiagSink sink);

// Writes `text` (whole lines, each ending in '\n') to the capture active on
// this thread, or else to the sink.
void diag_write(DiagStream stream, std::string_view text);

template <typename... Args>
void diag_print(DiagStream stream, fmt::format_string<Args...> format, Args&&... args) {
    diag_write(stream, fmt::format(format, std::forward<Args>(args)...));
}

// diag_write for a tool's own line about a piece of work (a file's heading,
// why it failed): captured, it is kept even when the memory budget has no
// room for it (there are one or two for each piece of work), so that a
// limit too small for anything is still reported.
void diag_write_tool_line(DiagStream stream, std::string_view text);

// While alive, collects every line this thread writes instead of passing it
// on (or, when made to discard, drops it). Captures nest: the innermost one
// collects.
class DiagCapture {
public:
    enum Mode : unsigned char { Collect, Discard };
    explicit DiagCapture(Mode mode = Collect);
    ~DiagCapture();
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    // One captured line, with the memory keeping it costs (its text, its
    // place in a list and the list's room to grow) counted against the
    // budget while it exists, copies included. Making one throws
    // MemoryLimitExceeded when that would pass the limit; the line that
    // could not be kept is then never printed, and the work that printed it
    // fails with that error.
    struct Line {
        Line(DiagStream stream, std::string_view text);
        // A line of diag_write_tool_line: not counted.
        struct Uncounted {};
        Line(DiagStream stream, std::string_view text, Uncounted);
        Line(const Line& other);
        Line& operator=(const Line& other);
        Line(Line&&) noexcept = default;
        Line& operator=(Line&&) noexcept = default;

        DiagStream stream;
        std::string text;
        bool counted() const { return counted_; }

    private:
        MemoryReservation memory_;
        bool counted_ = true;
    };
    // Stops collecting on this thread (the destructor does it too) and
    // hands the lines over, in the order they were written.
    std::vector<Line> take();
    // Lines written while capturing, kept or discarded.
    uint64_t written() const { return written_; }

private:
    friend void diag_write(DiagStream stream, std::string_view text);
    friend void diag_write_tool_line(DiagStream stream, std::string_view text);
    std::vector<Line> lines_;
    DiagCapture* outer_;
    Mode mode_;
    bool active_ = true;
    uint64_t written_ = 0;
};

// Writes captured lines on in their order (to the capture active on the
// calling thread, or the sink).
void diag_replay(const std::vector<DiagCapture::Line>& lines);

}  // namespace kes

// Where kesp's lines go: the diagnostic sink of the tool, and the progress
// line on standard error that the sink keeps out of the way of other lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kesp {

// How progress is shown on standard error.
enum class ProgressForm {
    bar,     // "kesp: 120/600 frames, 48.0 frames/s, 0:10 left", redrawn in place
    lines,   // "progress: 37%", one line each time
    openjd,  // "openjd_progress: 37", one line each time, as job runners read it
};

// The progress of the frames written, on standard error. Off unless
// enabled. The bar is redrawn in place; lines are written whole and
// flushed, when the percentage moved and a second has passed since the
// last one, and once more at the end.
class ProgressLine {
public:
    void enable(ProgressForm form = ProgressForm::bar) {
        enabled_ = true;
        form_ = form;
    }
    // More frames to write (each file adds its own when it is opened).
    void add_total(uint64_t frames);
    // One more frame written; redraws now and then.
    void frame_done();
    // Writes `text` to `stream` with the progress line taken away first and
    // drawn again after, so the lines never run into it.
    void write_line(std::FILE* stream, std::string_view text);
    // Takes the line away for good.
    void finish();

private:
    void draw_locked();
    void erase_locked();
    void write_percent_locked(bool last);

    std::mutex mutex_;
    bool enabled_ = false;
    bool shown_ = false;
    ProgressForm form_ = ProgressForm::bar;
    uint64_t percent_written_ = UINT64_MAX;  // of the last progress line
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};

// Installs the sink through which every line of the core and of kesp itself
// is written: report lines to standard output, or to standard error when
// `out_to_stderr` (standard output then holds only what the command writes
// with write_stdout); the decoders' lines and error lines to standard
// error. With `quiet`, only the error lines are kept: the errors and the
// summary line.
void install_output(ProgressLine& progress, bool out_to_stderr, bool quiet = false);

// The file whose lines are being written (empty: none). Each line that goes
// to standard error and is not kesp's own ("kesp: ...", which names its
// file) then starts with "FILE: ", so that a decoder's message says which
// file it is about.
void set_line_source(const std::string& file);

// Writes `text` to standard output past the sink (JSON documents).
void write_stdout(std::string_view text);

}  // namespace kesp

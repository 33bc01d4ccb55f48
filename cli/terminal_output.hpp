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

// "kesp: 120/600 frames, 48.0 frames/s, 0:10 left", redrawn in place on
// standard error while frames are written. Off unless enabled.
class ProgressLine {
public:
    void enable() { enabled_ = true; }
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

    std::mutex mutex_;
    bool enabled_ = false;
    bool shown_ = false;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};

// Installs the sink through which every line of the core and of kesp itself
// is written: output-stream lines to standard output, or to standard error
// when `out_to_stderr` (standard output then holds only what the command
// writes with write_stdout), error-stream lines to standard error. With
// `quiet`, output-stream lines are dropped: what is left are the errors and
// the summary line.
void install_output(ProgressLine& progress, bool out_to_stderr, bool quiet = false);

// The file whose lines are being written while several files run (empty:
// none). Each line that goes to standard error and is not kesp's own
// ("kesp: ...", which names its file) then starts with "FILE: ", so that a
// decoder's message says which file it is about.
void set_line_source(const std::string& file);

// Writes `text` to standard output past the sink (JSON documents).
void write_stdout(std::string_view text);

}  // namespace kesp

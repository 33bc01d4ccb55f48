#include "terminal_output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "container/diagnostics.hpp"

namespace kesp {

namespace {

using Clock = std::chrono::steady_clock;

// Redraws at most this often; a terminal is slower than the export.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Progress lines at most this often: a log reader needs no more.
constexpr auto kLineInterval = std::chrono::seconds(1);

ProgressLine* g_progress = nullptr;
// Written and read on the thread that writes the lines of several files out.
std::string g_line_source;

std::string with_source(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        if (line.rfind("kesp: ", 0) != 0) out += g_line_source + ": ";
        out += line;
        text.remove_prefix(line.size());
    }
    return out;
}

std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

void ProgressLine::add_total(uint64_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ += frames;
}

void ProgressLine::frame_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (form_ != ProgressForm::bar) {
        if (now - last_draw_ < kLineInterval) return;
        last_draw_ = now;
        write_percent_locked(false);
        return;
    }
    if (now - last_draw_ < kRedrawInterval && done_ != total_) return;
    last_draw_ = now;
    draw_locked();
}

void ProgressLine::write_percent_locked(bool last) {
    // Files are opened one after the other and add their frames as they
    // come, so the total may still grow: 100 is said only at the end.
    const uint64_t percent =
        total_ == 0 ? 100 : std::min<uint64_t>(done_ * 100 / total_, done_ >= total_ && last ? 100 : 99);
    if (percent == percent_written_) return;
    percent_written_ = percent;
    const std::string line = form_ == ProgressForm::lines ? fmt::format("progress: {}%\n", percent)
                                                          : fmt::format("openjd_progress: {}\n", percent);
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ProgressLine::draw_locked() {
    if (!enabled_ || form_ != ProgressForm::bar) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = elapsed > 0 ? double(done_) / elapsed : 0.0;
    const double left = fps > 0 ? double(total_ - std::min(done_, total_)) / fps : -1.0;
    const std::string line =
        fmt::format("\rkesp: {}/{} frames, {:.1f} frames/s, {} left\x1b[K", done_, total_, fps, clock_text(left));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::erase_locked() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

void ProgressLine::write_line(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool redraw = shown_;
    erase_locked();
    // Lines on the two streams read in order on a terminal: what standard
    // output holds goes out before an error line.
    if (stream == stderr) std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stream);
    if (stream == stderr || redraw) std::fflush(stream);
    if (redraw) draw_locked();
}

void ProgressLine::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && form_ != ProgressForm::bar && done_ > 0) write_percent_locked(true);
    erase_locked();
    enabled_ = false;
}

void install_output(ProgressLine& progress, bool out_to_stderr, bool quiet) {
    g_progress = &progress;
    kes::set_diag_sink([out_to_stderr, quiet](kes::DiagStream stream, std::string_view text) {
        if (quiet && stream != kes::DiagStream::Err) return;
        // Standard output holds the report only; what the decoders say goes
        // to standard error, naming its file.
        std::FILE* f = stream == kes::DiagStream::Report && !out_to_stderr ? stdout : stderr;
        if (f == stderr && !g_line_source.empty()) {
            g_progress->write_line(f, with_source(text));
            return;
        }
        g_progress->write_line(f, text);
    });
}

void set_line_source(const std::string& file) { g_line_source = file; }

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace kesp

/*
 * Routes each diagnostic line to the innermost capture on the writing thread, or else to the
 * process-wide sink. Captures form a per-thread stack linked through outer_, so each must end on
 * the thread that made it, innermost first. diag_replay sends kept lines back through the same
 * write functions, so a replay under another capture is collected again there.
 */
#include "container/diagnostics.hpp"

#include <cstdio>
#include <mutex>

namespace kes {

namespace {

std::mutex g_default_mutex;

// Standard output keeps its usual buffering; standard error is written at
// once, as it is unbuffered.
void default_sink(DiagStream stream, std::string_view text) {
    // Held across write and flush so lines from several threads do not mix; an installed sink is
    // called without this lock.
    std::lock_guard<std::mutex> lock(g_default_mutex);
    std::FILE* f = stream == DiagStream::Err ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), f);
    if (stream == DiagStream::Err) std::fflush(f);
}

DiagSink& installed_sink() {
    static DiagSink sink;
    return sink;
}

thread_local DiagCapture* t_capture = nullptr;

}  // namespace

DiagSink set_diag_sink(DiagSink sink) {
    DiagSink previous = std::move(installed_sink());
    installed_sink() = std::move(sink);
    return previous;
}

void diag_write(DiagStream stream, std::string_view text) {
    if (t_capture != nullptr) {
        ++t_capture->written_;
        // Making the line may throw at the memory limit; written_ has then already counted it.
        if (t_capture->mode_ == DiagCapture::Collect) t_capture->lines_.emplace_back(stream, text);
        return;
    }
    const DiagSink& sink = installed_sink();
    if (sink) sink(stream, text);
    else default_sink(stream, text);
}

void diag_write_tool_line(DiagStream stream, std::string_view text) {
    if (t_capture == nullptr) return diag_write(stream, text);
    ++t_capture->written_;
    if (t_capture->mode_ == DiagCapture::Collect)
        t_capture->lines_.emplace_back(stream, text, DiagCapture::Line::Uncounted{});
}

namespace {

// A line's text with its heap block, and three places in a list: its own,
// the room a doubling vector leaves, and its copy while the vector grows.
uint64_t kept_bytes(std::string_view text) {
    // A 100-byte text counts as 132 bytes plus three Line sizes.
    return text.size() + 32 + 3 * sizeof(DiagCapture::Line);
}

const std::string kKeepingLine = "keeping a diagnostic line printed by work on another thread";

}  // namespace

DiagCapture::Line::Line(DiagStream s, std::string_view t) : stream(s) {
    // Reserved before the text is copied, so a refused line allocates no text.
    memory_.grow(kept_bytes(t), kKeepingLine);
    text.assign(t.data(), t.size());
}

DiagCapture::Line::Line(DiagStream s, std::string_view t, Uncounted) : stream(s), text(t), counted_(false) {}

DiagCapture::Line::Line(const Line& other)
    : Line(other.counted_ ? Line(other.stream, other.text) : Line(other.stream, other.text, Uncounted{})) {}

DiagCapture::Line& DiagCapture::Line::operator=(const Line& other) {
    // The copy is made first, so if its reservation throws, this line stays unchanged.
    if (this != &other) *this = Line(other);
    return *this;
}

DiagCapture::DiagCapture(Mode mode) : outer_(t_capture), mode_(mode) { t_capture = this; }

DiagCapture::~DiagCapture() {
    // After take() the outer capture is already back; restoring it again could unhook a capture
    // begun since.
    if (active_) t_capture = outer_;
}

std::vector<DiagCapture::Line> DiagCapture::take() {
    if (active_) {
        t_capture = outer_;
        active_ = false;
    }
    return std::move(lines_);
}

void diag_replay(const std::vector<DiagCapture::Line>& lines) {
    for (const DiagCapture::Line& line : lines) {
        // Keeps tool lines exempt from the budget when an outer capture collects them.
        if (line.counted()) diag_write(line.stream, line.text);
        else diag_write_tool_line(line.stream, line.text);
    }
}

}  // namespace kes

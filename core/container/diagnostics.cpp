#include "container/diagnostics.hpp"

#include <cstdio>
#include <mutex>

namespace kes {

namespace {

std::mutex g_default_mutex;

// Standard output keeps its usual buffering; standard error is written at
// once, as it is unbuffered.
void default_sink(DiagStream stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    std::FILE* f = stream == DiagStream::Out ? stdout : stderr;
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
        t_capture->lines_.push_back(DiagCapture::Line{stream, std::string(text)});
        return;
    }
    const DiagSink& sink = installed_sink();
    if (sink) sink(stream, text);
    else default_sink(stream, text);
}

DiagCapture::DiagCapture() : outer_(t_capture) { t_capture = this; }

DiagCapture::~DiagCapture() {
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
    for (const DiagCapture::Line& line : lines) diag_write(line.stream, line.text);
}

}  // namespace kes

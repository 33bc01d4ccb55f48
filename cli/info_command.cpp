#include "info_command.hpp"

#include <string>
#include <vector>

#include "container/diagnostics.hpp"
#include "exit_status.hpp"
#include "file_discovery.hpp"
#include "file_runner.hpp"
#include "info_json.hpp"
#include "project_open.hpp"
#include "terminal_output.hpp"

namespace kesp {

namespace {

// The text of the error lines in `lines`, without the "kesp: " in front and
// the line ends, joined by "; ".
std::string error_text(const std::vector<kes::DiagCapture::Line>& lines) {
    std::string text;
    for (const kes::DiagCapture::Line& line : lines) {
        if (line.stream != kes::DiagStream::Err) continue;
        std::string t = line.text;
        if (t.rfind("kesp: ", 0) == 0) t.erase(0, 6);
        while (!t.empty() && t.back() == '\n') t.pop_back();
        if (!text.empty()) text += "; ";
        text += t;
    }
    return text;
}

FileOutcome json_info(const std::string& path) {
    Project project;
    int status = kOk;
    std::vector<kes::DiagCapture::Line> lines;
    {
        kes::DiagCapture capture;
        status = open_project(path, project);
        lines = capture.take();
    }
    kes::diag_replay(lines);  // the decoders' lines and the error, on standard error
    if (status != kOk) return FileOutcome{status, error_json(path, status, error_text(lines)) + "\n"};
    return FileOutcome{kOk, project_json(path, *project.file) + "\n"};
}

FileOutcome report_info(const std::string& path, bool several) {
    Project project;
    if (several) kes::diag_print(kes::DiagStream::Out, "==> {} <==\n", path);
    const int status = open_project(path, project);
    if (status != kOk) return FileOutcome{status, {}};
    kes::diag_print(kes::DiagStream::Out, "{}{}", project.file->info.report(), project.file->layers_report());
    return FileOutcome{kOk, {}};
}

}  // namespace

int run_info(const Options& options) {
    const std::vector<std::string> files = find_project_files(options.inputs);
    const bool several = files.size() > 1;
    const std::vector<int> statuses =
        run_files(files, options.jobs, [&](size_t, const std::string& path, unsigned) {
            return options.json ? json_info(path) : report_info(path, several);
        });
    return summarize(files, statuses);
}

}  // namespace kesp

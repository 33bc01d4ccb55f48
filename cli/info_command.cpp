#include "info_command.hpp"

#include <optional>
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

FileOutcome json_info(const std::string& path, bool accept_damaged, bool show_password) {
    Project project;
    int status = kOk;
    int damage = kOk;
    std::vector<kes::DiagCapture::Line> lines;
    {
        kes::DiagCapture capture;
        status = open_project(path, project, accept_damaged);
        if (status == kOk) damage = refuse_damaged(path, *project.file, accept_damaged);
        lines = capture.take();
    }
    kes::diag_replay(lines);  // the decoders' lines and the error, on standard error
    if (status != kOk) return FileOutcome{status, error_json(path, status, error_text(lines)) + "\n"};
    // A damaged file refused: its whole object, and the error beside it.
    std::optional<JsonError> error;
    if (damage != kOk) error = JsonError{damage, error_text(lines)};
    return FileOutcome{damage, project_json(path, *project.file, error, show_password) + "\n"};
}

FileOutcome report_info(const std::string& path, bool several, bool accept_damaged) {
    Project project;
    if (several) kes::diag_write_tool_line(kes::DiagStream::Report, fmt::format("==> {} <==\n", path));
    const int status = open_project(path, project, accept_damaged);
    if (status != kOk) return FileOutcome{status, {}};
    const kes::File& file = *project.file;
    kes::diag_print(kes::DiagStream::Report, "{}{}{}", file.info.report(), file.layers_report(),
                    kes::problems_report(file.problems));
    return FileOutcome{refuse_damaged(path, file, accept_damaged), {}};
}

}  // namespace

int run_info(const Options& options) {
    const std::vector<std::string> files = find_project_files(options.inputs);
    const bool several = files.size() > 1;
    const std::vector<int> statuses =
        run_files(files, options.jobs, [&](size_t, const std::string& path, unsigned) {
            return options.json ? json_info(path, options.accept_damaged, options.show_password)
                                : report_info(path, several, options.accept_damaged);
        });
    return summarize(files, statuses);
}

}  // namespace kesp

#include "otio_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exit_status.hpp"

namespace kesp {

namespace {

// The writer's name in the scripts directory pip installs kesp into.
constexpr const char* kWriterName = "kesp-otio";

constexpr const char* kInstallHint = "kesp otio needs OpenTimelineIO: pip install 'kespy[otio]'";

// The directory this program was started from, as the kernel knows it:
// never PATH, never the current directory, so what runs is what was
// installed with this kesp.
std::string own_directory() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || size_t(n) >= buffer.size()) return {};
    const std::string exe(buffer.data(), size_t(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

int run_otio(const Options& options) {
    const std::string dir = own_directory();
    const std::string writer = dir + "/" + kWriterName;
    if (dir.empty() || ::access(writer.c_str(), X_OK) != 0)
        return fail(kNoTimelineWriter, "{} (no {} beside {}/kesp)", kInstallHint, kWriterName, dir);
    // One argument per value, in the "--option=value" form, so that a value
    // that starts with '-' (--frames -5--1) is never taken for an option;
    // the file after "--" for the same reason.
    std::vector<std::string> args = {kWriterName};
    if (!options.output.empty()) args.push_back("--output=" + options.output);
    else args.push_back("--dir=" + options.dir);
    if (options.mark) args.push_back("--mark");
    if (options.frames_spec) args.push_back("--frames=" + *options.frames_spec);
    if (options.name_template) args.push_back("--name=" + options.name_template->text());
    if (options.number_from_project) args.push_back("--number-from=project");
    if (options.windows_names) args.push_back("--windows-names");
    args.push_back("--");
    args.push_back(options.inputs.front());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(writer.c_str(), argv.data());
    return fail(kNoTimelineWriter, "{} ({}: {})", kInstallHint, writer, std::strerror(errno));
}

}  // namespace kesp

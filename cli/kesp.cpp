// kesp: command-line access to Kestrane project files (*.kesp), read-only.
//
//   kesp info [--json] [--jobs N] FILE|DIR...
//   kesp dump [--mark] [-C DIR] [--jobs N] [--quiet] FILE|DIR...
//
// The tool opens files the same way the Python module does (a read-only
// memory map and the parsed document) and calls the native export. This
// file holds the entry point and the help; options.cpp reads the command
// line, info_command.cpp and dump_command.cpp do the work, file_runner.cpp
// spreads several files over threads.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "buffers/memory_budget.hpp"
#include "dump_command.hpp"
#include "exit_status.hpp"
#include "info_command.hpp"
#include "options.hpp"
#include "terminal_output.hpp"

namespace kesp {

namespace {

constexpr const char* kVersion = KESPY_VERSION;  // pyproject.toml's, passed in by the build

constexpr const char* kUsageText = R"(Usage: kesp <command> [arguments]

Reads Kestrane project files (*.kesp); never changes them.

Commands:
  info [--json] FILE...        Print the project information, then every clip
                               and layer of the project. With --json, print
                               one JSON object per file instead (JSON Lines),
                               and nothing else on standard output.
  dump [--mark] [-C DIR] [--quiet] FILE...
                               Write every frame of every layer as a PNG file.
                               Creates one directory per clip (dump_<clip>) in
                               DIR, one directory per layer inside it, and
                               <layer>_filedump_<frame>.png files in that.
                               With --mark, writes the frames from each clip's
                               mark-in to its mark-out position instead, into
                               markin_markout_<clip> directories.
                               DIR must exist; it defaults to the current
                               directory. Nothing is created outside it.
                               With several files, each goes into a directory
                               of its own in DIR, named after the file.
                               On a terminal a progress line is shown on
                               standard error; --quiet turns it off.
  help, -h, --help             Show this help.
  --version                    Show the version.

Options of both commands (--memory-limit may also come before the command):
  --jobs N                     Threads to use in all, shared by the files
                               worked on at once and the frames of each
                               (default: the number of processors; 1 works
                               on one thing at a time).
  --memory-limit SIZE          Hold at most SIZE bytes of decoded frames and
                               decoding buffers at once (a number of bytes,
                               or with K, M, G or T for binary kilo-, mega-,
                               giga- or terabytes); a layer that would need
                               more stops its export (status 6). Default:
                               half of the physical memory.

FILE may also be a directory: every *.kesp file below it is taken. Several
files are worked on in parallel; each file's lines are printed together, in
command-line order, a failing file does not stop the others, and a summary
line ends the run.

Exit status (with several files: that of the first file that failed):
  0  success
  1  unexpected error
  2  wrong command line
  3  FILE is missing, not a regular file, not named *.kesp, or unreadable
  4  FILE is not a readable project (damaged, not a project file, or holding
     no project at all), or holds values the export refuses (a marked range
     of over 1000000 frames)
  5  DIR is missing, not a directory or not writable, or a directory of the
     export could not be created
  6  export stopped: a frame could not be decoded (or not within the
     memory limit)
  7  export finished, but some PNG files could not be written

Example:
  kesp dump scene.kesp -C frames
)";

int usage_error(const std::string& what) {
    return fail(kWrongUsage, "{}\nTry 'kesp --help' for more information.", what);
}

bool is_help(const std::string& a) { return a == "help" || a == "-h" || a == "--help"; }

int run(int argc, char** argv, ProgressLine& progress) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A leading --memory-limit SIZE is read with the command's options.
    if (args.size() >= 3 && args[0] == "--memory-limit") std::rotate(args.begin(), args.begin() + 2, args.end());
    if (args.empty()) {
        fmt::print(stderr, "{}", kUsageText);
        return kWrongUsage;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (is_help(command)) {
        fmt::print(stdout, "{}", kUsageText);
        return kOk;
    }
    if (command == "--version") {
        fmt::print(stdout, "kesp {}\n", kVersion);
        return kOk;
    }
    for (const std::string& a : args)
        if (a == "-h" || a == "--help") {
            fmt::print(stdout, "{}", kUsageText);
            return kOk;
        }
    if (command != "info" && command != "dump") return usage_error(fmt::format("unknown command '{}'", command));
    const Parsed parsed = parse_options(command, args);
    if (parsed.error) return usage_error(*parsed.error);
    const Options& options = parsed.options;
    if (options.memory_limit) kes::set_memory_limit(*options.memory_limit);
    // Standard output of info --json holds JSON only: the core's output
    // lines (decoder messages) go to standard error.
    install_output(progress, options.json);
    if (command == "info") return run_info(options);
    if (command == "dump" && !options.quiet && ::isatty(STDERR_FILENO)) progress.enable();
    return run_dump(options, progress);
}

}  // namespace

}  // namespace kesp

int main(int argc, char** argv) {
    using namespace kesp;
    ProgressLine progress;
    install_output(progress, false);
    int status = kUnexpected;
    try {
        status = run(argc, argv, progress);
    } catch (const std::exception& e) {
        status = fail(kUnexpected, "{}", e.what());
    } catch (...) {
        status = fail(kUnexpected, "unknown error");
    }
    progress.finish();
    if (std::fflush(stdout) != 0 && status == kOk) status = kUnexpected;
    return status;
}

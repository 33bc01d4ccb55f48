// kesp: command-line access to Kestrane project files (*.kesp), read-only.
//
//   kesp info [--json [--show-password]] [--jobs N] [--memory-limit SIZE] [--quiet] [--accept-damaged] FILE|DIR...
//   kesp dump [--mark | --frames SPEC] [-C DIR] [--jobs N] [--memory-limit SIZE] [--quiet] [--accept-damaged]
//             [--overwrite] [--number-from timeline|project] [--name TEMPLATE] [--windows-names]
//             [--progress lines|openjd] FILE|DIR...
//   kesp sheet -o SHEET.png [--frames SPEC] [--width PX] [--memory-limit SIZE] [--accept-damaged] FILE
//   kesp otio [-C DIR | -o OUT.otio] [--mark | --frames SPEC] [--name TEMPLATE] [--number-from HOW]
//             [--windows-names] FILE
//
// The tool opens files the same way the Python module does (the file read
// with pread as its bytes are needed, and the parsed document) and calls
// the native export. This
// file holds the entry point and the help; options.cpp reads the command
// line, info_command.cpp, dump_command.cpp and sheet_command.cpp do the
// work (otio_command.cpp hands kesp otio to its Python writer), file_runner.cpp spreads several files over threads.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "container/memory_budget.hpp"
#include "dump_command.hpp"
#include "exit_status.hpp"
#include "info_command.hpp"
#include "interrupt_signals.hpp"
#include "options.hpp"
#include "otio_command.hpp"
#include "sheet_command.hpp"
#include "terminal_output.hpp"

namespace kesp {

namespace {

constexpr const char* kVersion = KESPY_VERSION;  // pyproject.toml's, passed in by the build

// The help: the commands, the options (from their table), the exit statuses.
constexpr const char* kUsageCommands = R"(Usage: kesp [options] <command> [options] FILE...

Reads Kestrane project files (*.kesp); never changes them.

Commands:
  info [--json] FILE...        Print the project information, then every clip
                               and layer of the project, then the problems
                               found in the file, if any.
  dump [--mark] [-C DIR] [--quiet] FILE...
                               Write every frame of every layer as a PNG file.
                               Creates one directory per clip (dump_<clip>) in
                               DIR, one directory per layer inside it, and
                               <layer>_filedump_<frame>.png files in that.
                               With several files, each goes into a directory
                               of its own in DIR, named after the file; a line
                               "FILE -> DIR/<name>" says which, and
                               DIR/index.csv lists them (file, output, status).
  sheet -o SHEET.png [--frames SPEC] [--width PX] FILE
                               Write one PNG picture of the project's frames,
                               scaled down: a row of cells per layer, clip
                               after clip, each layer's frames left to right
                               in timeline order.
  otio [-C DIR | -o OUT.otio] FILE
                               Write an OpenTimelineIO timeline of the export
                               kesp dump FILE -C DIR (with the same --mark,
                               --frames, --name, --number-from and
                               --windows-names) writes: a stack per clip, a
                               track per layer, image sequences of its files.
                               Needs pip install 'kespy[otio]'.
  help, -h, --help             Show this help.
  --version                    Show the version.

)";

constexpr const char* kUsageFiles = R"(
FILE may also be a directory: every *.kesp file below it is taken. Several
files are worked on in parallel; each file's lines are printed together, in
command-line order, a failing file does not stop the others, and a summary
line ends the run. Messages of the decoders then start with their file.

Exit status (with several files: that of the first file that failed):
  0  success
  1  unexpected error
  2  wrong command line
  3  FILE is missing, not a regular file, not named *.kesp, or unreadable
  4  FILE is not a readable project (damaged, not a project file, or holding
     no project at all), or holds values the export refuses (a marked range
     of over 1000000 frames)
  5  DIR is missing, not a directory or not writable, a directory of the
     export could not be created, or a file's own directory is not empty
  6  export stopped: a frame could not be decoded (or not within the
     memory limit), or the memory limit is too small to open FILE
  7  export finished, but some PNG files could not be written
  8  otio: OpenTimelineIO (pip install 'kespy[otio]') is not installed

Example:
  kesp dump scene.kesp -C frames
  kesp sheet scene.kesp -o sheet.png
  kesp otio scene.kesp -C frames
)";

std::string usage() { return kUsageCommands + options_help() + kUsageFiles; }

int usage_error(const std::string& what) {
    return fail(kWrongUsage, "{}\nTry 'kesp --help' for more information.", what);
}

bool is_help(const std::string& a) { return a == "help" || a == "-h" || a == "--help"; }

int run(int argc, char** argv, ProgressLine& progress) {
    std::vector<std::string> args(argv + 1, argv + argc);
    move_command_first(args);
    if (args.empty()) {
        fmt::print(stderr, "{}", usage());
        return kWrongUsage;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (is_help(command)) {
        fmt::print(stdout, "{}", usage());
        return kOk;
    }
    if (command == "--version") {
        fmt::print(stdout, "kesp {}\n", kVersion);
        return kOk;
    }
    for (const std::string& a : args)
        if (a == "-h" || a == "--help") {
            fmt::print(stdout, "{}", usage());
            return kOk;
        }
    if (command != "info" && command != "dump" && command != "sheet" && command != "otio")
        return usage_error(fmt::format("unknown command '{}'", command));
    const Parsed parsed = parse_options(command, args);
    if (parsed.error) return usage_error(*parsed.error);
    const Options& options = parsed.options;
    if (options.memory_limit) kes::set_memory_limit(*options.memory_limit);
    // Standard output of info --json holds JSON only: the core's output
    // lines (decoder messages) go to standard error.
    install_output(progress, options.json, options.quiet);
    if (command == "info") return run_info(options);
    if (command == "sheet") return run_sheet(options);
    if (command == "otio") return run_otio(options);
    if (command == "dump" && options.progress)
        progress.enable(*options.progress == "lines" ? ProgressForm::lines : ProgressForm::openjd);
    else if (command == "dump" && !options.quiet && ::isatty(STDERR_FILENO))
        progress.enable();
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
    if (const int signal = interrupting_signal(); signal != 0) end_by_signal(signal);
    return status;
}

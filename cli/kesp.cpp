// kesp: command-line access to Kestrane project files (*.kesp), read-only.
//
//   kesp info FILE                  project information, clips and layers
//   kesp dump FILE [--mark] [-C DIR] every frame of every layer as PNG files
//
// The tool opens the file the same way the Python module does (a read-only
// memory map and the parsed document) and calls the native exports.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "buffers/memory_budget.hpp"
#include "container/mapped_file.hpp"
#include "model/file.hpp"

namespace fs = std::filesystem;

namespace {

#ifdef KESPY_VERSION
constexpr const char* kVersion = KESPY_VERSION;
#else
constexpr const char* kVersion = "0.1.0";  // keep in step with pyproject.toml
#endif

constexpr const char* kUsageText = R"(Usage: kesp <command> [arguments]

Reads Kestrane project files (*.kesp); never changes them.

Commands:
  info FILE                    Print the project information, then every clip
                               and layer of the project.
  dump FILE [--mark] [-C DIR]  Write every frame of every layer as a PNG file.
                               Creates one directory per clip (dump_<clip>) in
                               DIR, one directory per layer inside it, and
                               <layer>_filedump_<frame>.png files in that.
                               With --mark, writes the frames from each clip's
                               mark-in to its mark-out position instead, into
                               markin_markout_<clip> directories.
                               DIR must exist; it defaults to the current
                               directory. Nothing is created outside it.
  help, -h, --help             Show this help.
  --version                    Show the version.

Options:
  --memory-limit SIZE          Decode at most SIZE bytes of frames at once (a
                               number of bytes, or with K, M, G or T for
                               binary kilo-, mega-, giga- or terabytes); a
                               layer that would need more stops the export
                               (status 6). Default: half of the memory.

Exit status:
  0  success
  1  unexpected error
  2  wrong command line
  3  FILE is missing, not a regular file, not named *.kesp, or unreadable
  4  FILE is not a readable project (damaged or not a project file), or
     holds values the export refuses (a marked range of over 1000000 frames)
  5  DIR is missing, not a directory or not writable, or a directory of the
     export could not be created
  6  export stopped: a frame could not be decoded (or not within the
     memory limit)
  7  export finished, but some PNG files could not be written

Example:
  kesp dump scene.kesp -C frames
)";

enum Exit : int {
    kOk = 0,
    kUnexpected = 1,
    kWrongUsage = 2,
    kBadInput = 3,
    kDamaged = 4,
    kBadOutput = 5,
    kFrameNotDecoded = 6,
    kPngFailures = 7,
};

// An error message on standard error, after whatever the reports wrote to
// standard output, so the two read in order on a terminal.
template <typename... Args>
int fail(int code, fmt::format_string<Args...> format, Args&&... args) {
    std::fflush(stdout);
    fmt::print(stderr, "kesp: {}\n", fmt::format(format, std::forward<Args>(args)...));
    return code;
}

int usage_error(const std::string& what) {
    return fail(kWrongUsage, "{}\nTry 'kesp --help' for more information.", what);
}

// The checks a project path must pass before it is mapped. Returns kOk or the
// exit status after printing why.
int check_project_path(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(kBadInput, "{}: cannot access the file: {}", path, ec.message());
        return fail(kBadInput, "{}: file does not exist", path);
    }
    if (status.type() != fs::file_type::regular) return fail(kBadInput, "{}: not a regular file", path);
    if (fs::path(path).extension() != ".kesp")
        return fail(kBadInput, "{}: not a project file (the name must end in .kesp)", path);
    return kOk;
}

// A mapped, parsed project.
struct Project {
    kes::MappedFile mapping;
    std::optional<kes::File> file;
};

// Opens `path`; on failure prints why and returns the exit status.
int open_project(const std::string& path, Project& project) {
    if (const int status = check_project_path(path); status != kOk) return status;
    try {
        project.mapping = kes::MappedFile(path);
    } catch (const std::exception& e) {
        return fail(kBadInput, "{}: cannot read the file: {}", path, e.what());
    }
    try {
        project.file.emplace(project.mapping.view());
    } catch (const std::exception& e) {
        return fail(kDamaged, "{}: cannot open the project: {}", path, e.what());
    }
    return kOk;
}

int run_info(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("info takes exactly one FILE");
    Project project;
    if (const int status = open_project(args[0], project); status != kOk) return status;
    project.file->info.print_info();
    project.file->print_layers();
    return kOk;
}

// Whether `dir` can take the export; prints why not.
int check_output_directory(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
        return fail(kBadOutput, "{}: output directory does not exist", dir);
    if (status.type() != fs::file_type::directory) return fail(kBadOutput, "{}: not a directory", dir);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail(kBadOutput, "{}: output directory is not writable: {}", dir,
                    std::generic_category().message(errno));
    return kOk;
}

int run_dump(const std::vector<std::string>& args) {
    std::optional<std::string> file;
    std::string dir = ".";
    bool mark = false;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && a == "--mark") {
            mark = true;
        } else if (!options_done && a == "-C") {
            if (i + 1 == args.size()) return usage_error("-C needs a directory");
            dir = args[++i];
        } else if (!options_done && a.size() > 2 && a.compare(0, 2, "-C") == 0) {
            dir = a.substr(2);
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            return usage_error(fmt::format("unknown option '{}'", a));
        } else if (!file) {
            file = a;
        } else {
            return usage_error(fmt::format("unexpected argument '{}'", a));
        }
    }
    if (!file) return usage_error("dump needs a FILE");
    if (dir.empty()) return usage_error("-C needs a directory");

    Project project;
    if (const int status = open_project(*file, project); status != kOk) return status;
    if (const int status = check_output_directory(dir); status != kOk) return status;
    // The project is mapped already, so a relative FILE was resolved against
    // the directory kesp was started in; the export writes relative to DIR.
    std::error_code ec;
    fs::current_path(dir, ec);
    if (ec) return fail(kBadOutput, "{}: cannot enter the output directory: {}", dir, ec.message());

    uint64_t failures = 0;
    try {
        failures = mark ? project.file->dump_file_mark() : project.file->dump_file();
    } catch (const std::bad_optional_access&) {
        return fail(kFrameNotDecoded, "export stopped: the frame announced last could not be decoded");
    } catch (const kes::MemoryLimitExceeded& e) {
        return fail(kFrameNotDecoded, "export stopped: {}", e.what());
    } catch (const kes::FileChangedError& e) {
        return fail(kDamaged, "{}: export stopped: {}", *file, e.what());
    } catch (const std::out_of_range& e) {
        // A frame that names frames the layer does not have.
        return fail(kFrameNotDecoded, "export stopped: {}", e.what());
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "export stopped: {}", e.what());
    } catch (const std::length_error& e) {
        return fail(kDamaged, "{}: export stopped: {}", *file, e.what());
    } catch (const std::exception& e) {
        return fail(kUnexpected, "export stopped: {}", e.what());
    }
    if (failures > 0)
        return fail(kPngFailures, "{} PNG file{} could not be written", failures, failures == 1 ? "" : "s");
    return kOk;
}

bool is_help(const std::string& a) { return a == "help" || a == "-h" || a == "--help"; }

// SIZE of --memory-limit: digits, then an optional K, M, G or T (powers of
// 1024), optionally followed by "B" or "iB"; letters in either case.
std::optional<uint64_t> parse_size(const std::string& text) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (__builtin_mul_overflow(value, uint64_t(10), &value) ||
            __builtin_add_overflow(value, uint64_t(text[i] - '0'), &value))
            return std::nullopt;
        ++i;
    }
    if (i == 0) return std::nullopt;
    std::string unit;
    for (; i < text.size(); ++i) unit.push_back(char(std::toupper(static_cast<unsigned char>(text[i]))));
    if (unit.size() > 1 && (unit.substr(1) == "B" || unit.substr(1) == "IB")) unit.resize(1);
    static const std::string kUnits = "KMGT";
    int shift = 0;
    if (unit == "B" || unit.empty()) shift = 0;
    else if (unit.size() == 1 && kUnits.find(unit[0]) != std::string::npos)
        shift = 10 * int(kUnits.find(unit[0]) + 1);
    else return std::nullopt;
    if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

// Takes every "--memory-limit SIZE" (or "--memory-limit=SIZE") out of `args`,
// before a "--", and sets the limit. Returns kOk or the usage error status.
int take_memory_limit(std::vector<std::string>& args) {
    const std::string option = "--memory-limit";
    for (size_t i = 0; i < args.size();) {
        if (args[i] == "--") break;
        std::string value;
        size_t taken = 1;
        if (args[i] == option) {
            if (i + 1 == args.size()) return usage_error("--memory-limit needs a SIZE");
            value = args[i + 1];
            taken = 2;
        } else if (args[i].compare(0, option.size() + 1, option + "=") == 0) {
            value = args[i].substr(option.size() + 1);
        } else {
            ++i;
            continue;
        }
        const std::optional<uint64_t> bytes = parse_size(value);
        if (!bytes) return usage_error(fmt::format("--memory-limit: '{}' is not a size (e.g. 512M, 4G)", value));
        kes::set_memory_limit(*bytes);
        args.erase(args.begin() + long(i), args.begin() + long(i + taken));
    }
    return kOk;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const int status = take_memory_limit(args); status != kOk) return status;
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
    if (command == "info") return run_info(args);
    if (command == "dump") return run_dump(args);
    return usage_error(fmt::format("unknown command '{}'", command));
}

}  // namespace

int main(int argc, char** argv) {
    int status = kUnexpected;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        status = fail(kUnexpected, "{}", e.what());
    } catch (...) {
        status = fail(kUnexpected, "unknown error");
    }
    if (std::fflush(stdout) != 0 && status == kOk) status = kUnexpected;
    return status;
}

#include "options.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <thread>

namespace kesp {

namespace {

// Upper bound for --jobs: far above any core count, well below what would
// exhaust the process's threads.
constexpr unsigned kMaxJobs = 1024;

std::optional<unsigned> read_jobs(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > kMaxJobs)
        return std::nullopt;
    return value;
}

// The value of an option given as "-C DIR", "-CDIR", "--jobs N" or
// "--jobs=N"; moves `i` past a separate value.
std::optional<std::string> option_value(const std::vector<std::string>& args, size_t& i, const std::string& name) {
    const std::string& a = args[i];
    if (a == name) {
        if (i + 1 == args.size()) return std::nullopt;
        return args[++i];
    }
    const std::string glued = name.size() == 2 ? name : name + "=";
    return a.substr(glued.size());
}

// SIZE of --memory-limit: digits, then an optional K, M, G or T (powers of
// 1024), optionally followed by "B" or "iB"; letters in either case.
std::optional<uint64_t> read_size(const std::string& text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    std::string unit(end, text.data() + text.size());
    for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (unit.size() > 1 && (unit.substr(1) == "B" || unit.substr(1) == "IB")) unit.resize(1);
    static const std::string kUnits = "KMGT";
    unsigned shift = 0;
    if (unit.size() == 1 && kUnits.find(unit[0]) != std::string::npos)
        shift = 10 * unsigned(kUnits.find(unit[0]) + 1);
    else if (!unit.empty() && unit != "B")
        return std::nullopt;
    if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

bool is_option(const std::string& a, const std::string& name) {
    if (a == name) return true;
    if (name.size() == 2) return a.size() > 2 && a.compare(0, 2, name) == 0;
    return a.compare(0, name.size() + 1, name + "=") == 0;
}

}  // namespace

Parsed parse_options(const std::string& command, const std::vector<std::string>& args) {
    Parsed p;
    Options& o = p.options;
    const bool dump = command == "dump";
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.inputs.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (is_option(a, "--jobs")) {
            const std::optional<std::string> v = option_value(args, i, "--jobs");
            if (!v) return p.error = "--jobs needs a number", p;
            const std::optional<unsigned> n = read_jobs(*v);
            if (!n) return p.error = fmt::format("--jobs takes a whole number from 1 to {}, not '{}'", kMaxJobs, *v), p;
            o.jobs = *n;
        } else if (is_option(a, "--memory-limit")) {
            const std::optional<std::string> v = option_value(args, i, "--memory-limit");
            if (!v) return p.error = "--memory-limit needs a SIZE", p;
            o.memory_limit = read_size(*v);
            if (!o.memory_limit) return p.error = fmt::format("--memory-limit: '{}' is not a size (e.g. 512M, 4G)", *v), p;
        } else if (!dump && a == "--json") {
            o.json = true;
        } else if (dump && a == "--mark") {
            o.mark = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--accept-damaged") {
            o.accept_damaged = true;
        } else if (dump && a == "--overwrite") {
            o.overwrite = true;
        } else if (dump && is_option(a, "--number-from")) {
            const std::optional<std::string> v = option_value(args, i, "--number-from");
            if (!v || (*v != "timeline" && *v != "project"))
                return p.error = "--number-from takes 'timeline' or 'project'", p;
            o.number_from_project = *v == "project";
        } else if (dump && is_option(a, "-C")) {
            const std::optional<std::string> v = option_value(args, i, "-C");
            if (!v || v->empty()) return p.error = "-C needs a directory", p;
            o.dir = *v;
        } else {
            return p.error = fmt::format("unknown option '{}'", a), p;
        }
    }
    if (o.inputs.empty()) return p.error = fmt::format("{} needs a FILE", command), p;
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return p;
}

}  // namespace kesp

// The options of kesp, one table row each: the table reads them, wherever
// they stand on the command line, and writes their part of the help.
#include "options.hpp"

#include "export/frame_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "export/contact_sheet.hpp"

namespace kesp {

namespace {

// Upper bound for --jobs: far above any core count, well below what would
// exhaust the process's threads.
constexpr unsigned kMaxJobs = 1024;

// SIZE of --memory-limit: digits, then an optional K, M, G or T (powers of
// 1024), optionally followed by "B" or "iB"; letters in either case.
std::optional<uint64_t> read_size(const std::string& text) {
    // from_chars takes plain digits only: no leading space, no sign, no 0x, so "-5" and " 5" fail
    // here. A number too large for 64 bits comes back as an error code too. What follows the
    // digits is left for the unit.
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    std::string unit(end, text.data() + text.size());
    for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Cuts "KB" and "KIB" down to "K". A lone "B" has one character and stays, to be accepted
    // below as plain bytes; a lone "IB" becomes "I", which is no unit, and is refused.
    if (unit.size() > 1 && (unit.substr(1) == "B" || unit.substr(1) == "IB")) unit.resize(1);
    static const std::string kUnits = "KMGT";
    unsigned shift = 0;
    // The place in kUnits gives the power of 1024: G is at 2, so the shift is 10 * 3 = 30 and "4G"
    // becomes 4 << 30 = 4294967296.
    if (unit.size() == 1 && kUnits.find(unit[0]) != std::string::npos)
        shift = 10 * unsigned(kUnits.find(unit[0]) + 1);
    else if (!unit.empty() && unit != "B")
        return std::nullopt;
    // Refuses a value whose top bits the shift would push out, which would otherwise leave a
    // wrong, smaller limit. With T the shift is 40 and the largest value is 16777215; "16777216T"
    // is refused.
    if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

using Error = std::optional<std::string>;

// A whole number from 1 to `most`, and nothing else.
std::optional<uint64_t> read_count(const std::string& v, uint64_t most) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The digits must reach the end of the text, so "4x" and "4 " are refused, as are "" and "+4".
    // Refusing zero as well lets parse_options read jobs == 0 as "not given".
    if (ec != std::errc() || end != v.data() + v.size() || value == 0 || value > most) return std::nullopt;
    return value;
}

Error store_jobs(Options& o, const std::string& v) {
    const std::optional<uint64_t> value = read_count(v, kMaxJobs);
    if (!value) return fmt::format("--jobs takes a whole number from 1 to {}, not '{}'", kMaxJobs, v);
    // read_count has capped the value at kMaxJobs, so the cast cannot lose bits.
    o.jobs = unsigned(*value);
    return std::nullopt;
}

Error store_memory_limit(Options& o, const std::string& v) {
    // A bad size leaves the field empty, and that is the test for the error. A size of 0 passes,
    // since read_size sets no lower bound.
    o.memory_limit = read_size(v);
    if (!o.memory_limit) return fmt::format("--memory-limit: '{}' is not a size (e.g. 512M, 4G)", v);
    return std::nullopt;
}

Error store_frames(Options& o, const std::string& v) {
    kes::FrameRanges ranges = kes::parse_frame_ranges(v);
    if (ranges.error) return "--frames: " + *ranges.error;
    o.frames = std::move(ranges.frames);
    // Kept as typed beside the parsed list: run_otio hands this text on as --frames=SPEC, and only
    // when the field is set.
    o.frames_spec = v;
    return std::nullopt;
}

Error store_name(Options& o, const std::string& v) {
    std::string error;
    // A template that does not parse gives an empty result and its reason in `error`, which goes
    // back to the user as it is, without the option's name in front.
    o.name_template = kes::NameTemplate::parse(v, error);
    if (!o.name_template) return error;
    return std::nullopt;
}

Error store_progress(Options& o, const std::string& v) {
    if (v != "lines" && v != "openjd") return std::string("--progress takes 'lines' or 'openjd'");
    o.progress = v;
    return std::nullopt;
}

Error store_dir(Options& o, const std::string& v) {
    // Reached by -C with an empty argument. A -C that ends the command line without any argument
    // is caught earlier, in parse_options.
    if (v.empty()) return std::string("-C needs a directory");
    o.dir = v;
    return std::nullopt;
}

Error store_output(Options& o, const std::string& v) {
    // An empty output means "no -o given" to parse_options and run_otio, so an empty file name has
    // to be stopped here.
    if (v.empty()) return std::string("-o needs a file");
    o.output = v;
    return std::nullopt;
}

Error store_sheet_width(Options& o, const std::string& v) {
    o.sheet_width = read_count(v, kes::kMaxSheetWidth);
    if (!o.sheet_width)
        return fmt::format("--width takes a whole number of pixels from 1 to {}, not '{}'", kes::kMaxSheetWidth, v);
    return std::nullopt;
}

Error store_number_from(Options& o, const std::string& v) {
    if (v != "timeline" && v != "project") return std::string("--number-from takes 'timeline' or 'project'");
    // Assigned both ways, not only set to true: after "--number-from project", a later
    // "--number-from timeline" puts the default back.
    o.number_from_project = v == "project";
    return std::nullopt;
}

// Which commands take an option.
// kBoth: info and dump; some of those options are taken by sheet too, under
// its own row of the help.
enum Commands : unsigned {
    // One bit for each command, so that masks combine: kBoth is 3 and kAny is 15. A new command
    // needs a free bit, added to kAny as well, or move_command_first does not know its options.
    kInfo = 1, kDump = 2, kBoth = kInfo | kDump, kSheet = 4, kOtio = 8, kAny = kBoth | kSheet | kOtio
};

// A name other than the three tested gets the bit of info, so a new command needs its own case
// here.
unsigned command_bit(const std::string& command) {
    return command == "dump" ? kDump : command == "sheet" ? kSheet : command == "otio" ? kOtio : kInfo;
}

// One option of the command line. A switch has no `value`; an option with a
// value takes it as the next argument or after '=' (a one-letter option:
// glued to it, as in -CDIR), and `store` checks and keeps it.
struct OptionSpec {
    const char* name;
    // Also decides which of the last two fields is used: with a value, `store` and `needs` must be
    // set; without one, `flag`. parse_options uses them without a test for null.
    const char* value;  // placeholder shown in the help; null for a switch
    const char* needs;  // what a missing value is called in the error
    // Must equal the mask of one group in options_help, or the option is accepted on the command
    // line but left out of the help. An option that info, dump and sheet share therefore stands in
    // two rows, one kBoth and one kSheet.
    unsigned commands;
    const char* help;   // what it does, and its default
    Error (*store)(Options&, const std::string&);
    bool Options::*flag;  // the switch's field
};

// In the order of the help.
const OptionSpec kOptions[] = {
    {"--json", nullptr, nullptr, kInfo,
     "Print one JSON object per file (JSON Lines), and nothing else on standard output. Default: the text "
     "report.",
     nullptr, &Options::json},
    {"--show-password", nullptr, nullptr, kInfo,
     "With --json: write the stored password as it is. Default: masked as in the text report (********).",
     nullptr, &Options::show_password},
    {"--mark", nullptr, nullptr, kDump,
     "Write only the frames from each clip's mark-in to its mark-out position, into markin_markout_<clip> "
     "directories. Default: every frame, into dump_<clip>.",
     nullptr, &Options::mark},
    {"--frames", "SPEC", "a SPEC", kDump,
     "Write only the timeline frames SPEC names of every layer, as its repeat modes show them, into the "
     "directories of a full dump; only the frames they show and draw from are decoded. SPEC: N, A-B, B-A, "
     "A-BxN (every N-th frame from A), negative numbers (-5--1), joined by commas or spaces, e.g. "
     "\"1-100x10,150\"; ':' is refused (farm managers read it differently). Default: every frame.",
     store_frames, nullptr},
    {"--name", "TEMPLATE", "a TEMPLATE", kDump,
     "Name the files by TEMPLATE, a path below DIR: {clip}, {layer}, and the file's number as {frame} (4 "
     "digits), #### (as many digits as '#') or %0Nd, e.g. \"{clip}/{layer}.####.png\"; negative numbers "
     "are padded after the sign (-0002). Default: dump_<clip>/<layer>/<layer>_filedump_<number>.png.",
     store_name, nullptr},
    {"--windows-names", nullptr, nullptr, kDump,
     "Make every name one that Windows and SMB shares accept (< > : \" \\ | ? * and a trailing dot or "
     "space become _, device names such as CON get a _ in front). Default: only what POSIX refuses is "
     "replaced.",
     nullptr, &Options::windows_names},
    {"-C", "DIR", "a directory", kDump,
     "Write into DIR, which must exist; nothing is created outside it. Default: the current directory.",
     store_dir, nullptr},
    {"--overwrite", nullptr, nullptr, kDump,
     "With several files: write each file's directory afresh and let it replace the earlier one when done. "
     "Default: a file's directory that is not empty is refused (status 5).",
     nullptr, &Options::overwrite},
    {"--skip-existing", nullptr, nullptr, kDump,
     "Resume: leave alone each file that the output's manifest (.kesp-manifest, written by this option) "
     "says was written from the same project file and frame and that still shows the same pixels; frames "
     "only such files show are not decoded. Several runs (chunks of --frames, retried tasks) may write "
     "into one output one after the other or at once. Default: write every file.",
     nullptr, &Options::skip_existing},
    {"--number-from", "HOW", "'timeline' or 'project'", kDump,
     "'project': number each file by the timeline frame it shows plus the project's start frame, so "
     "that the layers and chunks of a shot line up. Default: 'timeline', the timeline frame each file "
     "shows (-0002 for frame -2).",
     store_number_from, nullptr},
    {"--progress", "FORM", "'lines' or 'openjd'", kDump,
     "Write the progress to standard error as lines, flushed, at most about once a second and once at "
     "the end, whether or not it is a terminal, even with --quiet: 'lines' writes \"progress: 37%\", "
     "'openjd' writes \"openjd_progress: 37\". Default: a progress line redrawn in place, only on a "
     "terminal.",
     store_progress, nullptr},
    {"--quiet", nullptr, nullptr, kBoth,
     "Print only errors and the summary line: no report, no progress line, no \"Writing out\" lines. "
     "Default: all of them, the progress line on standard error when it is a terminal.",
     nullptr, &Options::quiet},
    {"--accept-damaged", nullptr, nullptr, kBoth,
     "Read damaged files on purpose: print their problems, export what can be read, exit 0. Default: a "
     "damaged file gives status 4.",
     nullptr, &Options::accept_damaged},
    {"--jobs", "N", "a number", kBoth,
     "Threads to use in all, shared by the files worked on at once and the frames of each (1 works on one "
     "thing at a time). Default: the number of processors.",
     store_jobs, nullptr},
    {"--memory-limit", "SIZE", "a SIZE", kBoth,
     "Hold at most SIZE bytes of decoded frames and decoding buffers at once (a number of bytes, or with K, "
     "M, G or T for binary kilo-, mega-, giga- or terabytes). An export then decodes fewer frames at a time, "
     "and a file waits for memory other files hold; a layer stops its export (status 6) only when one frame "
     "and the frames it draws from do not fit. Default: half of the physical memory.",
     store_memory_limit, nullptr},
    {"-o", "FILE", "a file", kSheet, "Write the sheet as the PNG file FILE (replaced when it exists). Required.",
     store_output, nullptr},
    {"--width", "PX", "a number", kSheet,
     "The sheet's largest width in pixels: the longest row of cells fills it. Cells are never wider than a "
     "frame. Default: 1920.",
     store_sheet_width, nullptr},
    {"--frames", "SPEC", "a SPEC", kSheet,
     "Show only the timeline frames SPEC names (as for dump) in every layer's row, as its repeat modes show "
     "them, so that a column is one moment. Default: each layer's own frames.",
     store_frames, nullptr},
    {"--accept-damaged", nullptr, nullptr, kSheet,
     "Read damaged files on purpose: a frame that does not decode is drawn as a red cell and named on "
     "standard error; exit 0. Default: a damaged file gives status 4, such a frame status 6.",
     nullptr, &Options::accept_damaged},
    {"--memory-limit", "SIZE", "a SIZE", kSheet,
     "Hold at most SIZE bytes of frames, decoding buffers and the sheet at once (as for info and dump); "
     "status 6 when they do not fit. Default: half of the physical memory.",
     store_memory_limit, nullptr},
    {"-C", "DIR", "a directory", kOtio,
     "The export is in DIR (as kesp dump -C DIR writes it); write the timeline beside it as "
     "DIR/<file>.otio, <file> the FILE's name without .kesp. Default: the current directory.",
     store_dir, nullptr},
    {"-o", "FILE", "a file", kOtio,
     "Write the timeline as FILE (replaced when it exists), of an export in the current directory. "
     "Default: see -C.",
     store_output, nullptr},
    {"--mark", nullptr, nullptr, kOtio, "As for dump: the timeline of the marked frames' export.", nullptr,
     &Options::mark},
    {"--frames", "SPEC", "a SPEC", kOtio, "As for dump: the timeline of the export of those frames.",
     store_frames, nullptr},
    {"--name", "TEMPLATE", "a TEMPLATE", kOtio, "As for dump: the files are named by TEMPLATE.", store_name,
     nullptr},
    {"--number-from", "HOW", "'timeline' or 'project'", kOtio, "As for dump: how the files are numbered.",
     store_number_from, nullptr},
    {"--windows-names", nullptr, nullptr, kOtio, "As for dump: names Windows and SMB shares accept.", nullptr,
     &Options::windows_names},
};

// The option `arg` names for one of `commands`, and where its value starts
// in `arg` (0 when the value is the next argument, or for a switch); null
// when it names none.
const OptionSpec* find_option(const std::string& arg, size_t& glued_at, unsigned commands = kAny) {
    // One name may stand in several rows, and the first row that shares a bit with `commands`
    // wins. With kAny that can be the row of another command, so all rows of a name must agree on
    // whether they take a value: move_command_first counts arguments by it.
    for (const OptionSpec& spec : kOptions) {
        if ((spec.commands & commands) == 0) continue;
        const std::string name = spec.name;
        glued_at = 0;
        if (arg == name) return &spec;
        // A switch matches by its exact name alone, so "--json=1" fits no row and ends as an
        // unknown option.
        if (spec.value == nullptr) continue;
        // -CDIR, --jobs=N (--jobs= gives an empty value).
        const bool letter = name.size() == 2;
        const std::string prefix = letter ? name : name + "=";
        // "--jobs=4" matches the prefix "--jobs=" and gives glued_at 7; "-Cout" matches "-C" and
        // gives 2. "--jobs=" gives 7 too, with nothing behind it: that is an empty value, not a
        // value in the next argument.
        if (arg.size() >= prefix.size() + (letter ? 1 : 0) && arg.compare(0, prefix.size(), prefix) == 0) {
            glued_at = prefix.size();
            return &spec;
        }
    }
    return nullptr;
}

// Words of `text` in lines of at most `width` characters, each line after
// the first starting with `indent`.
std::string wrap(const std::string& text, size_t width, const std::string& indent) {
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        // The 1 is the space before the word. A word longer than `width` gets a line of its own
        // and is not split; the test for an empty line keeps a blank line from appearing before
        // it. `indent` is not counted, so the caller subtracts it from the width.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

}  // namespace

// Steps over the options in front, with their values, up to the first argument that is not one,
// and rotates that argument to the front. {"--jobs", "4", "info", "a.kesp"} stops at i = 2 and
// becomes {"info", "--jobs", "4", "a.kesp"}.
void move_command_first(std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size()) {
        size_t glued_at = 0;
        // The command is not known yet, so the options of every command are searched. Whether an
        // option fits the command is settled later, in parse_options.
        const OptionSpec* spec = find_option(args[i], glued_at);
        if (spec == nullptr) break;
        // Skips a value that stands as the next argument; otherwise the "4" of "--jobs 4" would be
        // taken as the command.
        i += (spec->value != nullptr && glued_at == 0) ? 2 : 1;
    }
    // Nothing moves when the command is already first or when there are only options. The second
    // test also covers i one past the end, which happens when the last option lacks its value.
    if (i > 0 && i < args.size()) std::rotate(args.begin(), args.begin() + long(i), args.begin() + long(i) + 1);
}

// Reads the arguments in one pass, then checks what must hold between options. Errors return at
// once through the comma operator: p.error is set, then p is returned with the options read so
// far. An option given twice keeps its later value, since each `store` overwrites its field.
Parsed parse_options(const std::string& command, const std::vector<std::string>& args) {
    Parsed p;
    Options& o = p.options;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty argument count as inputs. After "--" everything does, so a file
        // whose name starts with '-' can still be given.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.inputs.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        size_t glued_at = 0;
        // Searches only the options of this command, so --mark given to info is reported as
        // unknown.
        const OptionSpec* spec = find_option(a, glued_at, command_bit(command));
        if (spec == nullptr)
            return p.error = fmt::format("unknown option '{}'", a), p;
        if (spec->value == nullptr) {
            o.*(spec->flag) = true;
            continue;
        }
        if (glued_at == 0 && i + 1 == args.size()) return p.error = fmt::format("{} needs {}", a, spec->needs), p;
        // Takes the next argument whatever it starts with, so "--frames -5--1" works. The ++i
        // keeps the loop from reading the value again as an option or an input.
        const std::string value = glued_at == 0 ? args[++i] : a.substr(glued_at);
        if (Error error = spec->store(o, value)) return p.error = *error, p;
    }
    // The checks from here on wait until all arguments are read, because options and files may
    // come in any order.
    if (o.inputs.empty()) return p.error = fmt::format("{} needs a FILE", command), p;
    if (o.mark && o.frames) return p.error = "--mark and --frames cannot be used together", p;
    if (o.overwrite && o.skip_existing) return p.error = "--overwrite and --skip-existing cannot be used together", p;
    if (command == "sheet" && o.output.empty()) return p.error = "sheet needs -o FILE", p;
    if (command == "sheet" && o.inputs.size() > 1) return p.error = "sheet takes one FILE", p;
    if (command == "otio" && o.inputs.size() > 1) return p.error = "otio takes one FILE", p;
    // dir starts as ".", so another value means that -C was given. "-C ." beside -o passes: it
    // names the current directory, where -o expects the export anyway.
    if (command == "otio" && !o.output.empty() && o.dir != ".")
        return p.error = "otio takes -C DIR or -o FILE, not both", p;
    // hardware_concurrency may return 0 when the number is not known; max then gives one thread,
    // so jobs is at least 1 in a result without an error.
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return p;
}

std::string options_help() {
    // The column where the help texts start. It leaves 79 - 31 = 48 characters for wrap, which
    // keeps a line with its indent within 79.
    constexpr size_t kColumn = 31;
    const std::string indent(kColumn, ' ');
    std::string out =
        "Options, before or after the command (a value may also follow '=', as in\n--jobs=4):\n";
    const std::pair<unsigned, const char*> groups[] = {
        {kInfo, "  of info:"}, {kDump, "  of dump:"}, {kBoth, "  of both commands:"}, {kSheet, "  of sheet:"},
        {kOtio, "  of otio:"}};
    for (const auto& [commands, title] : groups) {
        out += std::string(title) + "\n";
        for (const OptionSpec& spec : kOptions) {
            // Compares whole masks, not shared bits, so a kBoth row is printed once under its own
            // title instead of under both info and dump.
            if (spec.commands != commands) continue;
            std::string left = fmt::format("    {}{}{}", spec.name, spec.value ? " " : "", spec.value ? spec.value : "");
            // "    --jobs N" has 12 characters and gets 19 spaces. A left part of 31 characters or
            // more leaves no room, so its help text starts on the next line.
            left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + indent;
            out += left + wrap(spec.help, 79 - kColumn, indent) + "\n";
        }
    }
    return out;
}

}  // namespace kesp

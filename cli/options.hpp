// The command line of kesp info, kesp dump, kesp sheet and kesp otio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/name_template.hpp"

namespace kesp {

struct Options {
    std::vector<std::string> inputs;  // files and directories, in command-line order
    unsigned jobs = 0;                // threads in all; 0 until read, then the default
    bool json = false;                // info --json
    bool show_password = false;       // info --show-password: the stored password in JSON
    bool mark = false;                // dump --mark
    bool quiet = false;               // --quiet: only errors and the summary line
    bool accept_damaged = false;      // --accept-damaged: read damaged files, exit 0
    bool overwrite = false;           // dump --overwrite: replace each file's earlier export
    bool skip_existing = false;       // dump --skip-existing: resume from the output's manifest
    bool number_from_project = false; // dump --number-from project (else: timeline)
    std::string dir = ".";            // dump -C DIR
    std::optional<uint64_t> memory_limit;  // --memory-limit SIZE, in bytes
    std::optional<std::vector<int64_t>> frames;  // dump and sheet --frames SPEC: ascending, each once
    std::optional<std::string> frames_spec;      // --frames SPEC as given (otio passes it on)
    std::optional<kes::NameTemplate> name_template;  // dump --name TEMPLATE
    bool windows_names = false;       // dump --windows-names
    std::optional<std::string> progress;  // dump --progress lines|openjd
    std::string output;                   // sheet and otio -o FILE
    std::optional<uint64_t> sheet_width;  // sheet --width PX
};

// Options may come before the command as well as after it: moves the
// command to the front, ahead of the options that came before it (which
// keep their order), so that all of them are read with the command's own.
// Anything that is not an option of either command ends the options before
// the command and is taken as the command.
void move_command_first(std::vector<std::string>& args);

// Reads the arguments after the command name ("info", "dump", "sheet" or "otio"). Returns the
// options, or an error text for a command line that is wrong.
struct Parsed {
    Options options;
    std::optional<std::string> error;
};
Parsed parse_options(const std::string& command, const std::vector<std::string>& args);

// The help's list of options, each with the commands that take it and its
// default.
std::string options_help();

}  // namespace kesp

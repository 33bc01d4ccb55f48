// Opening a project file for a command: the path checks, the file and
// the parsed document, with the exit status and message of each failure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "container/file_source.hpp"
#include "model/file.hpp"

namespace kesp {

struct Project {
    std::unique_ptr<kes::FileSource> source;
    std::optional<kes::File> file;
};

// Opens `path` into `project`. Returns kOk, or the exit status after
// printing why not: kBadInput for a path that is missing, not a regular
// file, not named *.kesp or unreadable; kDamaged for bytes that do not parse
// or (unless `accept_damaged`) that hold no project-information block at all;
// kFrameNotDecoded for a memory limit too small to open the file.
int open_project(const std::string& path, Project& project, bool accept_damaged = false);

// After the report of an opened file: kOk when its integrity report holds
// nothing damaged or `accept_damaged`, else kDamaged after an error line
// that names the first damaged entry.
int refuse_damaged(const std::string& path, const kes::File& file, bool accept_damaged);

}  // namespace kesp

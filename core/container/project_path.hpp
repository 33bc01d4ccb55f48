// What stands at a path that should name a project file, found before the
// file is opened. Python and kesp turn the answer into their own
// exceptions, messages and exit statuses; whether the file can be read is
// found by opening it (FileSource).
#pragma once

#include <string>
#include <system_error>

namespace kes {

// The file name ending of a project file.
extern const char* const kProjectExtension;

// The checks, in the order they are made; the first that fails is the
// answer. Links are followed.
enum class PathFound {
    NotFound,        // nothing there (or a name holding a NUL byte, which no file has)
    Inaccessible,    // the file system would not say what is there (`error`)
    Directory,
    NotRegularFile,  // a device, a pipe, a socket
    NotNamedKesp,    // a regular file whose name does not end in ".kesp"
    ProjectFile,     // a regular file named *.kesp
};

struct PathCheck {
    PathFound found = PathFound::NotFound;
    // Why the file system's answer failed: set for Inaccessible, and for
    // NotFound when a step of the path is missing or not a directory.
    std::error_code error;
};

PathCheck check_project_path(const std::string& path);

}  // namespace kes

// Whether the directory an export is asked to write into can take it: it
// exists, is a directory, and lets new entries be made in it. Each caller
// words the answer its own way (the CLI's message, Python's OSError).
#pragma once

#include <string>

namespace kes {

struct OutputDirectoryCheck {
    enum Outcome {
        Usable,
        Missing,        // it cannot be looked up (`error`: why, ENOENT when it does not exist)
        NotADirectory,  // it is something else
        NotWritable,    // no new entries can be made in it (`error`: why)
    };
    Outcome outcome = Usable;
    int error = 0;  // an errno value; 0 when Usable
};

// Follows symbolic links, as opening a path inside it does.
OutputDirectoryCheck check_output_directory(const std::string& dir);

}  // namespace kes

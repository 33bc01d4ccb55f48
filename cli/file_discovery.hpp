// The project files named on the command line.
#pragma once

#include <string>
#include <vector>

namespace kesp {

// Each input in order: a directory stands for every *.kesp file below it
// (searched recursively, in byte order of their paths; symbolic links to
// directories are not followed), anything else for itself, to be checked
// when it is opened. A directory that cannot be read or holds no *.kesp
// file stands for itself too, so that opening it reports why. A file that
// comes again (the same path, or a link to it) is left out the second time.
std::vector<std::string> find_project_files(const std::vector<std::string>& inputs);

}  // namespace kesp

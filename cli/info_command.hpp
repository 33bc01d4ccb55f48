// kesp info: the project information, clips and layers of each file, as the
// report the Python module prints or, with --json, as JSON Lines.
#pragma once

#include "options.hpp"

namespace kesp {

int run_info(const Options& options);

}  // namespace kesp

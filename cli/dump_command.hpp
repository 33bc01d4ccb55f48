// kesp dump: every frame of every layer of each file as PNG files.
#pragma once

#include "options.hpp"
#include "terminal_output.hpp"

namespace kesp {

int run_dump(const Options& options, ProgressLine& progress);

}  // namespace kesp

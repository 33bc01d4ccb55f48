// kesp sheet: one PNG picture of a project's frames, scaled down, a row per
// layer (core/export/contact_sheet.hpp has the layout).
#pragma once

#include "options.hpp"

namespace kesp {

int run_sheet(const Options& options);

}  // namespace kesp

// kesp otio: an OpenTimelineIO timeline of an export, written by the Python
// program installed beside kesp (kesp-otio, from examples/otio_timeline.py).
#pragma once

#include "options.hpp"

namespace kesp {

// Replaces this process with the timeline writer, given `options` as its
// own arguments. Returns only when the writer is missing or cannot be run:
// then says how to install it, with status kNoTimelineWriter.
int run_otio(const Options& options);

}  // namespace kesp

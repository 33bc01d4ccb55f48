// The files an export writes, layer by layer, without writing them: what an
// edit list of the export (kesp otio) refers to. Names come from
// ExportNames, the object the export itself names its files by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/project_export.hpp"
#include "model/file.hpp"

namespace kes {

// Paths of one layer's files that differ only in the number, written the
// one way file_numbering.hpp writes numbers: prefix + frame_number_text(n,
// digits) + suffix for every file of the layer.
struct NumberedPath {
    std::string prefix;  // below the output directory, up to the number
    std::string suffix;  // after the number, to the end of the name
    unsigned digits = 0;
};

struct LayerFiles {
    size_t clip = 0;   // index into file.clips
    size_t layer = 0;  // index into that clip's layers
    // The timeline frames the export writes for the layer, ascending, each
    // once; the file of frame f is numbered f + number_offset.
    std::vector<int64_t> frames;
    int64_t number_offset = 0;
    // How every one of those files is named, when one prefix, one padding
    // and one suffix name them all; none when the template puts the number
    // in more than one place, or making names safe changes them from frame
    // to frame.
    std::optional<NumberedPath> sequence;
    // Without a sequence: each frame's file below the output directory, in
    // the order of `frames`. Empty with one.
    std::vector<std::string> paths;
};

// The files export_project(file, range, options) writes for every layer
// (clip after clip, each clip's layers in order; absent layers left out).
// Throws std::length_error for a marked range of more than
// kMaxRangeFrames frames, as the export refuses it.
std::vector<LayerFiles> export_files(const File& file, ExportRange range, const ExportOptions& options);

}  // namespace kes

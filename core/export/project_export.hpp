// Whole-project frame export: one directory per clip in the output
// directory, one directory per layer inside it, and the layer's frames as PNG
// files in that (see layer_export.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "export/layer_export.hpp"
#include "model/file.hpp"

namespace kes {

enum class ExportRange {
    all_frames,     // every layer's own frames, into dump_<clip>
    marked_frames,  // each clip's mark-in to mark-out frames, into markin_markout_<clip>
    chosen_frames,  // the timeline frames ExportOptions::chosen_frames of every layer, into dump_<clip>
};

// The timeline frames of `layer` (of `clip`) that `range` exports, in the
// order they are written.
std::vector<int64_t> layer_frames(const Clip& clip, const Layer& layer, ExportRange range,
                                  const ExportOptions& options = {});

// How many frames export_project will write for `range` (a marked range
// with mark-in after mark-out counts none).
uint64_t planned_frames(const File& file, ExportRange range, const ExportOptions& options = {});

// Prints the project information and "Dumping all file contents...", then
// exports every layer of every clip in order, printing each layer's name
// before its frames. Directory names come from the clip and layer names made
// safe (safe_name.hpp); of two clips, or two layers of one clip, that would
// get the same directory, the later one gets the first free numbered name
// (Intro, Intro_2, Intro_3, ...; see DirectoryNames), and a layer's files
// are named after its directory. A layer with an empty name gets the
// directory "_". Returns how many PNG files could not be written.
// Throws std::length_error before anything is printed for a marked range
// of more than 1000000 frames, std::filesystem::filesystem_error when a
// directory cannot be created, a FrameError (frame_errors.hpp) for a frame
// that cannot be decoded.
uint64_t export_project(File& file, ExportRange range, const ExportOptions& options = {});

}  // namespace kes

// What each frame of a layer export shows of itself: the number and path of
// its file, its progress line, and the error it ends the export with when it
// shows nothing. Shared by the whole-layer and the streaming export; private
// to core/export.
#pragma once

#include <cstdint>
#include <string>

#include "export/export_options.hpp"
#include "export/frame_errors.hpp"
#include "export/frame_sequence.hpp"
#include "layers/layer.hpp"

namespace kes {

// The number in the file name of the j-th frame of `frames`: its timeline
// frame, plus the naming's offset (file_numbering.hpp).
int64_t file_number(const ExportOptions& options, const FrameSequence& frames, uint64_t j);

// The first part of every file name of `layer`: the target's prefix, or
// the layer's ASCII name.
std::string file_prefix(const Layer& layer, const LayerTarget& target);

// Where the file numbered `number` goes: its path below the export root, as
// the progress line shows it; from target.naming's template when it has one.
std::string shown_path(const std::string& dir, const std::string& prefix, const LayerTarget& target, int64_t number);

// The error naming frame `frame` of `layer` in its clip, for `reason`.
FrameError frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, const std::string& reason);

// The progress line of a frame, "Writing out {shown}", printed before its
// file is written (unless the options leave progress lines out).
void announce_frame(const ExportOptions& options, const std::string& shown);

// The error an export raises for frame `frame` (its file numbered
// `number`) that shows nothing, after the frame's progress line.
[[noreturn]] void throw_frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, int64_t number,
                                    const ShownFrame& shown, const ExportOptions& options);

}  // namespace kes

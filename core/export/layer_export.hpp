// Layer frame export: every frame of a layer, or every timeline frame between
// two frame numbers, written as one PNG file per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "export/export_options.hpp"
#include "layers/layer.hpp"

namespace kes {

// Writes frames frame_offset .. frame_offset + n - 1 (n entries in the
// layer's buffers), as images of the layer's frame size, as
// "{prefix}_{label}_{frame}.png" into target.dir, created first (one level;
// an existing directory is fine). Prints every diagnostic line of decoding
// the layer's frames (in list order), then "Writing out {dir}/{file}" for
// every frame, in frame order, each followed by what writing its file
// printed. The layer's frames are decoded once, in list order, and freed as
// soon as no later frame draws from them and their files are written; each
// distinct frame is encoded once and its bytes written under every name
// that shows it. The layer holds no decoded frames when the export ends,
// however it ends. Returns how many PNG
// files could not be written; throws std::filesystem::filesystem_error when
// the directory cannot be created, and for a frame that cannot be decoded or
// looked up (after its progress line) FrameNotDecoded or FrameOutOfRange
// (frame_errors.hpp).
uint64_t dump_frames(Layer& layer, const LayerTarget& target, const ExportOptions& options = {});

// The same for the timeline frames from_frame .. to_frame (both included;
// none when from_frame > to_frame), shown as the repeat modes say.
uint64_t dump_frames_markin_markout(Layer& layer, const LayerTarget& target, int64_t from_frame, int64_t to_frame,
                                    const ExportOptions& options = {});

// The same for the timeline frames `frames` (ascending, each once), shown as
// the repeat modes say; only the frames they show, and the frames those
// draw from, are decoded.
uint64_t dump_chosen_frames(Layer& layer, const LayerTarget& target, const std::vector<int64_t>& frames,
                            const ExportOptions& options = {});

}  // namespace kes

// Layer frame export: every frame of a layer, or every timeline frame between
// two frame numbers, written as one PNG file per frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "layers/layer.hpp"

namespace kes {

class EncodePool;

// How an export runs; shared by the layer and the whole-project export.
struct ExportOptions {
    // Directory the export writes into; the progress lines show paths
    // relative to it. Empty: the current working directory.
    std::filesystem::path root;
    // Threads that encode the frames (and decode the layers); null: all on
    // the calling thread. Output is the same either way.
    EncodePool* pool = nullptr;
    // Called on the calling thread after each frame is written (or failed to
    // be), in frame order.
    std::function<void()> frame_written;
    // Files are numbered by the timeline frame they show. When set, the k-th
    // file of a layer's export (k = 0, 1, ...) is numbered number_from + k
    // instead: one unbroken sequence, never negative.
    std::optional<uint64_t> number_from;
    // A frame that could not be decoded (a damaged file read on purpose) is
    // left out with a message on the error stream, instead of ending the
    // export with FrameNotDecoded.
    bool skip_undecoded_frames = false;
};

// Where one layer's frames go.
struct LayerTarget {
    std::string dir;                          // below ExportOptions::root
    std::string label = "filedump";           // middle part of every file name
    std::optional<std::string> file_prefix;   // default: the layer's name_ascii
    std::string clip_name;                    // names the clip in errors
};

// Writes frames frame_offset .. frame_offset + n - 1 (n entries in the
// layer's buffers), as images of the layer's frame size, as "{prefix}_{label}_{frame}.png" into target.dir, created
// first (one level; an existing directory is fine). Prints "Writing out
// {dir}/{file}" for every frame, in frame order, before its file is written.
// The layer is decoded once before the first file, and its decoded frames
// are released when the export ends, however it ends. Returns how many PNG
// files could not be written; throws std::filesystem::filesystem_error when
// the directory cannot be created, and for a frame that cannot be decoded or
// looked up (after its progress line) FrameNotDecoded or FrameOutOfRange
// (frame_errors.hpp).
uint64_t dump_frames(Layer& layer, const LayerTarget& target, const ExportOptions& options = {});

// The same for the timeline frames from_frame .. to_frame (both included;
// none when from_frame > to_frame), shown as the repeat modes say.
uint64_t dump_frames_markin_markout(Layer& layer, const LayerTarget& target, int64_t from_frame, int64_t to_frame,
                                    const ExportOptions& options = {});

}  // namespace kes

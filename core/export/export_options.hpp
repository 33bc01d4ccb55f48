// How an export runs and where one layer's frames go: what the layer
// export, the whole-project export and their callers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffers/cancellation.hpp"
#include "export/name_template.hpp"

namespace kes {

class WorkPool;

// What became of one frame's file (ExportOptions::frame_written).
struct WrittenFrame {
    std::string_view path;          // below ExportOptions::root, as the progress lines show it
    std::optional<uint64_t> bytes;  // the file's size; empty when it could not be written
};

// How an export runs; shared by the layer and the whole-project export.
struct ExportOptions {
    // Directory the export writes into; the progress lines show paths
    // relative to it. Empty: the current working directory.
    std::filesystem::path root;
    // Threads that encode the frames (and decode the layers); null: all on
    // the calling thread. Output is the same either way.
    WorkPool* pool = nullptr;
    // Called on the calling thread after each frame is written (or failed to
    // be), in frame order.
    std::function<void(const WrittenFrame&)> frame_written;
    // Looked at between frames (and by the decoding of each layer); once it
    // is cancelled the export stops and throws Cancelled. Files already
    // written stay, complete; no file is left half written.
    Cancellation* cancellation = nullptr;
    // Whether to print the progress lines: the project information, "Dumping
    // all file contents...", each layer's name and "Writing out ..." for
    // each frame. Messages about damaged frames and files that cannot be
    // written are printed either way.
    bool print_progress = true;
    // Decode each layer whole before writing its frames, holding all of
    // them at once, as the export did before it streamed. The files and
    // lines are the same; for comparing the two.
    bool whole_layer = false;
    // ExportRange::chosen_frames: the timeline frames to write, ascending,
    // each once.
    std::vector<int64_t> chosen_frames;
    // How files are named and numbered: by default <layer>_<label>_<n>.png
    // in the layer's directory, n the timeline frame the file shows.
    FileNaming naming;
    // A frame that could not be decoded (a damaged file read on purpose) is
    // left out with a message on the error stream, instead of ending the
    // export with FrameNotDecoded. Such a layer is decoded whole, not streamed.
    bool skip_undecoded_frames = false;
    // The whole-project export leaves out each frame whose file (its path
    // below root) this says to keep: it is neither decoded nor written.
    std::function<bool(const std::string& path)> keep_existing;
};

// Where one layer's frames go.
struct LayerTarget {
    std::string dir;                          // below ExportOptions::root
    std::string label = "filedump";           // middle part of every file name
    std::optional<std::string> file_prefix;   // default: the layer's name_ascii
    std::string clip_name;                    // names the clip in errors
    std::string clip_field;                   // {clip} of a name template
    // The export's FileNaming, set by the export from ExportOptions::naming.
    const FileNaming* naming = nullptr;
};

}  // namespace kes

// Native wrappers behind the Python classes of the Kespy module.
//
// Only the Python KesFile object owns a PyKestraneFile, and through it the
// open project file (`file_source`: the FileSource its pieces are read
// through, loaded on demand and dropped) and the parsed document. Clip,
// layer and information wrappers hold a weak reference to the file wrapper
// plus indices; they look their record up again on every call and never
// keep pointers into the document, so dropping the KesFile really releases
// everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "container/file_source.hpp"
#include "layers/layer.hpp"
#include "model/clip.hpp"
#include "model/file.hpp"
#include "model/file_info.hpp"

namespace kes {

namespace py = pybind11;

extern const char* const kParentGoneMessage;
extern const char* const kFileClosedMessage;
extern const char* const kFileBusyMessage;

class PyClip;
class PyLayer;

// What KesFile.export returns.
struct ExportSummary {
    uint64_t files = 0;               // PNG files written
    uint64_t bytes = 0;               // their size in all
    std::vector<std::string> failed;  // frames whose file could not be written, as paths below the directory
};

// The keyword arguments of KesFile.export besides the directory.
struct ExportArguments {
    bool mark = false;
    py::object frames;  // None, a frame-range str or an iterable of int
    std::optional<std::string> name;
    std::string number_from = "timeline";
    bool windows_names = false;
    bool accept_damaged = false;
    bool skip_existing = false;
    std::optional<int> jobs;
    py::object progress;
};

class PyKestraneFile : public std::enable_shared_from_this<PyKestraneFile> {
public:
    // Field order matters: members are released in reverse order, so the
    // clip wrappers go first, then the document, then the file its spans
    // point into.
    std::string path;
    std::unique_ptr<FileSource> file_source;
    std::shared_ptr<File> file;
    std::vector<std::shared_ptr<PyClip>> clip_cache;
    bool clip_cache_built = false;
    // Held while native code decodes, copies, exports or drops frames of
    // this file, or closes it (so also to read is_open()); always taken with
    // the interpreter lock released (through FramesLock), so a thread
    // waiting for it never blocks other Python threads.
    std::mutex frames_mutex;
    // The thread holding frames_mutex, if any.
    std::atomic<std::thread::id> frames_owner{};

    // Holds frames_mutex while alive. Long work runs Python code while it
    // holds it (signal handlers, progress callbacks; see interruptible.hpp);
    // such code calling back into the same file on the same thread gets
    // RuntimeError rather than waiting for itself.
    class FramesLock {
    public:
        explicit FramesLock(PyKestraneFile& file);
        ~FramesLock();
        FramesLock(const FramesLock&) = delete;
        FramesLock& operator=(const FramesLock&) = delete;

    private:
        PyKestraneFile& file_;
    };

    PyKestraneFile() = default;
    ~PyKestraneFile();
    PyKestraneFile(const PyKestraneFile&) = delete;
    PyKestraneFile& operator=(const PyKestraneFile&) = delete;

    // Checks the path object (str or os.PathLike), opens the file and parses it.
    static std::shared_ptr<PyKestraneFile> open(const py::object& path_arg);

    void build_clip_cache();
    std::vector<std::shared_ptr<PyClip>> clips();
    std::shared_ptr<PyClip> clip_at(uint64_t index);
    // Drops every decoded frame and closes the file; parsed records stay.
    void close();
    // Whether close() has not run yet; only with frames_mutex held.
    bool is_open() const { return file_source && file_source->is_open(); }
    py::str repr() const;
    // KesFile.export (py_export.cpp).
    ExportSummary export_frames(const py::object& directory, const ExportArguments& arguments);
};

// Locks the weak parent reference, or raises ValueError when the KesFile is
// gone. The returned reference keeps the document alive for one call.
std::shared_ptr<PyKestraneFile> lock_parent(const std::weak_ptr<PyKestraneFile>& parent);

class PyFileInfo {
public:
    std::weak_ptr<PyKestraneFile> parent;

    explicit PyFileInfo(std::weak_ptr<PyKestraneFile> parent_file) : parent(std::move(parent_file)) {}

    // Parent check, then the document's information record. The pointer
    // shares ownership with the file wrapper.
    std::shared_ptr<const FileInfo> info() const;
};

class PyLayer : public std::enable_shared_from_this<PyLayer> {
public:
    std::weak_ptr<PyKestraneFile> parent;
    uint64_t clip_index = 0;
    uint64_t layer_index = 0;

    PyLayer(std::weak_ptr<PyKestraneFile> parent_file, uint64_t clip, uint64_t layer)
        : parent(std::move(parent_file)), clip_index(clip), layer_index(layer) {}

    // Parent check and lookup by index; the pointer shares ownership with
    // the file wrapper, so the document lives while it is held.
    std::shared_ptr<Layer> layer() const;

    // Decodes every frame of the layer; `threads` as Layer::cache_layer_contents
    // (None: one per core).
    std::shared_ptr<PyLayer> cache_layer(std::optional<int> threads);
    std::shared_ptr<PyLayer> release_layer();
    // A new (height, width, 4) uint8 array, or None when the frame is not decoded.
    py::object get_frame(const int64_t& frame) const;
    // The frame decoded on demand, into `out` (a C-contiguous uint8 array
    // of shape (height, width, 4)) or a new array; None where it does not
    // decode.
    py::object read_frame(int64_t frame, const py::object& out) const;
    std::string repr() const;
};

class PyClip : public std::enable_shared_from_this<PyClip> {
public:
    std::weak_ptr<PyKestraneFile> parent;
    uint64_t clip_index = 0;
    std::vector<std::shared_ptr<PyLayer>> layer_cache;

    // Creates one layer wrapper per layer of the clip.
    PyClip(std::weak_ptr<PyKestraneFile> parent_file, uint64_t clip_idx);

    // Parent check and lookup by index; shares ownership with the file wrapper.
    std::shared_ptr<const Clip> clip() const;

    std::shared_ptr<PyLayer> layer_at(int32_t index) const;
    std::string repr() const;
};

}  // namespace kes

// KesFile: opening a project file and owning its document.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bindings.hpp"
#include "container/file_open_error.hpp"
#include "container/project_path.hpp"

namespace kes {

const char* const kParentGoneMessage = "Parent Kestrane File object not valid anymore.";
const char* const kFileClosedMessage = "Kestrane file is closed; its frames can no longer be decoded.";
const char* const kFileBusyMessage =
    "Kestrane file is busy on this thread: code run while its frames are decoded or exported (a signal "
    "handler, a progress callback) cannot use them.";

namespace {

// Decoded frames must not outlive the document, and nothing may decode once
// the file is closed.
void clear_all_layers(File* file) {
    if (file == nullptr) return;
    for (const auto& clip : file->clips) {
        for (const auto& layer : clip->layers) {
            if (layer) layer->clear_layer_contents();
        }
    }
}

// The file name a path argument stands for, as the file system holds it:
// os.fsencode of a str or an os.PathLike (pathlib.Path among them), so that
// names that are not valid UTF-8 (which Python holds as lone surrogates)
// open too.
std::string path_bytes_of(const py::object& path_arg) {
    py::module_ os = py::module_::import("os");
    if (!py::isinstance<py::str>(path_arg) && !py::isinstance(path_arg, os.attr("PathLike"))) {
        throw std::invalid_argument("Expected a pathlib.Path or str.");
    }
    return os.attr("fsencode")(path_arg).cast<std::string>();
}

// A file name as Python shows it (os.fsdecode: bytes that are not UTF-8
// become lone surrogates, which os.fsencode turns back into the same bytes).
py::str path_text(const std::string& path) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

// A file that cannot be opened raises RuntimeError whose message is the
// system's description of the error; the path and what is wrong go in its
// `filename` and in a note shown under it (Python 3.11 on).
[[noreturn]] void raise_open_error(const std::string& path, const FileOpenError& e) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
    const py::str shown = path_text(path);
    error.attr("filename") = shown;
    if (py::hasattr(error, "add_note")) error.attr("add_note")(py::str("{}: {}").format(shown, e.reason()));
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

std::shared_ptr<PyKestraneFile> PyKestraneFile::open(const py::object& path_arg) {
    auto self = std::make_shared<PyKestraneFile>();
    std::string text = path_bytes_of(path_arg);

    const PathCheck check = check_project_path(text);
    switch (check.found) {
        case PathFound::NotFound: throw py::value_error("Given path does not exist.");
        // RuntimeError, naming the path and the system's reason.
        case PathFound::Inaccessible: throw std::filesystem::filesystem_error("status", text, check.error);
        case PathFound::Directory:
        case PathFound::NotRegularFile: throw py::value_error("Given path is not a file.");
        case PathFound::NotNamedKesp: throw py::value_error("Given path needs to point to a '*.kesp' file.");
        case PathFound::ProjectFile: break;
    }

    try {
        // Opening and parsing touch no Python object.
        py::gil_scoped_release release;
        const DiagnosticSource source(text);
        self->file_source = std::make_unique<FileSource>(text);
        // On failure `self` is destroyed later, which closes the file again.
        self->file = std::make_shared<File>(self->file_source->view());
    } catch (const FileOpenError& e) {
        raise_open_error(text, e);
    }
    self->path = std::move(text);
    return self;
}

PyKestraneFile::~PyKestraneFile() {
    clear_all_layers(file.get());
    if (file_source) file_source->close();
    // clip_cache, file, file_source and path are released in that order.
}

void PyKestraneFile::build_clip_cache() {
    if (clip_cache_built) return;
    std::vector<std::shared_ptr<PyClip>> built;
    const uint64_t count = file ? file->clips.size() : 0;
    built.reserve(count);
    for (uint64_t j = 0; j < count; ++j) {
        std::shared_ptr<PyKestraneFile> self = shared_from_this();
        built.push_back(std::make_shared<PyClip>(std::weak_ptr<PyKestraneFile>(self), j));
    }
    clip_cache = std::move(built);
    clip_cache_built = true;
}

std::vector<std::shared_ptr<PyClip>> PyKestraneFile::clips() {
    build_clip_cache();
    return clip_cache;
}

std::shared_ptr<PyClip> PyKestraneFile::clip_at(uint64_t index) {
    build_clip_cache();
    if (index >= clip_cache.size()) throw py::index_error("Clip index out of range");
    return clip_cache[index];
}

PyKestraneFile::FramesLock::FramesLock(PyKestraneFile& file) : file_(file) {
    if (file.frames_owner.load() == std::this_thread::get_id()) throw std::runtime_error(kFileBusyMessage);
    file.frames_mutex.lock();
    file.frames_owner.store(std::this_thread::get_id());
}

PyKestraneFile::FramesLock::~FramesLock() {
    file_.frames_owner.store(std::thread::id());
    file_.frames_mutex.unlock();
}

void PyKestraneFile::close() {
    py::gil_scoped_release release;
    const FramesLock lock(*this);
    clear_all_layers(file.get());
    if (file_source) file_source->close();
}

py::str PyKestraneFile::repr() const {
    return py::str("<KesFile sourced from: {}>").format(path_text(path));
}

std::shared_ptr<PyKestraneFile> lock_parent(const std::weak_ptr<PyKestraneFile>& parent) {
    std::shared_ptr<PyKestraneFile> owner = parent.lock();
    if (!owner || !owner->file) throw py::value_error(kParentGoneMessage);
    return owner;
}

std::string parent_checked_doc(const char* doc) {
    return fmt::format("{}\n\nRaises ValueError (\"{}\")\nonce the KesFile it came from has been dropped.", doc,
                       kParentGoneMessage);
}

void bind_kes_file(KesFileClass& cls) {
    cls.def(py::init(&PyKestraneFile::open), py::arg("path"),
            "Opens the project file at `path` (str, or any os.PathLike such as\n"
            "pathlib.Path; any name the file system holds, also one that is not valid\n"
            "UTF-8) read-only and parses it. A damaged file that can be read at all opens;\n"
            "see problems.\n\n"
            "Raises ValueError when `path` is of another type, does not exist, is not a\n"
            "regular file or does not end in '.kesp'; RuntimeError when the file cannot be\n"
            "read (an empty file, for one) or its records cannot be read, and ValueError\n"
            "or IndexError for some other damaged records.");
    def_read_property(cls, "info", [](PyKestraneFile& self) { return PyFileInfo(self.weak_from_this()); },
                      "The project information, as a new KesFileInfo on every read.");
    def_read_property(cls, "clips", [](PyKestraneFile& self) { return self.clips(); },
                      "A new list of the clips (KesClip) in timeline order; the clip objects\n"
                      "themselves are the same on every read.");
    cls.def("__repr__", &PyKestraneFile::repr, "A short description holding the path as given (str).");
    cls.def("__getitem__", [](PyKestraneFile& self, uint64_t index) { return self.clip_at(index); },
            "The clip at `index` (KesClip).\n\n"
            "Raises IndexError for an index not smaller than the number of clips,\n"
            "and TypeError for a negative index.");
    cls.def("__iter__", [](PyKestraneFile& self) { return py::iter(py::cast(self.clips())); },
            "An iterator over the clips (KesClip) in timeline order.");
    cls.def("close", &PyKestraneFile::close,
            "Releases every decoded frame and closes the file; returns None. Parsed\n"
            "records (information, clips, layer attributes) stay readable; frames can no\n"
            "longer be decoded. Calling it again does nothing.");
    cls.def("__enter__", [](PyKestraneFile& self) { return self.shared_from_this(); },
            "Returns this same KesFile.");
    cls.def("__exit__", [](PyKestraneFile& self, const py::args&) { self.close(); },
            "Same as close(); returns None, so exceptions propagate.");
    def_read_property(cls, "path", [](PyKestraneFile& self) { return path_text(self.path); },
                      "The path the file was opened with (str, as os.fsdecode gives it).");
    def_read_property(cls, "problems", [](PyKestraneFile& self) { return self.file->problems; },
                      "The integrity report: a new list of KesProblem, one per thing the file\n"
                      "holds that no sound writer produces (the file ends early, a block is\n"
                      "missing or does not parse, bytes follow the end; as notes, a layer holding\n"
                      "fewer frames than its header states). Empty for a sound file.");
}

}  // namespace kes

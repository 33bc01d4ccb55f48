// KesFile.export_files: the files KesFile.export (and kesp dump) would
// write, layer by layer, named by the export's own naming, for tools that
// refer to an export (kesp otio) without writing the naming rule again.
#include <exception>

#include "bindings.hpp"

namespace kes {

namespace {

// A path as Python shows file names: bytes that are not UTF-8 become lone
// surrogates (os.fsdecode).
py::str path_text(const std::string& path) {
    // The size is passed along, so the text does not depend on a terminating zero. The returned
    // reference is new and is handed over to the py::str.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Follows the same steps as export_frames for frames, naming and range, which is what keeps the
// listed names equal to the written ones. A change to those steps in one place has to be made in
// the other. Damage and an output directory are not checked, as nothing is decoded or written.
std::vector<LayerFiles> exported_files(PyKestraneFile& self, bool mark, const py::object& frames,
                                       std::optional<std::string> name, std::string number_from,
                                       bool windows_names) {
    // Only the three fields that file_naming reads are filled; the frames go to chosen_frames
    // directly.
    ExportArguments a;
    a.name = std::move(name);
    a.number_from = std::move(number_from);
    a.windows_names = windows_names;
    const std::optional<std::vector<int64_t>> chosen = chosen_frames(frames);
    if (mark && chosen) throw py::value_error("mark and frames cannot be used together");
    ExportOptions options;
    options.naming = file_naming(a, *self.file);
    if (chosen) options.chosen_frames = *chosen;
    const ExportRange range = mark ? ExportRange::marked_frames
                              : chosen ? ExportRange::chosen_frames
                                       : ExportRange::all_frames;
    // Filled without the interpreter lock, so it holds plain C++ values; pybind11 turns them into
    // Python objects after the return.
    std::vector<LayerFiles> files;
    std::exception_ptr failure;
    bool open = false;
    {
        py::gil_scoped_release release;
        // Taken after the interpreter lock is released and freed before it is taken back, so
        // waiting for a long export on another thread does not block Python.
        const PyKestraneFile::FramesLock lock(self);
        open = self.is_open();
        try {
            if (open) files = export_files(*self.file, range, options);
        } catch (const std::length_error& e) {
            // pybind11 shows std::invalid_argument as ValueError, with the message kept. Other
            // exceptions are not caught and leave the block directly, freeing both locks in order.
            failure = std::make_exception_ptr(std::invalid_argument(e.what()));
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (!open) throw py::value_error(kFileClosedMessage);
    return files;
}

// The member pointer picks prefix or suffix, so both properties share one rule: None when the
// layer has no common name pattern.
py::object optional_text(const std::optional<NumberedPath>& s, std::string NumberedPath::*field) {
    return s ? py::object(path_text((*s).*field)) : py::object(py::none());
}

}  // namespace

void bind_export_files(KesFileClass& file_cls, ExportedLayerClass& layer_cls) {
    layer_cls.def_readonly("clip", &LayerFiles::clip, "Index of the layer's clip in KesFile.clips (int).");
    layer_cls.def_readonly("layer", &LayerFiles::layer, "Index of the layer in its clip's layers (int).");
    layer_cls.def_readonly("frames", &LayerFiles::frames,
                           "The timeline frames written, ascending, each once (list of int).");
    layer_cls.def_readonly("number_offset", &LayerFiles::number_offset,
                           "Added to a timeline frame to give its file's number (int): the project's\n"
                           "start frame with number_from='project', else 0.");
    // For example, with number_offset 100 and digits 4, frame 12 is prefix + "0112" + suffix; with
    // offset 0, frame -3 gives "-0003". The getter goes through path_text because pybind11's plain
    // string conversion raises for bytes that are not UTF-8.
    layer_cls.def_property_readonly(
        "prefix", [](const LayerFiles& f) { return optional_text(f.sequence, &NumberedPath::prefix); },
        "When one name pattern holds every file of the layer: the path below the\n"
        "export's directory up to the number (str); else None. The file of frame f\n"
        "is prefix + the number f + number_offset, zero-filled to `digits` after its\n"
        "sign, + suffix.");
    layer_cls.def_property_readonly(
        "suffix", [](const LayerFiles& f) { return optional_text(f.sequence, &NumberedPath::suffix); },
        "What follows the number in every name (str), or None as for prefix.");
    layer_cls.def_property_readonly(
        "digits",
        [](const LayerFiles& f) { return f.sequence ? py::object(py::int_(f.sequence->digits)) : py::object(py::none()); },
        "The number's zero-filled width (int), or None as for prefix.");
    layer_cls.def_property_readonly(
        "paths",
        [](const LayerFiles& f) {
            // Built anew on each read, so changing the returned list does not change the layer's
            // record.
            py::list out;
            for (const std::string& p : f.paths) out.append(path_text(p));
            return out;
        },
        "Without a name pattern (prefix is None): each frame's file below the\n"
        "export's directory, in the order of frames (list of str); else empty.");

    // The defaults match those of export(), so a call without arguments to this method lists what
    // export(directory) writes.
    file_cls.def("export_files", &exported_files, py::kw_only(), py::arg("mark") = false,
                 py::arg("frames") = py::none(), py::arg("name") = py::none(), py::arg("number_from") = "timeline",
                 py::arg("windows_names") = false,
                 "The files export() with the same arguments writes, without writing or\n"
                 "decoding anything: one ExportedLayer per layer, clip after clip, each\n"
                 "clip's layers in order. Names and numbers come from the export's own\n"
                 "naming. Raises ValueError as export() does for refused arguments, a marked\n"
                 "range of over 1000000 frames, or after the KesFile was closed.");
}

}  // namespace kes

// KesProblem: one entry of a file's integrity report (KesFile.problems).
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

namespace {

// Messages name layers and clips, whose names are bytes from the file.
py::str text_of(const std::string& text) {
    // The "replace" handler turns each undecodable sequence into U+FFFD, so a stray 0xFF in a name
    // still yields a str instead of raising UnicodeDecodeError. Passing the size keeps embedded
    // zero bytes.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s == nullptr) throw py::error_already_set();
    // The decode call returned a new reference, so it is stolen; borrowing it would leak one
    // string per call.
    return py::reinterpret_steal<py::str>(s);
}

// Tests whether an index is present, not its value: index 0 comes back as the int 0, and only an
// empty optional becomes None.
py::object index_or_none(const std::optional<uint64_t>& index) {
    if (!index) return py::none();
    return py::int_(*index);
}

}  // namespace

void bind_kes_problem(KesProblemClass& cls) {
    def_read_property(cls, "kind", [](const Problem& p) { return p.kind; },
                      "What kind of problem it is (str): \"truncated\", \"no_project_info\",\n"
                      "\"bad_header\", \"trailing_bytes\", \"short_layer\" or \"no_clips\".");
    def_read_property(cls, "severity", [](const Problem& p) { return std::string(severity_name(p.severity)); },
                      "\"damaged\" (the file's structure is broken) or \"note\" (unusual, perhaps\n"
                      "legitimate) (str).");
    def_read_property(cls, "offset", [](const Problem& p) { return p.offset; },
                      "The byte of the file where the problem shows (int).");
    def_read_property(cls, "clip", [](const Problem& p) { return index_or_none(p.clip); },
                      "The index of the clip concerned (int), or None.");
    def_read_property(cls, "layer", [](const Problem& p) { return index_or_none(p.layer); },
                      "The index of the layer concerned within its clip (int), or None.");
    def_read_property(cls, "message", [](const Problem& p) { return text_of(p.message); },
                      "One sentence describing the problem (str).");
    // The line includes the message, so it needs the same tolerant decoding.
    cls.def("__str__", [](const Problem& p) { return text_of(problem_line(p)); },
            "The entry as one line: severity, kind, byte, clip and layer, sentence (str).");
    cls.def("__repr__",
            [](const Problem& p) {
                // Returned as std::string, which pybind11 decodes as strict UTF-8. Keep text taken
                // from the file out of it, or route it through text_of, because a bad byte would
                // make repr() raise.
                return fmt::format("<KesProblem {} {} at byte {}>", severity_name(p.severity), p.kind, p.offset);
            },
            "A short description: severity, kind and byte (str).");
}

}  // namespace kes

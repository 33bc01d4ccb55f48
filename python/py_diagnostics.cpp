// Where the module's diagnostic lines go: Kespy.set_diagnostics.
//
// The core writes every diagnostic line through one process-wide sink. By
// default it goes to the C library's standard output or standard error as
// the line's stream says. A script can instead have each line handed to a
// callable, to the "Kespy" logger, or dropped. Lines are written on the
// thread that called into the module (work done on other threads is
// collected and replayed there in order), mostly with the interpreter lock
// released, so the sink takes the lock before it calls back into Python.
#include <string>
#include <string_view>

#include "bindings.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

enum class TargetKind { callable, logging, off };

// The installed target. Created once and never destroyed, so that a line
// written while the interpreter shuts down finds no dead Python object.
struct Target {
    TargetKind kind = TargetKind::off;
    py::object callable;  // TargetKind::callable
    py::object logger;    // TargetKind::logging
};

Target& installed_target() {
    static Target* target = new Target();
    return *target;
}

thread_local const std::string* t_source = nullptr;

constexpr int kLoggingInfo = 20;
constexpr int kLoggingWarning = 30;

void hand_over(const Target& target, DiagStream stream, std::string_view line) {
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    py::str py_line = py::reinterpret_steal<py::str>(text);
    if (target.kind == TargetKind::callable) {
        target.callable(stream == DiagStream::Err ? "stderr" : "stdout", py_line);
        return;
    }
    py::object path = py::none();
    if (t_source != nullptr) path = py::module_::import("os").attr("fsdecode")(py::bytes(*t_source));
    py::dict extra;
    extra["path"] = path;
    target.logger.attr("log")(stream == DiagStream::Err ? kLoggingWarning : kLoggingInfo, py_line,
                              py::arg("extra") = extra);
}

// Each line of `text` (whole lines, each ending in '\n'), without its end.
void python_sink(DiagStream stream, std::string_view text) {
    py::gil_scoped_acquire gil;
    const Target& target = installed_target();
    if (target.kind == TargetKind::off) return;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            hand_over(target, stream, line);
        } catch (py::error_already_set& e) {
            // The core cannot take a Python error here; it is reported the
            // way Python reports errors in callbacks it cannot raise from.
            e.discard_as_unraisable("Kespy diagnostics target");
        }
    }
}

void set_diagnostics(const py::object& target) {
    Target& installed = installed_target();
    if (target.is_none()) {
        set_diag_sink({});
        installed.callable = py::none();
        installed.logger = py::none();
        installed.kind = TargetKind::off;
        return;
    }
    Target next;
    if (py::isinstance<py::str>(target)) {
        const std::string name = target.cast<std::string>();
        if (name == "logging") {
            next.kind = TargetKind::logging;
            next.logger = py::module_::import("logging").attr("getLogger")("Kespy");
        } else if (name == "off") {
            next.kind = TargetKind::off;
        } else {
            throw py::value_error("target must be None, a callable, \"logging\" or \"off\".");
        }
    } else if (PyCallable_Check(target.ptr())) {
        next.kind = TargetKind::callable;
        next.callable = target;
    } else {
        throw py::value_error("target must be None, a callable, \"logging\" or \"off\".");
    }
    installed = std::move(next);
    set_diag_sink(python_sink);
}

}  // namespace

DiagnosticSource::DiagnosticSource(const std::string& path) : outer_(t_source) { t_source = &path; }

DiagnosticSource::~DiagnosticSource() { t_source = outer_; }

void bind_diagnostics(py::module_& m) {
    m.def("set_diagnostics", &set_diagnostics, py::arg("target"),
          "Chooses where the module's diagnostic lines go (decoder messages, the\n"
          "\"current idx: ...\" lines of repeat patterns):\n\n"
          "- None (the default): standard output or standard error, as the line says;\n"
          "- a callable: called as target(stream, line), stream \"stdout\" or \"stderr\",\n"
          "  line without its line end; it must not call into the KesFile whose work\n"
          "  printed the line;\n"
          "- \"logging\": the logger named \"Kespy\", standard-output lines at INFO,\n"
          "  standard-error lines at WARNING, each record with the attribute `path`\n"
          "  (the project file's path, or None);\n"
          "- \"off\": dropped.\n\n"
          "Applies to the whole process; set it before other threads open or decode\n"
          "files. An exception raised by the callable (or a logging handler) is\n"
          "reported as unraisable and the work goes on. Raises ValueError for any\n"
          "other target. Returns None.");
}

}  // namespace kes

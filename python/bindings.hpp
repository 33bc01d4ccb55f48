// Python class types of the module and the functions that fill them in.
//
// The module creates every class object first, in registration order, and
// only then adds the members, so signatures can name any of the classes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "export/export_files.hpp"
#include "wrappers.hpp"

namespace kes {

namespace py = pybind11;

using KesFileClass = py::class_<PyKestraneFile, std::shared_ptr<PyKestraneFile>>;
using KesFileInfoClass = py::class_<PyFileInfo>;
using KesClipClass = py::class_<PyClip, std::shared_ptr<PyClip>>;
using KesLayerClass = py::class_<PyLayer, std::shared_ptr<PyLayer>>;
using ExportSummaryClass = py::class_<ExportSummary>;
using KesProblemClass = py::class_<Problem>;

void bind_kes_file(KesFileClass& cls);
void bind_kes_file_info(KesFileInfoClass& cls);
void bind_kes_clip(KesClipClass& cls);
void bind_kes_layer(KesLayerClass& cls);
void bind_kes_problem(KesProblemClass& cls);
void bind_limits(py::module_& m);
// KesFile.export and the ExportSummary it returns.
void bind_export(KesFileClass& file_cls, ExportSummaryClass& summary_cls);
// The frames= and the naming arguments of KesFile.export (py_export.cpp),
// which KesFile.export_files takes as well; raise ValueError when refused.
std::optional<std::vector<int64_t>> chosen_frames(const py::object& frames);
FileNaming file_naming(const ExportArguments& a, const File& file);
// KesFile.export_files and the ExportedLayer entries it returns.
using ExportedLayerClass = py::class_<LayerFiles>;
void bind_export_files(KesFileClass& file_cls, ExportedLayerClass& layer_cls);
// KesFile.contact_sheet.
void bind_contact_sheet(KesFileClass& cls);
void bind_diagnostics(py::module_& m);

// While alive, diagnostic lines written on this thread come from the
// project file at `path` (as the file system names it); the "logging"
// target of set_diagnostics attaches it to each record.
class DiagnosticSource {
public:
    explicit DiagnosticSource(const std::string& path);
    ~DiagnosticSource();
    DiagnosticSource(const DiagnosticSource&) = delete;
    DiagnosticSource& operator=(const DiagnosticSource&) = delete;

private:
    const std::string* outer_;
};

// Properties are read-only in effect: the setter takes no value, so any
// assignment matches no overload, raises TypeError and changes nothing.
// `doc` becomes the property's docstring.
template <typename Class, typename Getter>
void def_read_property(Class& cls, const char* name, Getter&& getter, const std::string& doc) {
    using Wrapped = typename Class::type;
    cls.def_property(name, std::forward<Getter>(getter), [](Wrapped&) {}, doc.c_str());
}

// `doc` followed by what every member that passes the parent check raises.
std::string parent_checked_doc(const char* doc);

// Getter returning a copy of one field of the record a wrapper looks up
// afresh on every call (with its parent check), e.g.
// record_field(&PyClip::clip, &Clip::name).
template <typename Wrapper, typename RecordPtr, typename Record, typename Field>
auto record_field(RecordPtr (Wrapper::*lookup)() const, Field Record::*member) {
    return [lookup, member](const Wrapper& self) -> Field { return (self.*lookup)().get()->*member; };
}

// Defines properties that read one field of the wrapper's record through
// `lookup`, documented as the given text plus the parent check's error:
//   auto field = record_properties(cls, &PyClip::clip);
//   field("name", &Clip::name, "The clip's name (str).");
template <typename Class, typename Wrapper, typename RecordPtr>
auto record_properties(Class& cls, RecordPtr (Wrapper::*lookup)() const) {
    return [&cls, lookup](const char* name, auto member, const char* doc) {
        def_read_property(cls, name, record_field(lookup, member), parent_checked_doc(doc));
    };
}

// One property per field of the record's field list that has a docstring,
// in list order.
template <typename Class, typename Wrapper, typename RecordPtr, typename Record>
void record_field_properties(Class& cls, RecordPtr (Wrapper::*lookup)() const,
                             const std::vector<RecordField<Record>>& fields) {
    auto field = record_properties(cls, lookup);
    for (const RecordField<Record>& f : fields)
        if (f.doc != nullptr) std::visit([&](auto member) { field(f.name, member, f.doc); }, f.member);
}

}  // namespace kes

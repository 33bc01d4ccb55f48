// KesFileInfo: the project information record of an open KesFile.
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

std::shared_ptr<const FileInfo> PyFileInfo::info() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    return std::shared_ptr<const FileInfo>(owner, &owner->file->info);
}

void bind_kes_file_info(KesFileInfoClass& cls) {
    record_field_properties(cls, &PyFileInfo::info, file_info_fields());
    // The report masks the password; only the property gives the stored text.
    cls.def("__str__", [](const PyFileInfo& self) { return self.info()->report(); },
            parent_checked_doc("The project information report, password masked (str).").c_str());
    cls.def("__repr__", [](const PyFileInfo& self) { return fmt::format("<KesFileInfo {}>", self.info()->uid); },
            parent_checked_doc("A short description holding the unique ID record (str).").c_str());
}

}  // namespace kes

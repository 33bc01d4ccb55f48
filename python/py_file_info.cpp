// KesFileInfo: the project information record of an open KesFile.
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

std::shared_ptr<const FileInfo> PyFileInfo::info() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    return std::shared_ptr<const FileInfo>(owner, &owner->file->info);
}

namespace {

template <typename Field>
auto info_field(Field FileInfo::*member) {
    return record_field(&PyFileInfo::info, member);
}

}  // namespace

void bind_kes_file_info(KesFileInfoClass& cls) {
    def_read_property(cls, "width", info_field(&FileInfo::width));
    def_read_property(cls, "height", info_field(&FileInfo::height));
    def_read_property(cls, "fps", info_field(&FileInfo::fps));
    def_read_property(cls, "pix_aspect_ratio", info_field(&FileInfo::pix_aspect_ratio));
    def_read_property(cls, "field_order", info_field(&FileInfo::field_order));
    def_read_property(cls, "start_frame", info_field(&FileInfo::start_frame));
    def_read_property(cls, "uid", info_field(&FileInfo::uid));
    def_read_property(cls, "shots", info_field(&FileInfo::shots));
    def_read_property(cls, "drawings", info_field(&FileInfo::drawings));
    def_read_property(cls, "info", info_field(&FileInfo::info));
    def_read_property(cls, "notes", info_field(&FileInfo::notes));
    def_read_property(cls, "author", info_field(&FileInfo::author));
    def_read_property(cls, "build", info_field(&FileInfo::build));
    def_read_property(cls, "host", info_field(&FileInfo::host));
    def_read_property(cls, "os", info_field(&FileInfo::os));
    def_read_property(cls, "date_creation", info_field(&FileInfo::date_creation));
    def_read_property(cls, "date_lastchanged", info_field(&FileInfo::date_lastchanged));
    def_read_property(cls, "camera_width", info_field(&FileInfo::camera_width));
    def_read_property(cls, "camera_height", info_field(&FileInfo::camera_height));
    def_read_property(cls, "camera_field_order", info_field(&FileInfo::camera_field_order));
    def_read_property(cls, "camera_fps", info_field(&FileInfo::camera_fps));
    def_read_property(cls, "camera_pix_aspect_ratio", info_field(&FileInfo::camera_pix_aspect_ratio));
    def_read_property(cls, "camera_aa", info_field(&FileInfo::camera_aa));
    def_read_property(cls, "camera_show43_border", info_field(&FileInfo::camera_show43_border));
    def_read_property(cls, "camera_safearea", info_field(&FileInfo::camera_safearea));
    def_read_property(cls, "camera_safearea_borderout", info_field(&FileInfo::camera_safearea_borderout));
    def_read_property(cls, "camera_safearea_borderin", info_field(&FileInfo::camera_safearea_borderin));
    def_read_property(cls, "is_locked", info_field(&FileInfo::is_locked));
    def_read_property(cls, "is_protected", info_field(&FileInfo::is_protected));
    def_read_property(cls, "password", info_field(&FileInfo::password));
    def_read_property(cls, "save_audio_deps", info_field(&FileInfo::save_audio_deps));
    def_read_property(cls, "save_video_deps", info_field(&FileInfo::save_video_deps));
    def_read_property(cls, "save_history", info_field(&FileInfo::save_history));
    def_read_property(cls, "user_workduration", info_field(&FileInfo::user_workduration));
    def_read_property(cls, "user_workchange", info_field(&FileInfo::user_workchange));
    // The report masks the password; only the property gives the stored text.
    cls.def("__str__", [](const PyFileInfo& self) { return self.info()->report(); });
    cls.def("__repr__", [](const PyFileInfo& self) { return fmt::format("<KesFileInfo {}>", self.info()->uid); });
}

}  // namespace kes

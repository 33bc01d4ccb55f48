// KesFileInfo: the project information record of an open KesFile.
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

std::shared_ptr<const FileInfo> PyFileInfo::info() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    return std::shared_ptr<const FileInfo>(owner, &owner->file->info);
}

void bind_kes_file_info(KesFileInfoClass& cls) {
    // Integers are stored as signed 32-bit numbers and read back unsigned
    // 64-bit: a stored -1 reads as 2**64 - 1.
    auto field = record_properties(cls, &PyFileInfo::info);
    field("width", &FileInfo::width, "Canvas width in pixels (int); the width of every frame array.");
    field("height", &FileInfo::height, "Canvas height in pixels (int); the height of every frame array.");
    field("fps", &FileInfo::fps, "Frame rate in frames per second (float).");
    field("pix_aspect_ratio", &FileInfo::pix_aspect_ratio, "Pixel aspect ratio (float).");
    field("field_order", &FileInfo::field_order, "The field order flag (bool).");
    field("start_frame", &FileInfo::start_frame, "The number of the project's first frame (int).");
    field("uid", &FileInfo::uid, "The whole record holding the project's unique ID (str).");
    field("shots", &FileInfo::shots, "Number of shots (int).");
    field("drawings", &FileInfo::drawings, "Number of drawings (int).");
    field("info", &FileInfo::info, "The project's info text (str).");
    field("notes", &FileInfo::notes, "The project's notes, one text per line, as a new list (list[str]).");
    field("author", &FileInfo::author, "The author (str).");
    field("build", &FileInfo::build, "The build of the application that saved the project (str).");
    field("host", &FileInfo::host, "The host the project was saved on (str).");
    field("os", &FileInfo::os, "The operating system the project was saved on (str).");
    field("date_creation", &FileInfo::date_creation, "The creation date, as stored (str).");
    field("date_lastchanged", &FileInfo::date_lastchanged, "The date of the last change, as stored (str).");
    field("camera_width", &FileInfo::camera_width, "Camera width in pixels (int).");
    field("camera_height", &FileInfo::camera_height, "Camera height in pixels (int).");
    field("camera_field_order", &FileInfo::camera_field_order, "The camera's field order flag (bool).");
    field("camera_fps", &FileInfo::camera_fps, "The camera's frame rate (float).");
    field("camera_pix_aspect_ratio", &FileInfo::camera_pix_aspect_ratio, "The camera's pixel aspect ratio (float).");
    field("camera_aa", &FileInfo::camera_aa, "Whether the camera antialiases (bool).");
    field("camera_show43_border", &FileInfo::camera_show43_border, "Whether the 4:3 border is shown (bool).");
    field("camera_safearea", &FileInfo::camera_safearea, "Whether the safe area is shown (bool).");
    field("camera_safearea_borderout", &FileInfo::camera_safearea_borderout, "The safe area's outer border (float).");
    field("camera_safearea_borderin", &FileInfo::camera_safearea_borderin, "The safe area's inner border (float).");
    field("is_locked", &FileInfo::is_locked, "Whether the project is locked (bool).");
    field("is_protected", &FileInfo::is_protected, "Whether the project is password-protected (bool).");
    field("password", &FileInfo::password, "The stored password text (str); str() of the information masks it.");
    field("save_audio_deps", &FileInfo::save_audio_deps, "Whether audio dependencies are saved (bool).");
    field("save_video_deps", &FileInfo::save_video_deps, "Whether video dependencies are saved (bool).");
    field("save_history", &FileInfo::save_history, "The save history entries, as a new list (list[str]).");
    field("user_workduration", &FileInfo::user_workduration, "The recorded working time, as stored (float).");
    field("user_workchange", &FileInfo::user_workchange, "The recorded number of changes (int).");
    // The report masks the password; only the property gives the stored text.
    cls.def("__str__", [](const PyFileInfo& self) { return self.info()->report(); },
            parent_checked_doc("The project information report, password masked (str).").c_str());
    cls.def("__repr__", [](const PyFileInfo& self) { return fmt::format("<KesFileInfo {}>", self.info()->uid); },
            parent_checked_doc("A short description holding the unique ID record (str).").c_str());
}

}  // namespace kes

// Project information: the keyed walk over the first header block, with the
// list-valued "Notes" and "SaveHistory" keys and the stray "UniqueID" record.
#include "model/file_info.hpp"

#include <fmt/format.h>

#include "container/report_format.hpp"

namespace kes {

const char* const kPasswordMask = "********";

const std::vector<RecordField<FileInfo>>& file_info_fields() {
    using F = FileInfo;
    // Integers are stored as signed 32-bit numbers and read back unsigned
    // 64-bit: a stored -1 reads as 2**64 - 1.
    static const std::vector<RecordField<FileInfo>> fields = {
        {"width", "Width", &F::width, "Canvas width in pixels (int); the width of every frame array."},
        {"height", "Height", &F::height, "Canvas height in pixels (int); the height of every frame array."},
        {"fps", "FrameRate", &F::fps, "Frame rate in frames per second (float)."},
        {"pix_aspect_ratio", "PixelAspectRatio", &F::pix_aspect_ratio, "Pixel aspect ratio (float)."},
        {"field_order", "FieldOrder", &F::field_order, "The field order flag (bool)."},
        {"start_frame", "StartFrame", &F::start_frame, "The number of the project's first frame (int)."},
        // A stray record holding "UniqueID", not a key (see the walk).
        {"uid", nullptr, &F::uid, "The whole record holding the project's unique ID (str)."},
        {"shots", "Shots", &F::shots, "Number of shots (int)."},
        {"drawings", "Drawings", &F::drawings, "Number of drawings (int)."},
        {"info", "Info", &F::info, "The project's info text (str)."},
        {"notes", "Notes", &F::notes, "The project's notes, one text per line, as a new list (list[str])."},
        {"author", "Author", &F::author, "The author (str)."},
        {"build", "Build", &F::build, "The build of the application that saved the project (str)."},
        {"host", "Host", &F::host, "The host the project was saved on (str)."},
        {"os", "OS", &F::os, "The operating system the project was saved on (str)."},
        {"date_creation", "CreationDate", &F::date_creation, "The creation date, as stored (str)."},
        {"date_lastchanged", "LastChangeDate", &F::date_lastchanged, "The date of the last change, as stored (str)."},
        {"camera_width", "Camera.Width", &F::camera_width, "Camera width in pixels (int)."},
        {"camera_height", "Camera.Height", &F::camera_height, "Camera height in pixels (int)."},
        {"camera_field_order", "Camera.FieldOrder", &F::camera_field_order, "The camera's field order flag (bool)."},
        {"camera_fps", "Camera.FrameRate", &F::camera_fps, "The camera's frame rate (float)."},
        {"camera_pix_aspect_ratio", "Camera.PixelAspectRatio", &F::camera_pix_aspect_ratio,
         "The camera's pixel aspect ratio (float)."},
        {"camera_aa", "Camera.Antialiasing", &F::camera_aa, "Whether the camera antialiases (bool)."},
        {"camera_show43_border", "Camera.Show43Border", &F::camera_show43_border,
         "Whether the 4:3 border is shown (bool)."},
        {"camera_safearea", "Camera.SafeArea", &F::camera_safearea, "Whether the safe area is shown (bool)."},
        {"camera_safearea_borderout", "Camera.SafeArea.BorderOut", &F::camera_safearea_borderout,
         "The safe area's outer border (float)."},
        {"camera_safearea_borderin", "Camera.SafeArea.BorderIn", &F::camera_safearea_borderin,
         "The safe area's inner border (float)."},
        {"is_locked", "Locked", &F::is_locked, "Whether the project is locked (bool)."},
        {"is_protected", "Protected", &F::is_protected, "Whether the project is password-protected (bool)."},
        {"password", "Password", &F::password,
         "The stored password text (str); str() of the information masks it.", true},
        {"save_audio_deps", "SaveAudioDependencies", &F::save_audio_deps,
         "Whether audio dependencies are saved (bool)."},
        {"save_video_deps", "SaveVideoDependencies", &F::save_video_deps,
         "Whether video dependencies are saved (bool)."},
        {"save_history", "SaveHistory", &F::save_history, "The save history entries, as a new list (list[str])."},
        {"user_workduration", "UserWorkDuration", &F::user_workduration,
         "The recorded working time, as stored (float)."},
        {"user_workchange", "UserWorkChange", &F::user_workchange, "The recorded number of changes (int)."},
    };
    return fields;
}

namespace {

const KeyTable& file_info_keys() {
    static const KeyTable keys = key_table(file_info_fields());
    return keys;
}

bool is_field(const RecordField<FileInfo>& field, std::vector<std::string> FileInfo::*member) {
    return field.member == RecordField<FileInfo>::Member(member);
}

// The layout of the information report; the camera's 4:3 border is not
// shown, the inner safe-area border comes before the outer one.
constexpr const char* kReportLayout =
    "File:\nWxH: {width} x {height}\nFPS: {fps}\nPixel Aspect Ratio: {pix_aspect_ratio}\n"
    "Field Order: {field_order}\nStart Frame : {start_frame}\nuuid: {uid}\nShots: {shots}\n"
    "Drawings: {drawings}\nInfo: {info}\nNotes: {notes}\nAuthor: {author}\nBuild: {build} \nHost: {host}\n"
    "OS: {os}\nCreated / Last Changed: {date_creation} / {date_lastchanged}\n\n"
    "Camera:\nWxH: {camera_width} x {camera_height}\nField Order: {camera_field_order}\nFPS: {camera_fps}\n"
    "Pixel Aspect Ratio: {camera_pix_aspect_ratio}\nAnti Aliasing: {camera_aa}\nSafe Area: {camera_safearea}\n"
    "Border in/out: {camera_safearea_borderin} / {camera_safearea_borderout}\n\n"
    "Meta:\nLocked: {is_locked}\nProtected: {is_protected}\nPassword: {password}\n"
    "Save Audio Dependencies: {save_audio_deps}\nSave Video dependencies: {save_video_deps}\n"
    "History:\n{save_history}\nWork Duration: {user_workduration}\nWork Change: {user_workchange}\n";

}  // namespace

FileInfo::FileInfo(const HeaderRecords& records) {
    const KeyTable& keys = file_info_keys();
    const size_t n = records.size();
    size_t i = 0;
    while (i < n) {
        const std::string& record = records[i];
        auto key = keys.find(record);
        if (key == keys.end()) {
            // A stray record naming the project's unique id; the last one wins.
            if (record.find("UniqueID") != std::string::npos) uid = record;
            ++i;
            continue;
        }
        // A key with nothing after it has no value and is ignored.
        if (i + 1 >= n) break;

        // A number that does not read names its record.
        const RecordField<FileInfo>& field = file_info_fields()[size_t(key->second)];
        data::read_record_value(record, [&] {
            if (is_field(field, &FileInfo::notes)) {
                // Free text lines up to the "Author" key, which the walk reads
                // next. Without an "Author" the notes run to the end.
                notes.clear();
                ++i;
                while (i < n && records[i] != "Author") notes.push_back(records[i++]);
            } else if (is_field(field, &FileInfo::save_history)) {
                // A count, then that many entries. A count that is negative or
                // runs past the end takes what remains.
                save_history.clear();
                const int32_t count = data::parse_assume<int32_t>(records[i + 1]);
                i += 2;
                const size_t remaining = n - i;
                const size_t take =
                    (count < 0 || uint64_t(count) > remaining) ? remaining : size_t(count);
                save_history.assign(records.begin() + i, records.begin() + i + take);
                i += take;
            } else {
                store_field(*this, field, records[i + 1]);
                i += 2;
            }
        });
    }
}

std::string FileInfo::report() const { return format_report(kReportLayout, *this, file_info_fields()); }

void FileInfo::print_info() const { print_report(report()); }

}  // namespace kes

// Project information: the keyed walk over the first header block, with the
// list-valued "Notes" and "SaveHistory" keys and the stray "UniqueID" record.
#include "model/file_info.hpp"

#include <fmt/format.h>

#include "container/report_format.hpp"

namespace kes {

const char* const kPasswordMask = "********";

namespace {

// Field indices, in key-table order.
enum Field : int {
    kWidth, kHeight, kFrameRate, kPixelAspectRatio, kFieldOrder, kStartFrame,
    kShots, kDrawings, kInfo, kNotes, kAuthor, kBuild, kHost, kOS,
    kCreationDate, kLastChangeDate, kCameraWidth, kCameraHeight,
    kCameraFieldOrder, kCameraFrameRate, kCameraPixelAspectRatio,
    kCameraAntialiasing, kCameraShow43Border, kCameraSafeArea,
    kCameraSafeAreaBorderOut, kCameraSafeAreaBorderIn, kLocked, kProtected,
    kPassword, kSaveAudioDependencies, kSaveVideoDependencies, kSaveHistory,
    kUserWorkDuration, kUserWorkChange,
};

const KeyTable& file_info_keys() {
    static const KeyTable keys = {
        {"Width", kWidth},
        {"Height", kHeight},
        {"FrameRate", kFrameRate},
        {"PixelAspectRatio", kPixelAspectRatio},
        {"FieldOrder", kFieldOrder},
        {"StartFrame", kStartFrame},
        {"Shots", kShots},
        {"Drawings", kDrawings},
        {"Info", kInfo},
        {"Notes", kNotes},
        {"Author", kAuthor},
        {"Build", kBuild},
        {"Host", kHost},
        {"OS", kOS},
        {"CreationDate", kCreationDate},
        {"LastChangeDate", kLastChangeDate},
        {"Camera.Width", kCameraWidth},
        {"Camera.Height", kCameraHeight},
        {"Camera.FieldOrder", kCameraFieldOrder},
        {"Camera.FrameRate", kCameraFrameRate},
        {"Camera.PixelAspectRatio", kCameraPixelAspectRatio},
        {"Camera.Antialiasing", kCameraAntialiasing},
        {"Camera.Show43Border", kCameraShow43Border},
        {"Camera.SafeArea", kCameraSafeArea},
        {"Camera.SafeArea.BorderOut", kCameraSafeAreaBorderOut},
        {"Camera.SafeArea.BorderIn", kCameraSafeAreaBorderIn},
        {"Locked", kLocked},
        {"Protected", kProtected},
        {"Password", kPassword},
        {"SaveAudioDependencies", kSaveAudioDependencies},
        {"SaveVideoDependencies", kSaveVideoDependencies},
        {"SaveHistory", kSaveHistory},
        {"UserWorkDuration", kUserWorkDuration},
        {"UserWorkChange", kUserWorkChange},
    };
    return keys;
}

using data::read_flag_field;
using data::read_integer_field;
using data::read_real_field;

// Stores a single-valued field.
void store(FileInfo& f, int field, const std::string& value) {
    switch (field) {
        case kWidth: f.width = read_integer_field(value); break;
        case kHeight: f.height = read_integer_field(value); break;
        case kFrameRate: f.fps = read_real_field(value); break;
        case kPixelAspectRatio: f.pix_aspect_ratio = read_real_field(value); break;
        case kFieldOrder: f.field_order = read_flag_field(value); break;
        case kStartFrame: f.start_frame = read_integer_field(value); break;
        case kShots: f.shots = read_integer_field(value); break;
        case kDrawings: f.drawings = read_integer_field(value); break;
        case kInfo: f.info = value; break;
        case kAuthor: f.author = value; break;
        case kBuild: f.build = value; break;
        case kHost: f.host = value; break;
        case kOS: f.os = value; break;
        case kCreationDate: f.date_creation = value; break;
        case kLastChangeDate: f.date_lastchanged = value; break;
        case kCameraWidth: f.camera_width = read_integer_field(value); break;
        case kCameraHeight: f.camera_height = read_integer_field(value); break;
        case kCameraFieldOrder: f.camera_field_order = read_flag_field(value); break;
        case kCameraFrameRate: f.camera_fps = read_real_field(value); break;
        case kCameraPixelAspectRatio: f.camera_pix_aspect_ratio = read_real_field(value); break;
        case kCameraAntialiasing: f.camera_aa = read_flag_field(value); break;
        case kCameraShow43Border: f.camera_show43_border = read_flag_field(value); break;
        case kCameraSafeArea: f.camera_safearea = read_flag_field(value); break;
        case kCameraSafeAreaBorderOut: f.camera_safearea_borderout = read_real_field(value); break;
        case kCameraSafeAreaBorderIn: f.camera_safearea_borderin = read_real_field(value); break;
        case kLocked: f.is_locked = read_flag_field(value); break;
        case kProtected: f.is_protected = read_flag_field(value); break;
        case kPassword: f.password = value; break;
        case kSaveAudioDependencies: f.save_audio_deps = read_flag_field(value); break;
        case kSaveVideoDependencies: f.save_video_deps = read_flag_field(value); break;
        case kUserWorkDuration: f.user_workduration = read_real_field(value); break;
        case kUserWorkChange: f.user_workchange = read_integer_field(value); break;
        default: break;
    }
}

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
        data::read_record_value(record, [&] {
            if (key->second == kNotes) {
                // Free text lines up to the "Author" key, which the walk reads
                // next. Without an "Author" the notes run to the end.
                notes.clear();
                ++i;
                while (i < n && records[i] != "Author") notes.push_back(records[i++]);
            } else if (key->second == kSaveHistory) {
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
                store(*this, key->second, records[i + 1]);
                i += 2;
            }
        });
    }
}

std::string FileInfo::report() const {
    return fmt::format(
        "File:\nWxH: {} x {}\nFPS: {}\nPixel Aspect Ratio: {}\nField Order: {}\n"
        "Start Frame : {}\nuuid: {}\nShots: {}\nDrawings: {}\nInfo: {}\nNotes: {}\n"
        "Author: {}\nBuild: {} \nHost: {}\nOS: {}\nCreated / Last Changed: {} / {}\n\n"
        "Camera:\nWxH: {} x {}\nField Order: {}\nFPS: {}\nPixel Aspect Ratio: {}\n"
        "Anti Aliasing: {}\nSafe Area: {}\nBorder in/out: {} / {}\n\n"
        "Meta:\nLocked: {}\nProtected: {}\nPassword: {}\nSave Audio Dependencies: {}\n"
        "Save Video dependencies: {}\nHistory:\n{}\nWork Duration: {}\nWork Change: {}\n",
        width, height, format_real(fps), format_real(pix_aspect_ratio), format_flag(field_order),
        start_frame, uid, shots, drawings, info, format_string_list(notes),
        author, build, host, os, date_creation, date_lastchanged,
        camera_width, camera_height, format_flag(camera_field_order), format_real(camera_fps),
        format_real(camera_pix_aspect_ratio), format_flag(camera_aa),
        format_flag(camera_safearea), format_real(camera_safearea_borderin),
        format_real(camera_safearea_borderout),
        format_flag(is_locked), format_flag(is_protected), password.empty() ? "" : kPasswordMask,
        format_flag(save_audio_deps), format_flag(save_video_deps),
        format_string_list(save_history), format_real(user_workduration), user_workchange);
}

void FileInfo::print_info() const { print_report(report()); }

}  // namespace kes

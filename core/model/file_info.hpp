// Project information record, built from the first header block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/header_records.hpp"
#include "model/record_fields.hpp"

namespace kes {

struct FileInfo {
    uint64_t width = 0;
    uint64_t height = 0;
    double fps = 0.0;
    double pix_aspect_ratio = 0.0;
    bool field_order = false;
    uint64_t start_frame = 0;
    std::string uid;
    uint64_t shots = 0;
    uint64_t drawings = 0;
    std::string info;
    std::vector<std::string> notes;
    std::string author;
    std::string build;
    std::string host;
    std::string os;
    std::string date_creation;
    std::string date_lastchanged;
    uint64_t camera_width = 0;
    uint64_t camera_height = 0;
    bool camera_field_order = false;
    double camera_fps = 0.0;
    double camera_pix_aspect_ratio = 0.0;
    bool camera_aa = false;
    bool camera_show43_border = false;
    bool camera_safearea = false;
    double camera_safearea_borderout = 0.0;
    double camera_safearea_borderin = 0.0;
    bool is_locked = false;
    bool is_protected = false;
    std::string password;
    bool save_audio_deps = false;
    bool save_video_deps = false;
    std::vector<std::string> save_history;
    double user_workduration = 0.0;
    uint64_t user_workchange = 0;

    FileInfo() = default;
    // Throws std::bad_variant_access when a number does not read.
    explicit FileInfo(const HeaderRecords& records);

    // The information report; print_info writes it to standard output.
    std::string report() const;
    void print_info() const;
};

// Every field of FileInfo, in declaration order: the order of the key
// table, the JSON members and the Python properties.
const std::vector<RecordField<FileInfo>>& file_info_fields();

}  // namespace kes

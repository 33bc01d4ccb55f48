// The parsed project document, built in one pass of the read cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/byte_span.hpp"
#include "model/clip.hpp"
#include "model/file_info.hpp"
#include "model/integrity_report.hpp"
#include "model/shot.hpp"
#include "model/thumb_info.hpp"

namespace kes {

class File {
public:
    uint64_t cursor = 0;
    FileInfo info;
    // Whether a project-information block was found at all (one with a
    // payload). A file without it opens as a project with empty records.
    bool info_found = false;
    ThumbInfo thumb_info;
    Shot shot;
    std::vector<std::unique_ptr<Clip>> clips;
    // The integrity report: what the open sequence met that no sound writer
    // produces (integrity_report.hpp). Empty for a sound file.
    std::vector<Problem> problems;

    // Runs the open sequence over the file's bytes; throws on the first
    // error, so a File is never half built. A file that changed on disk
    // while it was read throws FileChangedError, whatever else went wrong.
    explicit File(const FileView& map);

    void clip_cycle(const FileView& map);
    void clip_cycle(const FileView& map, IntegrityCheck& check);
    // Every clip's report, each followed by its layers' names and reports;
    // print_layers writes it to standard output.
    std::string layers_report() const;
    void print_layers() const;

private:
    void open_sequence(const FileView& map);
};

}  // namespace kes

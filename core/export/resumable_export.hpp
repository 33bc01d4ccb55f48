// An export that resumes where an earlier one (a run ended by a signal, a
// retried farm task, another chunk into the same directory) left off: each
// file the directory's manifest (export_manifest.hpp) says still shows its
// frame is left alone, and frames only such files show are not decoded;
// every file written is added to the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "export/export_manifest.hpp"
#include "export/project_export.hpp"

namespace kes {

class ResumableExport {
public:
    // Sets `options` up for exporting `file` (whose bytes have the identity
    // `project`, see project_identity) into options.root: reads the manifest,
    // checks the files it lists, and installs options.keep_existing and a
    // frame_written that records each file written (then calls the one
    // given). Must outlive the export.
    ResumableExport(const File& file, std::string project, ExportRange range, ExportOptions& options);
    // An export ended by a signal or an error may have put files in place
    // whose turn to be reported had not come: each file to write that is
    // not the one that was there before is added to the manifest now.
    ~ResumableExport();
    ResumableExport(const ResumableExport&) = delete;
    ResumableExport& operator=(const ResumableExport&) = delete;

    // Files left alone.
    uint64_t kept() const { return kept_.size(); }

private:
    struct Planned {
        ManifestEntry entry;  // what the file shows
        uint64_t width = 0;   // its layer's frame size
        uint64_t height = 0;
        bool recorded = false;
        // The file that was there when the export began (none: 0, 0).
        uint64_t inode = 0;
        int64_t mtime_ns = 0;
    };
    void record(const std::string& path, Planned& planned);
    std::filesystem::path root_;
    ExportManifest manifest_;
    std::map<std::string, Planned> planned_;  // the files to write
    std::set<std::string> kept_;
};

}  // namespace kes

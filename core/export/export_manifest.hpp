// The manifest of a resumable export (kesp dump --skip-existing,
// KesFile.export(skip_existing=True)): which frame each file below the
// export's directory was written from, so that a re-run (a retried farm
// task, another chunk of the shot) leaves alone each file that still shows
// it, and does not even decode frames that only such files show.
//
// The file ".kesp-manifest" in the export's directory (a name no export
// gives: every name a template makes holds a digit) holds one line per file
// written, appended as it is written:
//   "<path>",<project>,<clip>,<layer>,<frame>,<pixels>
// path below the directory (quoted, "" for a quote), the project file's
// identity (its size and a 64-bit hash of its bytes, in hex), clip and layer
// indexes, the timeline frame, and a 64-bit hash of the decoded pixels (not
// of the PNG bytes, so that another encoder's file of the same pixels still
// counts). The last line of a path counts. Several processes may export into
// one directory at once: lines are appended whole under an exclusive lock
// on the manifest, and read under a shared one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kes {

struct ManifestEntry {
    std::string project;  // project_identity() of the file exported
    uint64_t clip = 0;
    uint64_t layer = 0;
    int64_t frame = 0;
    uint64_t pixels = 0;  // pixel_hash() of the frame

    bool same_source(const ManifestEntry& other) const {
        return project == other.project && clip == other.clip && layer == other.layer && frame == other.frame;
    }
};

// "<size>-<hash>" of a project file's bytes.
std::string project_identity(const uint8_t* data, uint64_t size);

// The hash the manifest keeps of a frame's pixels.
uint64_t pixel_hash(const uint8_t* data, uint64_t size);

class ExportManifest {
public:
    static constexpr const char* kFileName = ".kesp-manifest";

    // Reads the manifest of `dir` (none yet: empty). Lines that do not read
    // are left out.
    explicit ExportManifest(std::filesystem::path dir);

    // Whether `path` (below the directory) holds the frame `wanted` names:
    // the manifest lists it from the same source, and the file decodes to a
    // width x height image whose pixels hash as listed.
    bool holds(const std::string& path, const ManifestEntry& wanted, uint64_t width, uint64_t height) const;

    // Appends the line of a file just written (its pixels read back from
    // the file). Throws std::filesystem::filesystem_error when the manifest
    // cannot be written.
    void record(const std::string& path, ManifestEntry entry, uint64_t width, uint64_t height);

private:
    std::filesystem::path dir_;
    std::map<std::string, ManifestEntry> entries_;
};

}  // namespace kes

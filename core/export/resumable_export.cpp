/*
 * Splits an export's frames into files to leave alone and files to write, and records each written
 * file in the manifest. The constructor fills both sets before the export starts and hooks two
 * callbacks into the options; while the export runs, these look paths up in the sets. The
 * destructor then picks up files that were put in place but never reported. Both callbacks hold a
 * pointer to this object, so it has to outlive their use.
 */
#include "export/resumable_export.hpp"

#include <sys/stat.h>

#include <exception>
#include <tuple>
#include <utility>

#include "export/export_names.hpp"

namespace kes {

namespace {

// The file at `path` now: its inode and change time (0, 0 when there is none).
std::pair<uint64_t, int64_t> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005.
    return {uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

ResumableExport::ResumableExport(const File& file, std::string project, ExportRange range, ExportOptions& options)
    : manifest_(options.root) {
    const ExportNames names(file, range == ExportRange::marked_frames, options.naming);
    for (size_t c = 0; c < file.clips.size(); ++c) {
        const std::unique_ptr<Clip>& clip = file.clips[c];
        // Skipped entries still advance the index, so the manifest entry keeps the clip's position
        // in file.clips.
        if (!clip) continue;
        for (size_t l = 0; l < clip->layers.size(); ++l) {
            const Layer* layer = clip->layers[l].get();
            if (layer == nullptr) continue;
            for (const int64_t frame : layer_frames(*clip, *layer, range, options)) {
                Planned planned;
                planned.entry.project = project;
                planned.entry.clip = c;
                planned.entry.layer = l;
                planned.entry.frame = frame;
                planned.width = layer->frame_size.width();
                planned.height = layer->frame_size.height();
                std::string path = names.frame_path(c, l, frame);
                if (manifest_.holds(path, planned.entry, planned.width, planned.height)) {
                    kept_.insert(std::move(path));
                    continue;
                }
                // Stamped before the export writes anything, as the destructor compares against
                // this state.
                std::tie(planned.inode, planned.mtime_ns) = file_stamp(options.root / path);
                planned_[std::move(path)] = std::move(planned);
            }
        }
    }
    options.keep_existing = [this](const std::string& path) { return kept_.count(path) != 0; };
    root_ = options.root;
    // The caller's callback is moved into the lambda before the assignment replaces it.
    options.frame_written = [this, then = std::move(options.frame_written)](const WrittenFrame& written) {
        const auto planned = planned_.find(std::string(written.path));
        if (written.bytes && planned != planned_.end()) record(planned->first, planned->second);
        if (then) then(written);
    };
}

ResumableExport::~ResumableExport() {
    try {
        for (auto& [path, planned] : planned_) {
            if (planned.recorded) continue;
            // With (0, 0) before and inode 41 now, the file is recorded; an unchanged pair is not.
            const auto [inode, mtime_ns] = file_stamp(root_ / path);
            // Files are renamed into place whole: a new inode or time is a
            // file this export (or one beside it) wrote.
            if (inode != 0 && (inode != planned.inode || mtime_ns != planned.mtime_ns)) record(path, planned);
        }
    } catch (const std::exception&) {
        // The manifest could not be written: those files are written again
        // next time.
    }
}

void ResumableExport::record(const std::string& path, Planned& planned) {
    manifest_.record(path, planned.entry, planned.width, planned.height);
    // Set last: if the manifest call throws, the destructor still considers this file.
    planned.recorded = true;
}

}  // namespace kes

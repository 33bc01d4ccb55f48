// Whole-project frame export: one directory per clip in the current working
// directory, one directory per layer inside it, and the layer's frames as PNG
// files in that (see Layer::dump_frames).
#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "layers/safe_name.hpp"
#include "model/file.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

enum class DumpRange { all_frames, marked_frames };

// The mark positions come from the file and may lie billions of frames apart. A
// marked range longer than this (over eleven hours at 24 frames per second)
// is taken as damage rather than written out file by file.
constexpr uint64_t kMaxMarkedFrames = 1'000'000;

// Throws std::length_error when a clip's marked range is longer than
// kMaxMarkedFrames. A range with mark-in after mark-out holds no frames.
void check_marked_ranges(const File& file) {
    for (const std::unique_ptr<Clip>& clip : file.clips) {
        if (!clip || clip->mark_in_pos > clip->mark_out_pos) continue;
        // Unsigned difference: exact for any two 64-bit positions in order.
        const uint64_t span =
            static_cast<uint64_t>(clip->mark_out_pos) - static_cast<uint64_t>(clip->mark_in_pos);
        if (span >= kMaxMarkedFrames)
            throw std::length_error(fmt::format("Marked range {}..{} of clip {} holds more than {} frames",
                                                clip->mark_in_pos, clip->mark_out_pos,
                                                up_to_first_zero(clip->name), kMaxMarkedFrames));
    }
}

uint64_t dump_clips(File& file, const char* prefix, DumpRange range) {
    if (range == DumpRange::marked_frames) check_marked_ranges(file);
    file.info.print_info();
    fmt::print(stdout, "Dumping all file contents...\n");
    uint64_t failures = 0;
    for (const std::unique_ptr<Clip>& clip : file.clips) {
        if (!clip) continue;
        // Names come from the file: each becomes exactly one path component
        // below the working directory.
        const fs::path clip_dir =
            safe_path_component(fmt::format("{}_{}", prefix, up_to_first_zero(clip->name)));
        create_export_directory(clip_dir);
        for (const std::shared_ptr<Layer>& layer : clip->layers) {
            if (!layer) continue;
            const std::string layer_dir =
                (clip_dir / safe_path_component(up_to_first_zero(layer->name_ascii))).string();
            fmt::print(stdout, "{}\n", layer->name);
            if (range == DumpRange::all_frames)
                failures += layer->dump_frames("filedump", layer_dir);
            else
                failures += layer->dump_frames_markin_markout("filedump", layer_dir, clip->mark_in_pos,
                                                              clip->mark_out_pos);
        }
    }
    return failures;
}

}  // namespace

uint64_t File::dump_file() { return dump_clips(*this, "dump", DumpRange::all_frames); }

uint64_t File::dump_file_mark() { return dump_clips(*this, "markin_markout", DumpRange::marked_frames); }

}  // namespace kes

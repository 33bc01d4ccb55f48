#include "export/project_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "container/diagnostics.hpp"
#include "export/export_names.hpp"
#include "export/frame_sequence.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

// The mark positions come from the file and may lie billions of frames apart. A
// marked range longer than this (over eleven hours at 24 frames per second)
// is taken as damage rather than written out file by file.
constexpr uint64_t kMaxMarkedFrames = 1'000'000;

// Throws std::length_error when the marked range of `clip` is longer than
// kMaxMarkedFrames. A range with mark-in after mark-out holds no frames.
void check_marked_range(const Clip& clip) {
    if (clip.mark_in_pos > clip.mark_out_pos) return;
    // Unsigned difference: exact for any two 64-bit positions in order.
    const uint64_t span = static_cast<uint64_t>(clip.mark_out_pos) - static_cast<uint64_t>(clip.mark_in_pos);
    if (span >= kMaxMarkedFrames)
        throw std::length_error(fmt::format("Marked range {}..{} of clip {} holds more than {} frames",
                                            clip.mark_in_pos, clip.mark_out_pos, up_to_first_zero(clip.name),
                                            kMaxMarkedFrames));
}

void check_marked_ranges(const File& file) {
    for (const std::unique_ptr<Clip>& clip : file.clips)
        if (clip) check_marked_range(*clip);
}

uint64_t marked_frame_count(const Clip& clip) {
    if (clip.mark_in_pos > clip.mark_out_pos) return 0;
    return static_cast<uint64_t>(clip.mark_out_pos) - static_cast<uint64_t>(clip.mark_in_pos) + 1;
}

}  // namespace

std::vector<int64_t> layer_frames(const Clip& clip, const Layer& layer, ExportRange range,
                                  const ExportOptions& options) {
    FrameSequence frames = FrameSequence::none();
    switch (range) {
        case ExportRange::all_frames:
            if (const std::optional<Layer::OwnFrames> own = layer.frame_range())
                frames = FrameSequence::run(own->first, own->last);
            break;
        case ExportRange::marked_frames:
            check_marked_range(clip);
            frames = FrameSequence::run(clip.mark_in_pos, clip.mark_out_pos);
            break;
        case ExportRange::chosen_frames: return options.chosen_frames;
    }
    std::vector<int64_t> out;
    out.reserve(frames.size());
    for (uint64_t j = 0; j < frames.size(); ++j) out.push_back(frames.at(j));
    return out;
}

uint64_t planned_frames(const File& file, ExportRange range, const ExportOptions& options) {
    uint64_t total = 0;
    for (const std::unique_ptr<Clip>& clip : file.clips) {
        if (!clip) continue;
        for (const std::shared_ptr<Layer>& layer : clip->layers) {
            if (!layer) continue;
            switch (range) {
                case ExportRange::all_frames: total += layer->buffers.size(); break;
                case ExportRange::marked_frames: total += marked_frame_count(*clip); break;
                case ExportRange::chosen_frames: total += options.chosen_frames.size(); break;
            }
        }
    }
    return total;
}

uint64_t export_project(File& file, ExportRange range, const ExportOptions& options) {
    const bool marked = range == ExportRange::marked_frames;
    if (marked) check_marked_ranges(file);
    if (options.print_progress) {
        diag_print(DiagStream::Report, "{}", file.info.report());
        diag_print(DiagStream::Report, "Dumping all file contents...\n");
    }
    const ExportNames names(file, marked, options.naming);
    uint64_t failures = 0;
    for (size_t c = 0; c < file.clips.size(); ++c) {
        const std::unique_ptr<Clip>& clip = file.clips[c];
        if (!clip) continue;
        // A name template makes the directories its files go into.
        if (!options.naming.name_template) create_export_directory(options.root / names.clip_dir(c));
        for (size_t l = 0; l < clip->layers.size(); ++l) {
            const std::shared_ptr<Layer>& layer = clip->layers[l];
            if (!layer) continue;
            const LayerTarget& target = names.target(c, l);
            if (options.print_progress) diag_print(DiagStream::Report, "{}\n", layer->name);
            if (options.keep_existing) {
                // Only the frames whose files are not kept: those, and
                // what they draw from, are all that is decoded.
                std::vector<int64_t> frames = layer_frames(*clip, *layer, range, options);
                frames.erase(std::remove_if(frames.begin(), frames.end(),
                                            [&](int64_t f) { return options.keep_existing(names.frame_path(c, l, f)); }),
                             frames.end());
                std::sort(frames.begin(), frames.end());
                failures += dump_chosen_frames(*layer, target, frames, options);
            } else if (marked)
                failures += dump_frames_markin_markout(*layer, target, clip->mark_in_pos,
                                                       clip->mark_out_pos, options);
            else if (range == ExportRange::chosen_frames)
                failures += dump_chosen_frames(*layer, target, options.chosen_frames, options);
            else
                failures += dump_frames(*layer, target, options);
        }
    }
    return failures;
}

}  // namespace kes

/*
 * Settles the file path, the progress line and the error of an exported frame. shown_path chooses
 * between a name template and the default name, and throw_frame_error uses it with announce_frame
 * to print the frame's line before throwing.
 */
#include "export/frame_output.hpp"

#include <filesystem>

#include "container/diagnostics.hpp"
#include "export/file_numbering.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace fs = std::filesystem;

int64_t file_number(const ExportOptions& options, const FrameSequence& frames, uint64_t j) {
    // j must be below frames.size(), which at() does not check.
    return kes::file_number(frames.at(j), options.naming.number_offset);
}

std::string file_prefix(const Layer& layer, const LayerTarget& target) {
    // A prefix that is set but empty is used as it is; only an unset one falls back to the layer's
    // name.
    return target.file_prefix ? *target.file_prefix : layer.name_ascii;
}

std::string shown_path(const std::string& dir, const std::string& prefix, const LayerTarget& target, int64_t number) {
    // With a template, dir and target.label play no part in the path.
    if (target.naming != nullptr && target.naming->name_template)
        return target.naming->name_template->expand(target.clip_field, prefix, number, target.naming->windows_names);
    return (fs::path(dir) / frame_file_name(prefix, target.label, number)).string();
}

FrameError frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, const std::string& reason) {
    return FrameError(target.clip_name, up_to_first_zero(layer.name), frame, reason);
}

void announce_frame(const ExportOptions& options, const std::string& shown) {
    if (options.print_progress) diag_print(DiagStream::Report, "Writing out {}\n", shown);
}

void throw_frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, int64_t number,
                       const ShownFrame& shown, const ExportOptions& options) {
    // The frame's progress line comes first, as for a frame that is written.
    const std::string prefix = file_prefix(layer, target);
    announce_frame(options, shown_path(target.dir, prefix, target, number));
    // A NoFrames layer that does have buffers reports the lookup's own message. Any other kind
    // passed in ends as FrameNotDecoded below.
    if (shown.kind == ShownFrame::NoFrames)
        throw FrameOutOfRange(frame_error(layer, target, frame,
                                          layer.buffers.empty() ? "the layer holds no frames for its repeat mode to show"
                                                                : shown.error));
    throw FrameNotDecoded(frame_error(layer, target, frame, "the frame could not be decoded"));
}

}  // namespace kes

#include "export/export_files.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "export/export_names.hpp"
#include "export/file_numbering.hpp"
#include "export/frame_ranges.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace {

// A number no name holds by chance, 18 digits wide so that every padding up
// to 18 leaves it as it is: where it shows in a probe path is where the
// number goes.
constexpr int64_t kProbeNumber = 987654321987654321;
constexpr std::string_view kProbeText = "987654321987654321";


bool starts_ends(const std::string& path, const NumberedPath& s) {
    return path.size() >= s.prefix.size() + s.suffix.size() && path.compare(0, s.prefix.size(), s.prefix) == 0 &&
           path.compare(path.size() - s.suffix.size(), s.suffix.size(), s.suffix) == 0;
}

// Where the number stands in the layer's paths, found from two probe
// numbers and then checked against every file the export writes: the
// sequence is claimed only where it names each of them exactly.
std::optional<NumberedPath> find_sequence(const ExportNames& names, const LayerFiles& files) {
    auto path_of_number = [&](int64_t number) {
        return names.frame_path(files.clip, files.layer, number - files.number_offset);
    };
    const std::string probe = path_of_number(kProbeNumber);
    const size_t at = probe.find(kProbeText);
    if (at == std::string::npos || probe.find(kProbeText, at + 1) != std::string::npos) return std::nullopt;
    NumberedPath s;
    s.prefix = probe.substr(0, at);
    s.suffix = probe.substr(at + kProbeText.size());
    // The padding: how wide the number 1 is written.
    const std::string one = path_of_number(1);
    if (!starts_ends(one, s)) return std::nullopt;
    s.digits = unsigned(one.size() - s.prefix.size() - s.suffix.size());
    if (s.digits == 0 || s.digits > kMaxFrameDigits) return std::nullopt;
    for (const int64_t frame : files.frames) {
        const int64_t number = file_number(frame, files.number_offset);
        if (names.frame_path(files.clip, files.layer, frame) != s.prefix + frame_number_text(number, s.digits) + s.suffix)
            return std::nullopt;
    }
    return s;
}

}  // namespace

std::vector<LayerFiles> export_files(const File& file, ExportRange range, const ExportOptions& options) {
    const ExportNames names(file, range == ExportRange::marked_frames, options.naming);
    std::vector<LayerFiles> out;
    for (size_t c = 0; c < file.clips.size(); ++c) {
        const Clip* clip = file.clips[c].get();
        if (clip == nullptr) continue;
        for (size_t l = 0; l < clip->layers.size(); ++l) {
            const Layer* layer = clip->layers[l].get();
            if (layer == nullptr) continue;
            LayerFiles files;
            files.clip = c;
            files.layer = l;
            files.frames = layer_frames(*clip, *layer, range, options);
            files.number_offset = options.naming.number_offset;
            files.sequence = find_sequence(names, files);
            if (!files.sequence) {
                files.paths.reserve(files.frames.size());
                for (const int64_t frame : files.frames) files.paths.push_back(names.frame_path(c, l, frame));
            }
            out.push_back(std::move(files));
        }
    }
    return out;
}

}  // namespace kes

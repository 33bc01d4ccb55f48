// The names a whole-project export gives: the directory of each clip, the
// target of each layer, and the file that shows a timeline frame of a layer.
// The export writes by these, and anything that refers to its files (an
// edit list, a manifest) asks the same object, so the two never disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/layer_export.hpp"
#include "model/file.hpp"

namespace kes {

// What numbering files from the project adds to each timeline frame: the
// project's start frame; a stored start frame that was negative counts as 0.
int64_t project_number_offset(const File& file);

class ExportNames {
public:
    // The names for `file` under `naming`; `marked`: the export of the
    // marked frames (directories markin_markout_<clip>, else dump_<clip>).
    ExportNames(const File& file, bool marked, const FileNaming& naming);

    // The directory of clip `clip` (an index into file.clips) below the
    // output directory; empty under a name template, which makes its own.
    const std::string& clip_dir(size_t clip) const { return clips_.at(clip).dir; }
    // Where layer `layer` of clip `clip` writes (its target.naming is
    // null; the export sets it).
    const LayerTarget& target(size_t clip, size_t layer) const { return clips_.at(clip).layers.at(layer); }

    // The file, below the output directory, that shows timeline frame
    // `frame` of that layer: its directory and name as the export writes it.
    std::string frame_path(size_t clip, size_t layer, int64_t frame) const;

private:
    struct ClipNames {
        std::string dir;
        std::vector<LayerTarget> layers;  // one per entry of clip->layers
    };
    FileNaming naming_;
    std::vector<ClipNames> clips_;  // one per entry of file.clips
};

}  // namespace kes

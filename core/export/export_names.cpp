/*
 * Works out the directories and file prefixes of a whole-project export once, in the constructor,
 * so that later lookups only index into the stored result. Clip and layer names are turned into
 * path components and claimed in a DirectoryNames, one for the clips and a fresh one for each
 * clip's layers. The claimed names go into one LayerTarget per layer, and frame_path combines such
 * a target with a file number.
 */
#include "export/export_names.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "export/directory_names.hpp"
#include "export/file_numbering.hpp"
#include "export/frame_output.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace {

// Directory of a layer whose name is empty, and {clip} of a clip without one.
constexpr const char* kUnnamed = "_";

}  // namespace

ExportNames::ExportNames(const File& file, bool marked, const FileNaming& naming) : naming_(naming) {
    const bool templated = naming.name_template.has_value();
    const char* prefix = marked ? "markin_markout" : "dump";
    DirectoryNames clip_dirs;
    for (const std::unique_ptr<Clip>& clip : file.clips) {
        ClipNames names;
        if (clip) {
            const std::string clip_name = up_to_first_zero(clip->name);
            // Names come from the file: each becomes exactly one path
            // component below the output directory.
            std::string clip_field;
            if (templated) {
                clip_field = clip_dirs.claim(naming_component(clip_name.empty() ? kUnnamed : clip_name, naming));
            } else {
                names.dir = clip_dirs.claim(naming_component(fmt::format("{}_{}", prefix, clip_name), naming));
            }
            DirectoryNames layer_dirs;
            for (const std::shared_ptr<Layer>& layer : clip->layers) {
                LayerTarget target;
                if (layer) {
                    std::string wanted = naming_component(up_to_first_zero(layer->name_ascii), naming);
                    if (wanted.empty()) wanted = kUnnamed;
                    const std::string layer_dir = layer_dirs.claim(wanted);
                    target.dir = templated ? std::string() : (std::filesystem::path(names.dir) / layer_dir).string();
                    // The claimed name rather than the layer's own, so the file prefix matches the
                    // layer's directory; under a template dir is empty and this prefix alone
                    // carries the claimed name.
                    target.file_prefix = layer_dir;
                    target.clip_name = clip_name;
                    target.clip_field = clip_field;
                }
                names.layers.push_back(std::move(target));
            }
        }
        // A null clip still gets an empty entry, as a null layer does above, so indexes here match
        // those of file.clips and clip->layers.
        clips_.push_back(std::move(names));
    }
}

int64_t project_number_offset(const File& file) {
    const uint64_t start = file.info.start_frame;
    // Read as unsigned, a start above 2147483647 counts as 0: 4294967295, the 32-bit form of -1,
    // gives 0, while 100 gives 100.
    return start > uint64_t(std::numeric_limits<int32_t>::max()) ? 0 : int64_t(start);
}

std::string ExportNames::frame_path(size_t clip, size_t layer, int64_t frame) const {
    LayerTarget named = target(clip, layer);
    // Stored targets have a null naming, which shown_path takes as having no template, so this
    // copy is pointed at naming_ first.
    named.naming = &naming_;
    return shown_path(named.dir, named.file_prefix.value_or(std::string()), named,
                      file_number(frame, naming_.number_offset));
}

}  // namespace kes

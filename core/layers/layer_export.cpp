// Layer frame export: every frame of a layer, or every timeline frame between
// two frame numbers, written as one PNG file per frame.
#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "layers/layer.hpp"
#include "container/diagnostics.hpp"
#include "layers/png_writer.hpp"
#include "layers/safe_name.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

// Writes the frame shown at timeline frame `frame` into `dir`. Throws
// std::bad_optional_access when that frame is not decoded.
bool write_frame(Layer& layer, const std::string& label, const fs::path& dir,
                 int64_t frame) {
    const std::string path = (dir / frame_file_name(layer.name_ascii, label, frame)).string();
    diag_print(DiagStream::Out, "Writing out {}\n", path);
    const FrameCache* cache = layer.get_cache_at_frame(frame);
    return write_png_rgba(path, cache->value(), layer.frame_size.width(), layer.frame_size.height());
}

// Timeline frames first, first + 1, ..., last, both ends included.
struct FrameRange {
    int64_t first = 0;
    int64_t last = 0;
};

// Writes the frames of `range` (none when it is absent or first > last) into
// `dir`: the directory is created first, the layer decoded once before the
// first file and its caches cleared at the end. Returns how many PNG files
// could not be written.
uint64_t export_frames(Layer& layer, const std::string& label, const std::string& dir,
                       std::optional<FrameRange> range) {
    create_export_directory(dir);
    layer.cache_layer_contents();
    uint64_t failures = 0;
    const fs::path dir_path(dir);
    if (range && range->first <= range->last) {
        // Stop at `last` itself rather than testing f <= last, so that a range
        // ending at the largest frame number does not overflow.
        for (int64_t f = range->first;; ++f) {
            if (!write_frame(layer, label, dir_path, f)) ++failures;
            if (f == range->last) break;
        }
    }
    layer.clear_layer_contents();
    return failures;
}

}  // namespace

uint64_t Layer::dump_frames(const std::string& label, const std::string& dir) {
    // The layer's own frames: buffers[k] is shown at frame_offset + k.
    const uint64_t n = buffers.size();
    if (n == 0) return export_frames(*this, label, dir, std::nullopt);
    // frame_offset comes from a 32-bit field and n is bounded by the file
    // size, so the last frame number fits; the sum is done unsigned anyway.
    const int64_t last = static_cast<int64_t>(static_cast<uint64_t>(frame_offset) + (n - 1));
    return export_frames(*this, label, dir, FrameRange{frame_offset, last});
}

uint64_t Layer::dump_frames_markin_markout(const std::string& label, const std::string& dir,
                                           const int64_t& from_frame, const int64_t& to_frame) {
    return export_frames(*this, label, dir, FrameRange{from_frame, to_frame});
}

}  // namespace kes

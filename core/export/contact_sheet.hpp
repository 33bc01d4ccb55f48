// Contact sheet: the frames of every layer of a project, scaled down into
// one picture, for seeing a shot at a glance.
//
// Layout, top to bottom: one row per layer, the clips in timeline order and
// each clip's layers in their order (as `kesp info` lists them); the rows of
// one clip lie kGap apart, and the clips kClipGap apart. Left to right, a
// row holds the layer's frames in timeline order: its own frames
// (frame_offset onwards, as kesp dump writes them), or the chosen timeline
// frames as its repeat modes show them (the same columns in every row).
// Cells are all the same size, kGap apart and kGap from the edges: the
// widest row fills at most the sheet's width, cells are never wider than a
// frame, and their height keeps the frame's proportions (at least 1 pixel).
// Gaps, margins and the rest of shorter rows are kBackground. A cell is its
// frame box-scaled (box_scale.hpp), alpha kept, so a blank frame gives a
// transparent cell; a frame that does not decode gives a kMissing cell, when
// the caller asks for that, or ends the sheet with a FrameError. No labels
// are drawn.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "buffers/cancellation.hpp"
#include "export/frame_errors.hpp"
#include "model/file.hpp"

namespace kes {

constexpr uint64_t kGap = 2;
constexpr uint64_t kClipGap = 8;
constexpr std::array<uint8_t, 4> kBackground{40, 40, 40, 255};
constexpr std::array<uint8_t, 4> kMissing{255, 0, 0, 255};
constexpr uint64_t kDefaultSheetWidth = 1920;
constexpr uint64_t kMaxSheetWidth = 32768;

struct SheetOptions {
    // The sheet's largest width in pixels, at most kMaxSheetWidth.
    uint64_t max_width = kDefaultSheetWidth;
    // The timeline frames of every row, ascending, each once; none: each
    // layer's own frames.
    std::optional<std::vector<int64_t>> frames;
    // A frame that does not decode, or that a layer without frames cannot
    // show under its repeat mode: a kMissing cell, reported to `missing`
    // (when set), rather than FrameNotDecoded or FrameOutOfRange.
    bool mark_missing = false;
    std::function<void(const FrameError&)> missing;
    // Looked at between frames; once cancelled, drawing throws Cancelled.
    Cancellation* cancellation = nullptr;
};

// A width too small for the widest row (a std::invalid_argument).
class SheetTooNarrow : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct SheetRow {
    uint64_t clip = 0, layer = 0;  // indices in the document
    uint64_t y = 0;                // the row's top pixel
};

struct SheetLayout {
    uint64_t width = 0, height = 0;
    uint64_t cell_width = 0, cell_height = 0;
    uint64_t columns = 0;  // cells of the widest row (at least 1)
    std::vector<SheetRow> rows;
    // width * height * 4, the RGBA picture's bytes.
    uint64_t bytes() const;
    uint64_t cell_x(uint64_t column) const { return kGap + column * (cell_width + kGap); }
};

// The layout of `file`'s sheet. Throws SheetTooNarrow when the widest row
// does not fit in max_width with cells of 1 pixel, std::invalid_argument
// for a max_width above kMaxSheetWidth or a project whose frames have no
// pixels, std::length_error for a sheet whose size does not fit 64 bits.
SheetLayout plan_contact_sheet(const File& file, const SheetOptions& options);

// Draws the sheet into `out` (layout.bytes() bytes, RGBA, rows without
// gaps). Frames are read one at a time on demand (Layer::read_frame), each
// frame a row shows more than once is read once, and no more than the last
// two frames read are kept for the next: memory follows a few frames, not
// the layers. Leaves the layers' cached frames as they are. Throws
// MemoryLimitExceeded, FileChangedError, Cancelled, and FrameNotDecoded or
// FrameOutOfRange (see SheetOptions::mark_missing). Not to be called with
// other work on the file's frames.
void draw_contact_sheet(File& file, const SheetLayout& layout, const SheetOptions& options, uint8_t* out);

}  // namespace kes

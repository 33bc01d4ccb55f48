/*
 * Lays out and draws one picture with a row of scaled-down frames for each layer.
 * plan_contact_sheet sizes the cells and places the rows; draw_contact_sheet paints the
 * background, then runs a RowPainter over each planned row, all sharing one frame buffer and one
 * BoxScale. Drawing looks up clips and layers by the plan's indexes and works out each row's
 * frames again, so it needs the file and options the plan was made from, unchanged, and an output
 * buffer of layout.bytes() bytes.
 */
#include "export/contact_sheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "buffers/decode_limits.hpp"
#include "container/memory_budget.hpp"
#include "export/box_scale.hpp"
#include "export/frame_sequence.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace {

// The timeline frames of a layer's row.
FrameSequence row_frames(const Layer& layer, const SheetOptions& options) {
    // A list in the options wins over the layer's own range, so every row then shows the same
    // frame numbers.
    if (options.frames) return FrameSequence::list(*options.frames);
    const std::optional<Layer::OwnFrames> own = layer.frame_range();
    return own ? FrameSequence::run(own->first, own->last) : FrameSequence::none();
}

void fill(uint8_t* out, uint64_t width, uint64_t x, uint64_t y, uint64_t cols, uint64_t rows,
          const std::array<uint8_t, 4>& rgba) {
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* p = out + pixel_offset(x, y + r, width);
        for (uint64_t c = 0; c < cols; ++c, p += 4) std::memcpy(p, rgba.data(), 4);
    }
}

// Both cells lie in the same sheet row. They must not overlap, since memcpy does not allow it;
// different columns keep them apart.
void copy_cell(uint8_t* out, uint64_t width, uint64_t from_x, uint64_t to_x, uint64_t y, uint64_t cols,
               uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r)
        std::memcpy(out + pixel_offset(to_x, y + r, width), out + pixel_offset(from_x, y + r, width),
                    size_t(cols * 4));
}

// Draws one layer's row.
class RowPainter {
public:
    RowPainter(const Clip& clip, Layer& layer, const SheetLayout& layout, const SheetOptions& options,
               uint8_t* out, Bytes& frame, BoxScale& scale)
        : clip_(clip), layer_(layer), layout_(layout), options_(options), out_(out), frame_(frame), scale_(scale) {}

    // Reads each list position once per row and copies its cell for repeats. If four frames show
    // positions 0, 0, 1, 0, cells 0 and 2 are read, and cells 1 and 3 are copied from cell 0.
    void paint(uint64_t y) {
        const FrameSequence frames = row_frames(layer_, options_);
        // Cells already drawn, by the list position they show.
        std::unordered_map<uint64_t, uint64_t> drawn;
        for (uint64_t j = 0; j < frames.size(); ++j) {
            check_cancelled(options_.cancellation);
            const int64_t f = frames.at(j);
            const uint64_t x = layout_.cell_x(j);
            std::optional<uint64_t> shown;
            try {
                shown = layer_.position_at_frame(f);
            } catch (const std::out_of_range&) {
                missing(x, y, FrameOutOfRange(where(f, "the layer holds no frames for its repeat mode to show")));
                continue;
            }
            if (!shown) {  // the blank frame
                fill(out_, layout_.width, x, y, layout_.cell_width, layout_.cell_height, {0, 0, 0, 0});
                continue;
            }
            const auto earlier = drawn.find(*shown);
            if (earlier != drawn.end()) {
                copy_cell(out_, layout_.width, earlier->second, x, y, layout_.cell_width, layout_.cell_height);
                continue;
            }
            // Recorded before the read, so a position that cannot be read is reported once, and
            // its marked cell is copied for later repeats.
            drawn.emplace(*shown, x);
            read_into_cell(f, x, y);
        }
        layer_.keep_frames_read(0);
    }

private:
    void read_into_cell(int64_t f, uint64_t x, uint64_t y) {
        bool decoded = false;
        try {
            decoded = layer_.read_frame(f, frame_.data(), frame_.size());
        } catch (const std::out_of_range& e) {
            // A block taken from before the layer's first frame.
            missing(x, y, FrameOutOfRange(where(f, e.what())));
            return;
        }
        // Reading in order decodes a frame from the one before it (rarely
        // from further back, then drawn from its block sources instead).
        layer_.keep_frames_read(2 * layer_.frame_size.bytes());
        if (!decoded) {
            missing(x, y, FrameNotDecoded(where(f, "the frame could not be decoded")));
            return;
        }
        // The stride is a whole sheet row, not a cell row, so that successive output rows land
        // directly below each other inside the cell.
        scale_.scale(frame_.data(), out_ + pixel_offset(x, y, layout_.width), layout_.width * 4);
    }

    FrameError where(int64_t f, const std::string& reason) const {
        return FrameError(up_to_first_zero(clip_.name), up_to_first_zero(layer_.name), f, reason);
    }

    // A template, so that the throw keeps the caller's type, FrameOutOfRange or FrameNotDecoded.
    // Without mark_missing the first such frame ends the drawing; with it the cell is filled
    // before the callback, if there is one, hears of it.
    template <typename Error>
    void missing(uint64_t x, uint64_t y, const Error& error) {
        if (!options_.mark_missing) throw error;
        fill(out_, layout_.width, x, y, layout_.cell_width, layout_.cell_height, kMissing);
        if (options_.missing) options_.missing(error);
    }

    const Clip& clip_;
    Layer& layer_;
    const SheetLayout& layout_;
    const SheetOptions& options_;
    uint8_t* out_;
    Bytes& frame_;
    BoxScale& scale_;
};

}  // namespace

// Plain multiplication is enough for a planned layout, since plan_contact_sheet rejects sizes
// whose product saturates.
uint64_t SheetLayout::bytes() const { return width * height * 4; }

SheetLayout plan_contact_sheet(const File& file, const SheetOptions& options) {
    if (options.max_width > kMaxSheetWidth)
        throw std::invalid_argument(fmt::format("a sheet is at most {} pixels wide", kMaxSheetWidth));
    const uint64_t frame_width = file.info.width, frame_height = file.info.height;
    if (frame_width == 0 || frame_height == 0)
        throw std::invalid_argument(
            fmt::format("the project's frames have no pixels ({}x{})", frame_width, frame_height));
    SheetLayout layout;
    layout.columns = 1;
    // The longest row sets the column count for the whole sheet. Starting from 1 keeps the
    // division below valid when there are no layers or no frames.
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers)
            layout.columns = std::max(layout.columns, row_frames(*layer, options).size());
    // kGap before every cell and after the last; cells at least 1 pixel.
    const uint64_t needed = saturating_add(saturating_mul(layout.columns, 1 + kGap), kGap);
    // Ten columns, for example, need at least 10 pixels plus 11 gaps.
    if (needed > options.max_width)
        throw SheetTooNarrow(fmt::format("a sheet {} pixels wide cannot hold {} frames in a row: it needs at least {}",
                                         options.max_width, layout.columns, needed));
    // The quotient is the room for one cell and its gap. The check above makes it at least 1 +
    // kGap, so the subtraction cannot wrap and leaves at least 1 pixel. Capping at frame_width
    // meets BoxScale's rule against enlarging, and keeps cell_height within frame_height too.
    layout.cell_width = std::min((options.max_width - kGap) / layout.columns - kGap, frame_width);
    // cell_width <= 2^15 and frame_height < 2^28: no wrap.
    layout.cell_height = std::max<uint64_t>(1, layout.cell_width * frame_height / frame_width);
    layout.width = layout.cell_x(layout.columns);
    uint64_t y = kGap;
    for (uint64_t c = 0; c < file.clips.size(); ++c) {
        // A clip without layers adds neither a row nor a clip gap.
        for (uint64_t l = 0; l < file.clips[c]->layers.size(); ++l) {
            // A clip's first row lies kClipGap below the rows before it.
            if (l == 0 && !layout.rows.empty()) y = saturating_add(y, kClipGap - kGap);
            layout.rows.push_back(SheetRow{c, l, y});
            y = saturating_add(y, layout.cell_height + kGap);
        }
    }
    // y already includes the gap below the last row; with no rows the height is just kGap.
    layout.height = y;
    if (saturating_mul(saturating_mul(layout.width, layout.height), 4) == UINT64_MAX)
        throw std::length_error("the sheet is too large");
    return layout;
}

void draw_contact_sheet(File& file, const SheetLayout& layout, const SheetOptions& options, uint8_t* out) {
    // Gaps, and the columns past the end of a shorter row, are not drawn again and keep this
    // colour.
    fill(out, layout.width, 0, 0, layout.width, layout.height, kBackground);
    // Must come before the front() calls below, which need at least one row.
    if (layout.rows.empty()) return;
    MemoryReservation working;
    // One decoded frame to scale from; the scaler's box edges and sums.
    // Every layer's frames have the project's frame size.
    const FrameSize& size = file.clips[layout.rows.front().clip]->layers.front()->frame_size;
    working.grow(size.bytes() + BoxScale::working_bytes(layout.cell_width), "making a contact sheet");
    Bytes frame(size_t(size.bytes()));
    BoxScale scale(size.width(), size.height(), layout.cell_width, layout.cell_height);
    for (const SheetRow& row : layout.rows) {
        const Clip& clip = *file.clips[row.clip];
        Layer& layer = *clip.layers[row.layer];
        RowPainter(clip, layer, layout, options, out, frame, scale).paint(row.y);
    }
}

}  // namespace kes

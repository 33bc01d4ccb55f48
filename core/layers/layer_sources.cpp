// Which earlier frames of a layer a frame draws blocks from, told from its
// block records alone (Buffer_SRAW::positions_drawn), frame by frame: what
// the streaming export plans with. Layer::draws_from tells the same from
// the index of block sources, which also knows which pixel records fail.
#include <stdexcept>
#include <variant>

#include "buffers/decode_context.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/diagnostics.hpp"
#include "layers/layer.hpp"

namespace kes {

std::optional<std::vector<uint64_t>> Layer::positions_drawn_from(uint64_t position, DecodeContext& context,
                                                                 MemoryReservation* counted) const {
    std::vector<uint64_t> drawn;
    if (position >= buffers.size() || !usable(buffers[position])) return drawn;
    const auto* sraw = std::get_if<Buffer_SRAW>(buffers[position].get());
    if (sraw == nullptr) return drawn;
    try {
        // What inflating and resolving print is printed when the frame is
        // decoded.
        const DiagCapture quiet;
        const LoadedPieces loaded(*this, position, counted);
        drawn = sraw->positions_drawn(context, *this);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    // The frame table lists frames in file order, so an earlier frame lies
    // earlier in the list; anything else is left to list order.
    if (!drawn.empty() && drawn.back() >= position) return std::nullopt;
    return drawn;
}

}  // namespace kes

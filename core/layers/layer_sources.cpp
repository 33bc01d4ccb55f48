// Which earlier frames of a layer a frame draws blocks from.
//
// An SRAW block record may name a block of the frame that lies a number of
// frame-table positions back; the frame table gives that frame's position in
// `buffers`. Only frames with pixels of their own are ever sampled: a
// reference that lands on a repeat draws nothing.
#include <algorithm>
#include <variant>

#include "buffers/decode_context.hpp"
#include "container/diagnostics.hpp"
#include "layers/layer.hpp"

namespace kes {

std::optional<std::vector<uint64_t>> Layer::positions_drawn_from(uint64_t position, DecodeContext& context) const {
    std::vector<uint64_t> drawn;
    if (position >= buffers.size() || !buffers[position] || buffers[position]->valueless_by_exception()) return drawn;
    const auto* sraw = std::get_if<Buffer_SRAW>(buffers[position].get());
    if (sraw == nullptr) return drawn;
    std::vector<uint64_t> backs;
    {
        // What inflating prints is printed when the frame is decoded.
        const DiagCapture quiet;
        const LoadedPieces loaded(*this, position);
        backs = sraw->frames_back_drawn(context);
    }
    for (const uint64_t back : backs) {
        if (back > sraw->frame_index || sraw->frame_index - back >= frame_table.size()) return std::nullopt;
        const uint64_t earlier = frame_table[sraw->frame_index - back];
        if (earlier >= buffers.size()) return std::nullopt;
        // The frame table lists frames in file order, so an earlier frame
        // lies earlier in the list; anything else is left to list order.
        if (earlier >= position) return std::nullopt;
        const std::unique_ptr<BufferVariant>& entry = buffers[earlier];
        if (!entry || entry->valueless_by_exception() || std::holds_alternative<Buffer_SRAW_Repeat>(*entry)) continue;
        drawn.push_back(earlier);
    }
    std::sort(drawn.begin(), drawn.end());
    drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
    return drawn;
}

}  // namespace kes

/*
 * Keeps one frame's data pieces loaded while a decoding uses them. Construction walks the piece
 * list twice: first to hold each non-empty piece and add up the cost, then, once that sum is
 * reserved, to load them. Dropping walks it again, lets go of what was held and hands the memory
 * back to the caller's reservation if there is one.
 */
#include "buffers/loaded_pieces.hpp"

#include <string>
#include <utility>
#include <variant>

#include "container/checked_arithmetic.hpp"

namespace kes {

// An entry without a piece list costs 0, and the sum saturates rather than wrapping.
uint64_t unread_bytes(const LayerFrames& layer, uint64_t position) {
    if (layer.file.source == nullptr || position >= layer.buffers.size()) return 0;
    const Buffer* buffer = pixel_buffer(layer.buffers[position]);
    const SpanList* pieces = buffer != nullptr ? std::get_if<SpanList>(&buffer->source) : nullptr;
    if (pieces == nullptr) return 0;
    uint64_t unread = 0;
    for (const ByteSpan& piece : *pieces)
        if (piece.ptr != nullptr && piece.len != 0)
            unread = saturating_add(unread, layer.file.source->unloaded_bytes(uint64_t(piece.ptr - layer.file.data), piece.len));
    return unread;
}

LoadedPieces::LoadedPieces(const LayerFrames& layer, uint64_t position, MemoryReservation* counted)
    : file_(layer.file), counted_(counted) {
    if (file_.source == nullptr || position >= layer.buffers.size()) return;
    const Buffer* buffer = pixel_buffer(layer.buffers[position]);
    if (buffer == nullptr) return;
    // Points into the layer's buffer, which must therefore stay in place while this object lives.
    pieces_ = std::get_if<SpanList>(&buffer->source);
    if (pieces_ == nullptr) return;
    try {
        // Another decoding may be reading the same pieces (a frame drawn
        // from the records of a frame being decoded): the pieces stay
        // until the last one lets go, and each counts them.
        uint64_t need = 0;
        for (const ByteSpan& piece : *pieces_) {
            if (piece.ptr == nullptr || piece.len == 0) continue;
            const uint64_t pos = uint64_t(piece.ptr - file_.data);
            const uint64_t bytes = file_.source->hold(pos, piece.len);
            ++held_;
            need = saturating_add(need, bytes);
        }
        if (counted_ != nullptr) memory_ = counted_->split(need);
        // Only the shortfall is grown: with a need of 1000 and 600 split off, 400. A refusal
        // throws before this object loads anything.
        if (need > memory_.bytes())
            memory_.grow(need - memory_.bytes(),
                         "reading the data of frame entry " + std::to_string(position) + " of a layer");
        for (const ByteSpan& piece : *pieces_)
            if (piece.ptr != nullptr && piece.len != 0) file_.source->load(uint64_t(piece.ptr - file_.data), piece.len);
    } catch (...) {
        // No destructor runs after a throwing constructor, so the holds are undone here.
        drop();
        throw;
    }
}

void LoadedPieces::drop() noexcept {
    if (pieces_ != nullptr)
        for (const ByteSpan& piece : *pieces_) {
            // Order and skips match the holding loop, so the first held_ pieces are the held ones:
            // if holding the third throws, two are let go.
            if (held_ == 0) break;
            if (piece.ptr == nullptr || piece.len == 0) continue;
            file_.source->let_go(uint64_t(piece.ptr - file_.data), piece.len);
            --held_;
        }
    if (counted_ != nullptr) counted_->absorb(std::move(memory_));
}

}  // namespace kes

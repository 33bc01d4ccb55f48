#include "buffers/loaded_pieces.hpp"

#include <string>
#include <utility>
#include <variant>

#include "container/checked_arithmetic.hpp"

namespace kes {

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
    pieces_ = std::get_if<SpanList>(&buffer->source);
    if (pieces_ == nullptr) return;
    const uint64_t unread = unread_bytes(layer, position);
    if (counted_ != nullptr) memory_ = counted_->split(unread);
    if (unread > memory_.bytes())
        memory_.grow(unread - memory_.bytes(),
                     "reading the data of frame entry " + std::to_string(position) + " of a layer");
    try {
        for (const ByteSpan& piece : *pieces_) {
            if (piece.ptr == nullptr || piece.len == 0) continue;
            file_.source->load(uint64_t(piece.ptr - file_.data), piece.len);
            ++loaded_;
        }
    } catch (...) {
        drop();
        throw;
    }
}

void LoadedPieces::drop() noexcept {
    if (pieces_ != nullptr)
        for (const ByteSpan& piece : *pieces_) {
            if (loaded_ == 0) break;
            if (piece.ptr == nullptr || piece.len == 0) continue;
            file_.source->drop(uint64_t(piece.ptr - file_.data), piece.len);
            --loaded_;
        }
    if (counted_ != nullptr) counted_->absorb(std::move(memory_));
}

}  // namespace kes

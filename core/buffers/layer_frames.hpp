// The buffer container of a layer, and the part of a layer its buffers see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "buffers/buffer_dbod.hpp"
#include "buffers/buffer_repeat.hpp"
#include "buffers/buffer_sraw.hpp"
#include "buffers/decode_limits.hpp"
#include "container/file_source.hpp"
#include "container/memory_budget.hpp"

namespace kes {

// Alternatives in this order: DBOD (0), SRAW (1), repeat (2). Each variant is
// heap-allocated and keeps its address for the layer's life, so repeats may
// point at a DBOD or SRAW buffer of the same layer.
using BufferVariant = std::variant<Buffer_DBOD, Buffer_SRAW, Buffer_SRAW_Repeat>;
using BufferList = std::vector<std::unique_ptr<BufferVariant>>;

// Which frame with pixels of its own a list entry holds: its DBOD or SRAW
// buffer. A repeat holds none (it shows another entry's frame), and neither
// does an entry that is null or was left without a value by a failed
// construction; for those the result is a null DBOD pointer.
inline RepeatTarget pixel_frame(const std::unique_ptr<BufferVariant>& entry) {
    if (entry) {
        if (auto* dbod = std::get_if<Buffer_DBOD>(entry.get())) return dbod;
        if (auto* sraw = std::get_if<Buffer_SRAW>(entry.get())) return sraw;
    }
    return static_cast<Buffer_DBOD*>(nullptr);
}

// The same as a plain buffer: null when the entry holds no frame of its own.
inline Buffer* pixel_buffer(const std::unique_ptr<BufferVariant>& entry) {
    return std::visit([](auto* buffer) -> Buffer* { return buffer; }, pixel_frame(entry));
}

// A layer's frames: one buffer per frame in frame order, and the positions in
// `buffers` of the frames with pixels of their own. SRAW frames reach these
// through their decoding context to resolve blocks of earlier frames.
class LayerFrames {
public:
    BufferList buffers;
    std::vector<uint64_t> frame_table;
    // The file the layer's data pieces lie in (set by read_into_layer);
    // its pieces are loaded for decoding and dropped afterwards.
    MapView file;
};

// The bytes of the data pieces of the frame with pixels of its own at list
// `position` that are not read from the file yet: what loading them costs.
inline uint64_t unread_bytes(const LayerFrames& layer, uint64_t position) {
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

// The data pieces of one frame with pixels of its own (the entry at
// `position`), read from the file for as long as this object lives: every
// decoding (read_frame, the streaming export, the block-source index, the
// whole layer) holds only the pieces of the frames it is decoding, never
// the layer's. What is read is counted against the memory budget before it is read (MemoryLimitExceeded)
// and for as long as it is held: taken from `counted` when the caller
// reserved it as part of the frame's own reservation (and handed back to
// it when the pieces are dropped), grown otherwise. Loading throws
// FileChangedError when the file ends early.
class LoadedPieces {
public:
    LoadedPieces(const LayerFrames& layer, uint64_t position, MemoryReservation* counted = nullptr)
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
    ~LoadedPieces() { drop(); }
    LoadedPieces(const LoadedPieces&) = delete;
    LoadedPieces& operator=(const LoadedPieces&) = delete;

private:
    void drop() noexcept {
        if (pieces_ != nullptr)
            for (const ByteSpan& piece : *pieces_) {
                if (loaded_ == 0) break;
                if (piece.ptr == nullptr || piece.len == 0) continue;
                file_.source->drop(uint64_t(piece.ptr - file_.data), piece.len);
                --loaded_;
            }
        if (counted_ != nullptr) counted_->absorb(std::move(memory_));
    }

    MapView file_;
    MemoryReservation* counted_;
    MemoryReservation memory_;
    const SpanList* pieces_ = nullptr;
    uint64_t loaded_ = 0;
};

}  // namespace kes

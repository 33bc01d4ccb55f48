// Reading the data pieces of one frame of a layer from the file, for as
// long as the frame's decoding needs them, counted against the memory
// budget.
#pragma once

#include <cstdint>

#include "buffers/layer_frames.hpp"
#include "container/memory_budget.hpp"

namespace kes {

// The bytes of the data pieces of the frame with pixels of its own at list
// `position` that are not read from the file yet: what loading them costs.
uint64_t unread_bytes(const LayerFrames& layer, uint64_t position);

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
    LoadedPieces(const LayerFrames& layer, uint64_t position, MemoryReservation* counted = nullptr);
    ~LoadedPieces() { drop(); }
    LoadedPieces(const LoadedPieces&) = delete;
    LoadedPieces& operator=(const LoadedPieces&) = delete;

private:
    void drop() noexcept;

    FileView file_;
    MemoryReservation* counted_;
    MemoryReservation memory_;
    const SpanList* pieces_ = nullptr;
    uint64_t held_ = 0;  // pieces held (FileSource::hold)
};

}  // namespace kes

// Where every block of every SRAW frame of a layer finally takes its pixels
// from, so that one frame can be drawn without decoding the frames before.
//
// An SRAW block either holds a pixel record or refers to a block of the same
// frame or of an earlier frame, which may itself refer further back: held
// artwork sits at the end of a chain as long as the layer. Indexing a frame
// inflates its payload and walks its records (no pixel is decoded), then
// follows each reference through the frames already indexed, so that a
// block resolves in one step to the pixel record it shows, or to white.
// Where that cannot be told so simply (a block taken from a DBOD frame, a
// frame of another block size, a block of another shape, decoded pixels
// that do not fill their block) the block is marked `complex`, and the frame
// has to be decoded the ordinary way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "buffers/decode_context.hpp"
#include "container/memory_budget.hpp"

namespace kes {

class LayerFrames;

// What one block of an indexed frame shows.
struct BlockSource {
    static constexpr uint64_t kWhite = UINT64_MAX;        // nothing drawn: opaque white
    static constexpr uint64_t kComplex = UINT64_MAX - 1;  // only decoding the frame tells
    // The list position of the frame holding the pixel record, or one of the
    // two marks above.
    uint64_t position = kWhite;
    // That frame's record number, which fills its own block of the same
    // shape as this one.
    uint64_t record = 0;

    // Whether this block shows the pixel record `other` shows (white and
    // the complex mark show none).
    bool shows_record_of(const BlockSource& other) const {
        return position < kComplex && position == other.position && record == other.record;
    }
};

// A pixel record that a block of its own frame shows: its number (which is
// also the block it fills) and its run-length stream, `length` bytes from
// `offset` in the inflated payload.
struct IndexedRecord {
    uint64_t record = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct IndexedFrame {
    enum Outcome : uint8_t {
        NotSraw,  // a DBOD frame, a repeat or an empty entry: not indexed
        Drawn,    // decodes to a frame
        Fails,    // a failed pixel record: decodes to no frame
        Throws,   // a reference out of the layer: decoding throws (the reader
                  // decodes it for the error; blocks drawn from it are complex)
    };
    Outcome outcome = NotSraw;
    uint64_t block_size = 0;
    // Drawn: one source per block of the grid (none when the frame has no
    // grid: every pixel white).
    std::vector<BlockSource> blocks;
    // The size of its inflated payload, when every piece of it inflated
    // without a complaint: what decoding or drawing it inflates, as the
    // file states it.
    std::optional<uint64_t> payload_bytes;
    // The pixel records of this frame that its blocks show, by record
    // number: the only ones any block of the layer resolves to (a block
    // resolved through this frame names the frame holding the record).
    std::vector<IndexedRecord> records;
    // The record numbered `record`, or null when none is kept.
    const IndexedRecord* find_record(uint64_t record) const;
    // Drawn, with every block White or a pixel record.
    bool simple = false;
    // Simple, and decoding it prints nothing (no pixel record fails, no
    // reference within the frame finds nothing): drawing it from the index
    // (draw_indexed_frame) gives what decoding it gives, lines included.
    bool drawable = false;
    // The list positions whose decoded frames decoding this frame reads
    // (ascending, each once): the frames its blocks are taken from.
    std::vector<uint64_t> draws_from;
};

class BlockSourceIndex {
public:
    // `layer` must outlive the index. `what` names the layer in messages.
    BlockSourceIndex(const LayerFrames& layer, std::string what);

    // The index of list `position`, indexing the frames up to it first.
    // Throws MemoryLimitExceeded when the index would pass the memory limit
    // (nothing is kept then for the frames not yet indexed).
    const IndexedFrame& at(uint64_t position);
    // A frame indexed already (position < indexed()): read only, so that
    // several threads may read the index while nobody extends it.
    const IndexedFrame& indexed(uint64_t position) const { return frames_[position]; }
    uint64_t indexed() const { return frames_.size(); }
    // Forgets every frame indexed (the file they were read from changed).
    void clear() {
        std::vector<IndexedFrame>().swap(frames_);
        memory_.release();
    }
    // Memory the index holds.
    uint64_t bytes() const { return memory_.bytes(); }

private:
    IndexedFrame index_frame(uint64_t position);
    BlockSource follow(const SrawSource& source, uint64_t block_size, uint64_t n) const;

    const LayerFrames& layer_;
    std::string what_;
    std::vector<IndexedFrame> frames_;
    DecodeContext context_;
    MemoryReservation memory_{MemoryReservation::Held};
};

}  // namespace kes

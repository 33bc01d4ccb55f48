// Where every block of every SRAW frame of a layer finally takes its pixels
// from, so that one frame can be drawn without decoding the frames before.
//
// An SRAW block either holds a pixel record or refers to a block of the same
// frame or of an earlier frame, which may itself refer further back: held
// artwork sits at the end of a chain as long as the layer. Indexing a frame
// inflates its payload and walks its records (no pixel is decoded), then
// follows each reference through the frames already indexed, so that a
// block resolves in one step to the pixel record it shows, or to white.
// A block taken from a frame that is itself made without any decoded
// frame (a DBOD frame, or an SRAW frame whose blocks all resolve to pixel
// records; see IndexedFrame::samplable) resolves to that frame's pixels at
// the block's place: drawing it needs that one frame, made on the spot, and
// references to such a block, however long the chain, resolve to the same.
// A block taken from a frame of another block size is such a block too.
// Where it cannot be told so simply (a block of another shape, decoded
// pixels that do not fill their block, a frame that is decoded with others)
// the block is marked `complex`, and the frame has to be decoded the
// ordinary way.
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
    // Marks `record` as the number of a block of the frame's grid whose
    // pixels are taken from the decoded frame at `position` (a sample).
    static constexpr uint64_t kSampled = uint64_t(1) << 63;
    // The list position of the frame holding the pixel record (or the
    // frame sampled), or one of the two marks above.
    uint64_t position = kWhite;
    // That frame's record number, which fills its own block of the same
    // shape as this one; or kSampled | the block of the frame sampled, in
    // the grid of this frame's block size, of the same shape as this one.
    uint64_t record = 0;

    bool sampled() const { return position < kComplex && (record & kSampled) != 0; }
    bool is_record() const { return position < kComplex && (record & kSampled) == 0; }
    // The block of the grid the record fills or the sample is taken from.
    uint64_t block() const { return record & ~kSampled; }
    // Whether this block shows the pixels `other` shows, by the same record
    // or sample (white and the complex mark show none).
    bool shows_record_of(const BlockSource& other) const {
        return position < kComplex && position == other.position && record == other.record;
    }
};

// The sources of a frame's blocks, in block order, run-length coded: a run
// of neighbouring blocks shows records (or samples) of one frame numbered
// one after another (blocks unchanged since that frame, or a DBOD frame
// sampled at their own places), or one and the same record (a flat area),
// or is white. Held artwork then takes a few runs a frame, however small
// its blocks, where a source per block would take 16 bytes a block for
// every frame of the layer.
class BlockSources {
public:
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The source of block `n` (< size()).
    BlockSource operator[](uint64_t n) const;
    // Appends the source of block size().
    void push_back(const BlockSource& source);
    // Appends white blocks up to `n` blocks.
    void pad_white(uint64_t n);
    void shrink_to_fit() { runs_.shrink_to_fit(); }
    uint64_t held_bytes() const { return runs_.capacity() * sizeof(Run); }
    // Bytes the runs of `blocks` blocks take at most.
    static uint64_t most_bytes(uint64_t blocks) { return blocks * sizeof(Run); }

    // Reads the sources of blocks in ascending order, in constant time
    // a block.
    class Cursor {
    public:
        explicit Cursor(const BlockSources& sources) : sources_(sources) {}
        BlockSource at(uint64_t n);

    private:
        const BlockSources& sources_;
        size_t run_ = 0;
    };

private:
    static constexpr uint64_t kSteps = uint64_t(1) << 63;
    struct Run {
        uint64_t first;  // its first block, with kSteps when the record number grows by one a block
        uint64_t position;
        uint64_t record;  // of its first block
        uint64_t start() const { return first & ~kSteps; }
        BlockSource at(uint64_t n) const {
            return BlockSource{position, (first & kSteps) != 0 ? record + (n - start()) : record};
        }
    };
    std::vector<Run> runs_;
    uint64_t size_ = 0;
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
    BlockSources blocks;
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
    // Drawn, with every block White, a pixel record or a sample.
    bool simple = false;
    // Some block is a sample.
    bool sampled = false;
    // Made without any decoded frame: simple, and no block a sample. Other
    // frames may sample it.
    bool samplable() const { return outcome == Drawn && simple && !sampled; }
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

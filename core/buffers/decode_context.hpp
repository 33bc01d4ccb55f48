// What one decoding thread carries from frame to frame: reusable scratch
// memory, the layer whose frames it decodes, and how to reach the earlier
// frames an SRAW frame takes blocks from.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/buffer.hpp"
#include "buffers/frame_size.hpp"
#include "buffers/sraw_records.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/memory_budget.hpp"

namespace kes {

class FrameEntries;

// Hands a decoding the earlier frames it draws from when they are not the
// buffers' own caches (frames decoded on demand, held apart from the layer).
class EarlierFrames {
public:
    // The decoding result of the DBOD or SRAW frame at list `position`.
    virtual const FrameCache& decoded_frame(uint64_t position) = 0;

protected:
    ~EarlierFrames() = default;
};

// What one block of an SRAW frame shows, row by row: its first `rows` rows
// come from `from` (row i at from + i * stride; `from` counts from the
// start of the record arena when `in_arena`), the rest are opaque white.
// A block whose pixels were drawn while parsing is `done`.
//
// `shown_from` and `shown_block` name the block of a decoded earlier frame
// (list position + 1, 0 for none) whose pixels it shows, and outlive the
// drawing: the next frame decoded with the same context compares them with
// its own (see DecodeContext::last_sraw).
struct SrawBlockDraw {
    const uint8_t* from = nullptr;
    uint64_t offset = 0;
    uint64_t stride = 0;
    uint64_t rows = 0;
    bool in_arena = false;
    bool done = false;
    bool as_last = false;  // shows what the same block of the last frame shows
    uint64_t shown_from = 0;
    uint64_t shown_block = 0;
};

class DecodeContext {
public:
    // A context set up for no layer: references to earlier frames draw
    // nothing until set_layer names the frames they reach.
    DecodeContext() = default;

    const FrameEntries* layer() const { return layer_; }
    // The layer the next frames decoded with this context belong to (a
    // context kept per thread serves frames of several layers). Forgets
    // the last SRAW frame: a layer made later may lie where an earlier one
    // lay.
    void set_layer(const FrameEntries* layer) {
        layer_ = layer;
        last_sraw = {};
    }
    // Where the decoded earlier frames are found: null (the default) for the
    // buffers' own caches, which hold them before a frame that draws from
    // them is decoded; otherwise `earlier`.
    void set_earlier(EarlierFrames* earlier) { earlier_ = earlier; }

    // The decoded frame at list `position` of the layer, which holds a DBOD
    // or SRAW buffer there (resolve_sraw_entry checked it).
    const FrameCache& earlier_frame(uint64_t position);

    PayloadInflater inflater;
    // The most an SRAW payload decoded with this context may inflate to,
    // when whoever decodes it knows its size (the index of block sources
    // measured it) and counted that: a file that changed on disk since
    // cannot make decoding hold more.
    uint64_t payload_limit = UINT64_MAX;
    // Memory for the next frame, when the caller set some aside (a frame
    // decoded on a worker thread is then still allocated by the thread
    // that owns the layer, and reuses what that thread freed).
    Bytes next_frame;

    // The array for a frame: the memory set aside, or a new one.
    Bytes take_frame() { return std::move(next_frame); }
    // SRAW: the records of the payload; decoded pixel records that do not
    // fill their block exactly, and blocks that must be reshaped before
    // drawing, back to back; the entries of the records; what each block of
    // the grid draws; one decoded record.
    SrawRecords parsed;
    Bytes records;
    std::vector<SrawEntry> entries;
    std::vector<SrawBlockDraw> draws;
    Bytes block;

    // The SRAW frame of layer() this context decoded last, whole: its list
    // position and block size, while `draws` still names what each of its
    // blocks shows. `layer` is null when there is none.
    struct LastSraw {
        const FrameEntries* layer = nullptr;
        uint64_t position = 0;
        uint64_t block_size = 0;
    };
    LastSraw last_sraw;

    // Lists the records of an SRAW payload of a frame of `size` into
    // `parsed` (as parse_sraw_records does), after making room in the
    // tables for them, their entries and the frame's grid. A payload may
    // hold far more records than the grid has blocks, each a few bytes
    // stored and some 90 bytes in the tables, so the tables are counted
    // against the memory budget before they grow (MemoryLimitExceeded).
    bool parse_sraw(const uint8_t* data, uint64_t total, const FrameSize& size);
    // Bytes of the tables that whoever set this context up counted already
    // (one record per block of the largest grid it decodes); only what the
    // tables hold beyond that is counted here.
    uint64_t tables_counted = 0;
    // Makes room for `bytes` in `records`, the arena of a frame of `size`.
    // Whoever decodes a frame counts one frame's worth of arena with its
    // buffers; pixel records beyond the grid and blocks copied for drawing
    // may need more, which is counted here before the arena grows.
    void reserve_records(uint64_t bytes, const FrameSize& size);
    // Frees the tables and the arena when this context counted any of them
    // itself, once the frame that needed them is done: a context kept for
    // the next frames then holds no more than its owner counted.
    void drop_counted() noexcept;

    // Calls drop_counted() when the scope ends.
    struct DropCounted {
        DecodeContext& context;
        ~DropCounted() { context.drop_counted(); }
    };
    // Frees the tables whoever counted them, once the frame is done: a
    // context kept for frames whose tables each count their own grid (the
    // streaming export) then holds none in between, and a frame of a
    // finer grid before does not count against a coarser one after.
    void drop_tables() noexcept;
    struct DropTables {
        DecodeContext& context;
        ~DropTables() { context.drop_tables(); }
    };

private:
    MemoryReservation tables_memory_;
    MemoryReservation records_memory_;
    const FrameEntries* layer_ = nullptr;
    EarlierFrames* earlier_ = nullptr;
};

}  // namespace kes

// The block records of an SRAW payload, and which pixels each block of the
// grid shows once the references among them are followed.
//
// Decoding a frame (Buffer_SRAW) and indexing a layer's block sources read
// the same records through the same rules: parse_sraw_records lists them,
// resolve_sraw_entry tells where a block's pixels come from. Only what is
// then drawn, and from what, differs.
#pragma once

#include <cstdint>
#include <vector>

#include "buffers/decode_limits.hpp"
#include "buffers/frame_size.hpp"

namespace kes {

class FrameEntries;

// SRAW payload header: 8 bytes, block size at +8, length V of a variable
// section at +12, 4 bytes (kSrawHeaderSize in all); the variable section
// follows at +20 and the block records after it. Record n describes block n
// of the grid: a pixel record is a length L > 0 and L bytes of run-length
// stream holding the packed block; a reference record is a length 0, a
// frames-back count and a block index (kSrawReferenceSize bytes in all).

// One block record as stored.
struct SrawRecord {
    bool is_reference = false;
    // Pixel record: its run-length stream, `length` bytes from `offset` in
    // the payload (cut to the payload's end for the last record).
    uint64_t offset = 0;
    uint64_t length = 0;
    // Reference record.
    uint64_t block_index = 0;
    uint64_t frames_back = 0;
};

struct SrawRecords {
    uint64_t block_size = 0;
    std::vector<SrawRecord> records;
};

// Lists the records of a payload of `total` bytes. False when the payload
// is too short for its header and variable section (nothing listed). A
// reference cut short ends the list; a pixel record running past the
// payload keeps the bytes that remain and is the last one.
bool parse_sraw_records(const uint8_t* data, uint64_t total, SrawRecords& out);
// How many records parse_sraw_records lists, without listing them.
uint64_t count_sraw_records(const uint8_t* data, uint64_t total);

// Bytes a pixel record may decode to: one whole block, and never more than
// the frame. Blocks are drawn with the row length of the block they land
// in, so no drawing reads past that.
uint64_t sraw_record_output_limit(uint64_t block_size, const FrameSize& size);

// One record of a frame while its blocks are resolved, in record order.
struct SrawEntry {
    enum Kind : uint8_t {
        InFrame,    // decoded pixels that fill the record's own block exactly
        Packed,     // other decoded pixels (`length` bytes at `arena_offset` of the record arena)
        Reference,  // a reference record not (or not yet) resolved
        Failed,     // a pixel record whose stream did not decode
        Sampled,    // a reference to an earlier frame, resolved: block `block_index` of list `position`
    };
    Kind kind = Failed;
    uint64_t arena_offset = 0;
    uint64_t length = 0;
    uint64_t block_index = 0;
    uint64_t frames_back = 0;
    uint64_t position = 0;
};

// The entry of a reference record.
SrawEntry reference_entry(const SrawRecord& record);

// Bytes decoding keeps of a pixel record's stream: no more than a block may
// hold, nor than a stream of its length can decode to.
uint64_t sraw_record_capacity(const SrawRecord& record, uint64_t block_size, const FrameSize& size);

// Whether `kept` decoded bytes of record n fill its own block exactly (an
// InFrame entry) rather than being drawn as a packed block (Packed).
bool sraw_record_fills_block(uint64_t n, uint64_t kept, uint64_t block_size, const FrameSize& size);

// Where the pixels of one block come from.
struct SrawSource {
    enum Kind : uint8_t {
        White,    // nothing is drawn: the block stays opaque white
        Record,   // the decoded pixels of entry `record` of this frame
        Earlier,  // block `block` (in this frame's grid) of the frame at list position `position`
        Fail,     // a failed pixel record: the frame yields no frame at all
    };
    Kind kind = White;
    uint64_t record = 0;
    uint64_t position = 0;
    uint64_t block = 0;
};

// Resolves entry n, reading the entries as they stand now (so it must be
// called for n = 0, 1, ... in turn): a reference within the frame sees its
// target's entry at this moment, and a reference to an earlier frame with
// pixels of its own becomes Sampled. `layer` gives the frame table and the
// kinds of the earlier frames (null: nothing is drawn from them).
// `frame_index` is the frame's position in the frame table. Prints
// "TIME TRAVEL FAILED!" for a reference within the frame to an entry without
// pixels; throws std::out_of_range for a reference before the layer's
// first frame or to a list position the layer does not have.
SrawSource resolve_sraw_entry(std::vector<SrawEntry>& entries, uint64_t n, uint64_t frame_index,
                              const FrameEntries* layer);

// Resolves every entry in turn, as decoding a frame does, and tells each
// block of the grid (the first `grid` entries) where its pixels come from:
// on_block(n, source). Entries past the grid are resolved too (decoding
// throws for their references as well) but draw nothing. False at the
// first failed pixel record: the frame yields no frame at all.
template <typename OnBlock>
bool resolve_sraw_blocks(std::vector<SrawEntry>& entries, uint64_t grid, uint64_t frame_index,
                         const FrameEntries* layer, OnBlock&& on_block) {
    for (uint64_t n = 0; n < entries.size(); ++n) {
        const SrawSource source = resolve_sraw_entry(entries, n, frame_index, layer);
        if (source.kind == SrawSource::Fail) return false;
        if (n < grid) on_block(n, source);
    }
    return true;
}

}  // namespace kes

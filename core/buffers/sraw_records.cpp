#include "buffers/sraw_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "buffers/block_grid.hpp"
#include "buffers/frame_entries.hpp"
#include "container/bytes.hpp"
#include "container/checked_arithmetic.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

// Walks the records of a payload of `total` bytes (its header and
// variable section must fit), calling `each(record)` in order.
template <typename Each>
void walk_sraw_records(const uint8_t* data, uint64_t total, Each&& each) {
    uint64_t p = kSrawHeaderSize + read_be32(data + 12);
    while (total - p >= 4) {
        const uint32_t len = read_be32(data + p);
        SrawRecord record;
        if (len == 0) {
            if (total - p < kSrawReferenceSize) break;  // a reference cut short: ignored
            record.is_reference = true;
            record.frames_back = read_be32(data + p + 4);
            record.block_index = read_be32(data + p + 8);
            each(record);
            p += kSrawReferenceSize;
            continue;
        }
        const uint64_t left = total - p - 4;
        record.offset = p + 4;
        record.length = std::min<uint64_t>(len, left);
        each(record);
        if (len > left) break;
        p += 4 + uint64_t(len);
    }
}

bool sraw_header_fits(const uint8_t* data, uint64_t total) {
    return total >= kSrawHeaderSize && kSrawHeaderSize + uint64_t(read_be32(data + 12)) <= total;
}

}  // namespace

bool parse_sraw_records(const uint8_t* data, uint64_t total, SrawRecords& out) {
    out.records.clear();
    out.block_size = 0;
    if (total < kSrawHeaderSize) return false;
    out.block_size = read_be32(data + 8);
    if (!sraw_header_fits(data, total)) return false;
    walk_sraw_records(data, total, [&](const SrawRecord& record) { out.records.push_back(record); });
    return true;
}

uint64_t count_sraw_records(const uint8_t* data, uint64_t total) {
    uint64_t count = 0;
    if (sraw_header_fits(data, total)) walk_sraw_records(data, total, [&](const SrawRecord&) { ++count; });
    return count;
}

uint64_t sraw_record_output_limit(uint64_t block_size, const FrameSize& size) {
    uint64_t block = 0;
    if (!checked_mul(block_size, block_size, block) || !checked_mul(block, 4, block))
        return size.bytes();
    return std::min(block, size.bytes());
}

SrawEntry reference_entry(const SrawRecord& record) {
    SrawEntry entry;
    entry.kind = SrawEntry::Reference;
    entry.block_index = record.block_index;
    entry.frames_back = record.frames_back;
    return entry;
}

uint64_t sraw_record_capacity(const SrawRecord& record, uint64_t block_size, const FrameSize& size) {
    return std::min(sraw_record_output_limit(block_size, size), run_length_output_bound(record.length));
}

bool sraw_record_fills_block(uint64_t n, uint64_t kept, uint64_t block_size, const FrameSize& size) {
    const BlockRect r = place_block(n, block_size, size.width(), size.height());
    return r.cols != 0 && kept == r.cols * r.rows * 4;
}

namespace {

// The decoded pixels of entry n of this frame.
SrawSource record_source(uint64_t n) {
    SrawSource s;
    s.kind = SrawSource::Record;
    s.record = n;
    return s;
}

// A reference within the frame: the target entry as it stands right now.
// References within the frame are never resolved in place, so a reference
// to such a reference draws nothing.
SrawSource resolve_in_frame(const std::vector<SrawEntry>& entries, uint64_t target) {
    const SrawEntry& t = entries[target];
    SrawSource s;
    switch (t.kind) {
        case SrawEntry::InFrame:
        case SrawEntry::Packed:
            return record_source(target);
        case SrawEntry::Sampled:
            s.kind = SrawSource::Earlier;
            s.position = t.position;
            s.block = t.block_index;
            break;
        default:
            diag_print(DiagStream::Out, "TIME TRAVEL FAILED!\n");
            break;
    }
    return s;
}

// A reference to a frame `frames_back` frame-table positions earlier. A
// count reaching before the first frame is an out-of-range error.
SrawSource resolve_earlier(SrawEntry& entry, uint64_t frame_index, const FrameEntries* layer) {
    if (layer == nullptr) return {};
    const uint64_t back = entry.frames_back;
    if (back > frame_index || frame_index - back >= layer->frame_table.size())
        throw std::out_of_range(
            fmt::format("SRAW frame {} takes block {} from {} frames back, before the layer's first frame",
                        frame_index, entry.block_index, back));
    const uint64_t position = layer->frame_table[frame_index - back];
    if (position >= layer->entry_count())
        throw std::out_of_range(fmt::format("SRAW frame {} refers to frame entry {} of {}", frame_index, position,
                                            layer->entry_count()));
    // Only a frame with pixels of its own is sampled; repeats draw nothing.
    if (layer->pixel_buffer_at(position) == nullptr) return {};
    entry.kind = SrawEntry::Sampled;
    entry.position = position;
    SrawSource s;
    s.kind = SrawSource::Earlier;
    s.position = position;
    s.block = entry.block_index;
    return s;
}

}  // namespace

SrawSource resolve_sraw_entry(std::vector<SrawEntry>& entries, uint64_t n, uint64_t frame_index,
                              const FrameEntries* layer) {
    SrawEntry& entry = entries[n];
    SrawSource s;
    switch (entry.kind) {
        case SrawEntry::InFrame:
        case SrawEntry::Packed:
            return record_source(n);
        case SrawEntry::Failed:
            s.kind = SrawSource::Fail;
            return s;
        case SrawEntry::Sampled:
            return s;  // only ever made below, for an entry already resolved
        case SrawEntry::Reference:
            break;
    }
    if (entry.block_index >= entries.size()) return s;
    if (entry.frames_back == 0) return resolve_in_frame(entries, entry.block_index);
    return resolve_earlier(entry, frame_index, layer);
}

}  // namespace kes

/*
 * Keeps the scratch memory that a decoding context reuses between frames within the memory budget.
 * The tables and the arena grow in the same order: work out the room, count what the owner has not
 * counted yet, then reserve. A refused count therefore leaves the vectors as they were. Dropping
 * frees the vectors first and gives their count back after.
 */
#include "buffers/decode_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "buffers/block_grid.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/frame_entries.hpp"
#include "container/bytes.hpp"

namespace kes {

const FrameCache& DecodeContext::earlier_frame(uint64_t position) {
    if (earlier_ != nullptr) return earlier_->decoded_frame(position);
    return layer_->pixel_buffer_at(position)->cache;
}

bool DecodeContext::parse_sraw(const uint8_t* data, uint64_t total, const FrameSize& size) {
    const uint64_t count = count_sraw_records(data, total);
    const uint64_t block_size = total >= kSrawHeaderSize ? read_be32(data + 8) : 0;
    const uint64_t grid = grid_blocks(block_size, size.width(), size.height());
    // Capacities left from earlier frames count too, since reserve() never shrinks: with room for
    // 500 records, a payload of 20 still counts 500.
    const uint64_t record_room = std::max<uint64_t>(count, std::max(parsed.records.capacity(), entries.capacity()));
    const uint64_t held =
        saturating_add(saturating_mul(record_room, sizeof(SrawRecord) + sizeof(SrawEntry)),
                       saturating_mul(std::max<uint64_t>(grid, draws.capacity()), sizeof(SrawBlockDraw)));
    const uint64_t uncounted = held > tables_counted ? held - tables_counted : 0;
    if (uncounted > tables_memory_.bytes())
        tables_memory_.grow(uncounted - tables_memory_.bytes(),
                            fmt::format("the tables of an SRAW frame of {} block records", count));
    parsed.records.reserve(size_t(count));
    entries.reserve(size_t(count));
    draws.reserve(size_t(grid));
    return parse_sraw_records(data, total, parsed);
}

void DecodeContext::reserve_records(uint64_t bytes, const FrameSize& size) {
    if (bytes <= records.capacity()) return;
    // Grown as a vector grows, by doubling, so appending stays linear.
    const uint64_t room = std::max(bytes, saturating_mul(records.capacity(), 2));
    // For a frame of 1000 bytes, an arena of 800 asked for 900 grows to 1600, and 600 are counted
    // here.
    const uint64_t uncounted = room > size.bytes() ? room - size.bytes() : 0;
    if (uncounted > records_memory_.bytes())
        records_memory_.grow(uncounted - records_memory_.bytes(), "the decoded block records of an SRAW frame");
    records.reserve(size_t(room));
}

void DecodeContext::drop_tables() noexcept {
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<SrawRecord>().swap(parsed.records);
    std::vector<SrawEntry>().swap(entries);
    std::vector<SrawBlockDraw>().swap(draws);
    tables_memory_.release();
}

void DecodeContext::drop_counted() noexcept {
    if (tables_memory_.bytes() != 0) {
        std::vector<SrawRecord>().swap(parsed.records);
        std::vector<SrawEntry>().swap(entries);
        std::vector<SrawBlockDraw>().swap(draws);
        // This record is only good while `draws` still names what the blocks show, so both go
        // together.
        last_sraw = {};
        tables_memory_.release();
    }
    if (records_memory_.bytes() != 0) {
        Bytes().swap(records);
        records_memory_.release();
    }
}

}  // namespace kes

// The guards around decoding a layer: the memory budget, and the file
// changing on disk while its frames are read.
//
// Before anything is decoded the layer reserves, against the process-wide
// budget, one frame for every frame with pixels of its own that is not
// cached yet, plus the buffers each frame decoding at the same time keeps
// in flight. A reservation that would pass the limit stops there: nothing
// of the layer is decoded. Afterwards the reservation shrinks to the frames
// actually held.
//
// Each thread reads the data pieces of the frame it decodes, and only
// those, while it decodes it: the reservation holds, per thread, room for
// the largest frame's stored data. The file is checked to be what was
// opened before and after decoding.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "buffers/decode_context.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/loaded_pieces.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/bytes.hpp"
#include "container/file_source.hpp"
#include "layers/frame_pool.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// DBOD and SRAW buffers hold frames of their own; repeats show theirs.
const FrameCache* own_cache(const std::unique_ptr<BufferVariant>& entry) {
    const Buffer* buffer = pixel_buffer(entry);
    return buffer != nullptr ? &buffer->cache : nullptr;
}

bool pending(const std::unique_ptr<BufferVariant>& entry) {
    const FrameCache* cache = own_cache(entry);
    return cache != nullptr && !cache->has_value();
}

// The data pieces a frame buffer with pixels of its own decodes from.
const SpanList* pieces_of(const std::unique_ptr<BufferVariant>& entry) {
    const Buffer* buffer = pixel_buffer(entry);
    return buffer != nullptr ? std::get_if<SpanList>(&buffer->source) : nullptr;
}

// The block size an SRAW payload states (at byte 8 of its header), or 1,
// the size with the most blocks, when the header does not inflate from the
// first bytes of its first piece (copied when the file is not in memory).
constexpr uint64_t kSrawHeadStored = 1024;

uint64_t sraw_block_size(const SpanList& pieces, const FileView& file) {
    if (pieces.empty() || pieces.front().ptr == nullptr) return 1;
    ByteSpan first = pieces.front();
    uint8_t copy[kSrawHeadStored];
    if (file.source != nullptr) {
        first.len = std::min(first.len, kSrawHeadStored);
        file.source->copy(uint64_t(first.ptr - file.data), first.len, copy);
        first.ptr = copy;
    }
    const std::vector<uint8_t> head = peek_span_zlib(first, 12);
    if (head.size() < 12) return 1;
    const uint64_t block = read_be32(head.data() + 8);
    return block == 0 ? 1 : block;
}

// What a thread holds besides the frame while it decodes `entry`, and
// keeps for the next one (its buffers only grow): the inflater's memory
// for the payload, which the stored bytes bound far below the payload
// bound for small pieces (a DBOD payload inflated in windows is never held
// whole: dbod_inflate_bytes); for SRAW also the decoded records (up to a
// frame) and, in `tables`, one record, its entry and one drawing
// instruction per block of the grid (the decoding context counts any
// records beyond that itself).
uint64_t in_flight_bytes(const BufferVariant& entry, const SpanList& pieces, const FrameSize& size,
                         const FileView& file, uint64_t& tables, std::optional<uint64_t> payload = std::nullopt) {
    tables = 0;
    const uint64_t stored = stored_bytes(pieces);
    if (std::holds_alternative<Buffer_DBOD>(entry)) return dbod_inflate_bytes(stored, size);
    const uint64_t block = sraw_block_size(pieces, file);
    const uint64_t limit = std::min(payload.value_or(UINT64_MAX), sraw_payload_limit(UINT64_MAX, block, size));
    const uint64_t grid = sraw_record_allowance(block, size) / kSrawReferenceSize;
    const uint64_t bookkeeping = saturating_mul(grid, sizeof(SrawRecord) + sizeof(SrawEntry) + sizeof(SrawBlockDraw));
    tables = bookkeeping;
    return saturating_add(
        saturating_add(inflate_memory_bound(stored, limit, std::min(limit, kSrawHeaderSize + size.bytes() / 4)),
                       size.bytes()),
        bookkeeping);
}

}  // namespace

uint64_t Layer::decoding_bytes(uint64_t position, uint64_t& tables, std::optional<uint64_t> payload) const {
    tables = 0;
    if (position >= buffers.size() || pixel_buffer(buffers[position]) == nullptr) return 0;
    static const SpanList kNoPieces;
    const SpanList* pieces = pieces_of(buffers[position]);
    return in_flight_bytes(*buffers[position], pieces ? *pieces : kNoPieces, frame_size, file, tables, payload);
}

FileChangedError Layer::file_changed(const FileChangedError& changed, std::string_view doing) const {
    return FileChangedError(fmt::format("{} ({} {})", changed.what(), doing, where()));
}

void Layer::check_source_unchanged() const {
    try {
        check_unchanged(file);
    } catch (const FileChangedError& e) {
        throw file_changed(e, "decoding");
    }
}

unsigned Layer::begin_guarded_decode(unsigned threads) {
    check_source_unchanged();

    uint64_t count = 0;
    for (const std::unique_ptr<BufferVariant>& entry : buffers)
        if (pending(entry)) ++count;
    if (count == 0) return 1;

    uint64_t per_thread = 0;
    tables_counted_ = 0;
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        if (!pending(entry)) continue;
        static const SpanList kNoPieces;
        const SpanList* pieces = pieces_of(entry);
        uint64_t tables = 0;
        per_thread =
            std::max(per_thread, in_flight_bytes(*entry, pieces ? *pieces : kNoPieces, frame_size, file, tables));
        tables_counted_ = std::max(tables_counted_, tables);
    }
    // The largest stored data a thread reads at once: one frame's.
    largest_stored_ = 0;
    for (uint64_t position = 0; position < buffers.size(); ++position)
        if (pending(buffers[position])) largest_stored_ = std::max(largest_stored_, unread_bytes(*this, position));
    per_thread = saturating_add(per_thread, largest_stored_);

    // Every frame to decode, and each thread's buffers and stored data.
    // When the threads asked for do not fit, fewer do the work; only one
    // thread not fitting fails. What is reserved beyond the frames is given
    // back when decoding ends.
    const uint64_t frame_bytes = frame_size.bytes();
    const uint64_t fixed = saturating_mul(count, frame_bytes);
    uint64_t fit = std::max<uint64_t>(1, std::min<uint64_t>(threads, count));
    while (fit > 1 && !frame_memory.try_grow(saturating_add(fixed, saturating_mul(fit, per_thread)))) {
        const uint64_t available = memory_available();
        const uint64_t room = available > fixed ? (available - fixed) / std::max<uint64_t>(per_thread, 1) : 0;
        fit = std::max<uint64_t>(1, std::min(fit - 1, room));
    }
    if (fit == 1)
        frame_memory.grow(saturating_add(fixed, per_thread),
                          fmt::format("decoding {} ({} frames of {} bytes, and {} bytes of stored data and of "
                                      "decoding buffers)",
                                      where(), count, frame_bytes, per_thread));
    return unsigned(fit);
}

void Layer::end_guarded_decode() {
    // A change seen now wins over whatever else the decoding threw: bytes
    // read from a changed file explain any other failure.
    bool changed = false;
    std::string message;
    try {
        check_source_unchanged();
    } catch (const FileChangedError& e) {
        changed = true;
        message = e.what();
    }
    if (changed) clear_layer_contents();
    // What the decoded frames hold; never more than was reserved for them.
    uint64_t held = 0;
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        const FrameCache* cache = own_cache(entry);
        if (cache != nullptr && cache->has_value()) held = saturating_add(held, (*cache)->size());
    }
    if (held < frame_memory.bytes()) frame_memory.resize(held, where());
    if (changed) throw FileChangedError(message);
}

}  // namespace kes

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
// The data pieces of those frames are then read from the file (counted
// too), the file is checked to be what was opened, and after decoding the
// pieces' memory is given back.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "buffers/decode_limits.hpp"
#include "container/file_source.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// DBOD and SRAW buffers hold frames of their own; repeats show theirs.
const FrameCache* own_cache(const std::unique_ptr<BufferVariant>& entry) {
    if (!entry || entry->valueless_by_exception()) return nullptr;
    if (const auto* dbod = std::get_if<Buffer_DBOD>(entry.get())) return &dbod->cache;
    if (const auto* sraw = std::get_if<Buffer_SRAW>(entry.get())) return &sraw->cache;
    return nullptr;
}

bool pending(const std::unique_ptr<BufferVariant>& entry) {
    const FrameCache* cache = own_cache(entry);
    return cache != nullptr && !cache->has_value();
}

// The data pieces a frame buffer decodes from.
const SpanList* pieces_of(const BufferVariant& entry) {
    const SpanSource& source =
        std::visit([](const auto& buffer) -> const SpanSource& { return buffer.source; }, entry);
    return std::get_if<SpanList>(&source);
}

// Calls `each(offset, length)` for every data piece of the frames still to
// decode, as offsets into the file's view.
template <typename Each>
void for_each_pending_piece(const BufferList& buffers, const MapView& file, Each&& each) {
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        if (!pending(entry)) continue;
        const SpanList* pieces = pieces_of(*entry);
        if (pieces == nullptr) continue;
        for (const ByteSpan& piece : *pieces)
            if (piece.ptr != nullptr && piece.len > 0) each(uint64_t(piece.ptr - file.data), piece.len);
    }
}

// Buffers one frame's decoding keeps in flight besides the frame itself:
// the inflated payload (its bound, with the variable section an SRAW
// payload may add) and the decoded records, up to a frame.
uint64_t in_flight_bytes(const FrameSize& size) {
    return payload_inflate_limit(20, size) + kMaxVariableSection + size.bytes();
}

}  // namespace

std::string Layer::where() const {
    return fmt::format("layer \"{}\" (clip {}, layer {})", name, clip_index, layer_index);
}

// FileSource::check_unchanged, naming the layer being decoded in the message.
static void check_source_unchanged(const MapView& file, const std::string& where) {
    try {
        check_unchanged(file);
    } catch (const FileChangedError& e) {
        throw FileChangedError(fmt::format("{} (decoding {})", e.what(), where));
    }
}

void Layer::begin_guarded_decode(uint64_t frames_in_flight, MemoryReservation& source_memory) {
    check_source_unchanged(file, where());

    uint64_t count = 0;
    for (const std::unique_ptr<BufferVariant>& entry : buffers)
        if (pending(entry)) ++count;
    if (count == 0) return;
    const uint64_t frame_bytes = frame_size.bytes();
    const uint64_t in_flight =
        saturating_mul(std::max<uint64_t>(1, std::min(frames_in_flight, count)), in_flight_bytes(frame_size));
    const uint64_t need = saturating_add(saturating_mul(count, frame_bytes), in_flight);
    frame_memory.grow(need, fmt::format("decoding {} ({} frames of {} bytes, and {} bytes of decoding buffers)",
                                        where(), count, frame_bytes, in_flight));

    if (file.source == nullptr) return;
    uint64_t unread = 0;
    for_each_pending_piece(buffers, file, [&](uint64_t offset, uint64_t length) {
        unread = saturating_add(unread, file.source->unloaded_bytes(offset, length));
    });
    source_memory.grow(unread, fmt::format("reading the data of {} ({} bytes)", where(), unread));
    for_each_pending_piece(buffers, file,
                           [&](uint64_t offset, uint64_t length) { file.source->load(offset, length); });
    // The pieces are read; a change from here on does not reach them, but
    // one before may have given a mix of old and new bytes.
    check_source_unchanged(file, where());
}

void Layer::end_guarded_decode(MemoryReservation& source_memory) {
    if (file.source != nullptr && source_memory.bytes() != 0) {
        // Every piece read for this decoding, whether its frame decoded or not.
        for (const std::unique_ptr<BufferVariant>& entry : buffers) {
            if (own_cache(entry) == nullptr) continue;
            if (const SpanList* pieces = pieces_of(*entry))
                for (const ByteSpan& piece : *pieces)
                    if (piece.ptr != nullptr && piece.len > 0)
                        file.source->drop(uint64_t(piece.ptr - file.data), piece.len);
        }
        source_memory.release();
    }
    // A change seen now wins over whatever else the decoding threw: bytes
    // read from a changed file explain any other failure.
    bool changed = false;
    std::string message;
    try {
        check_source_unchanged(file, where());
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

// The guards around decoding a layer: the memory budget, and the mapped file
// changing on disk while its frames are read.
//
// Before anything is decoded the layer reserves, against the process-wide
// budget, one frame for every frame with pixels of its own that is not
// cached yet, plus the buffers each frame decoding at the same time keeps
// in flight: its inflated payload (twice a frame, the largest variable
// section of an SRAW payload, and slack) and its decoded records (up to a
// frame). An SRAW frame of small blocks may need more than that: its payload
// bound grows by 12 bytes of block records per block of the grid, and its
// assembly keeps one entry per record and one drawing step per block; this
// reservation does not count those. A reservation that would pass the limit
// stops there: nothing of the layer is decoded.
// Afterwards the reservation shrinks to the frames actually held.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "buffers/decode_limits.hpp"
#include "container/mapped_file.hpp"
#include "layers/frame_pool.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// DBOD and SRAW buffers hold frames of their own; repeats show theirs.
const FrameCache* own_cache(const std::unique_ptr<BufferVariant>& entry) {
    const Buffer* buffer = pixel_buffer(entry);
    return buffer != nullptr ? &buffer->cache : nullptr;
}

// A byte of the mapping the layer's frames decode from, or null when the
// layer has no data pieces.
const void* first_source_byte(const BufferList& buffers) {
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        const Buffer* buffer = pixel_buffer(entry);
        if (buffer == nullptr) continue;
        if (const auto* pieces = std::get_if<SpanList>(&buffer->source)) {
            for (const ByteSpan& piece : *pieces)
                if (piece.ptr != nullptr && piece.len > 0) return piece.ptr;
        }
    }
    return nullptr;
}

// Frame counts come from the file; their products and sums saturate.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

std::string Layer::where() const {
    return fmt::format("layer \"{}\" (clip {}, layer {})", name, clip_index, layer_index);
}

// check_mapping_unchanged, naming the layer being decoded in the message.
static void check_mapping_for(const void* source, const std::string& where) {
    try {
        check_mapping_unchanged(source);
    } catch (const FileChangedError& e) {
        throw FileChangedError(fmt::format("{} (decoding {})", e.what(), where));
    }
}

void Layer::check_source_unchanged() const { check_mapping_for(first_source_byte(buffers), where()); }

const void* Layer::begin_guarded_decode(uint64_t frames_in_flight) {
    const void* source = first_source_byte(buffers);
    check_mapping_for(source, where());

    uint64_t pending = 0;
    for (const std::unique_ptr<BufferVariant>& entry : buffers) {
        const FrameCache* cache = own_cache(entry);
        if (cache != nullptr && !cache->has_value()) ++pending;
    }
    if (pending == 0) return source;
    const uint64_t frame_bytes = frame_size.bytes();
    const uint64_t in_flight =
        saturating_mul(std::max<uint64_t>(1, std::min(frames_in_flight, pending)), decode_scratch_bytes(frame_size));
    const uint64_t need = saturating_add(saturating_mul(pending, frame_bytes), in_flight);
    reserve_frame_memory(frame_memory, need, fmt::format("decoding {} ({} frames of {} bytes, and {} bytes of decoding buffers)",
                                        where(), pending, frame_bytes, in_flight));
    return source;
}

void Layer::end_guarded_decode(const void* source) {
    // A change seen now wins over whatever else the decoding threw: bytes
    // read from a changed file explain any other failure.
    bool changed = false;
    std::string message;
    try {
        check_mapping_for(source, where());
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

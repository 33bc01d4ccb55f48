#include "buffers/buffer_sraw.hpp"
#include "container/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "buffers/block_grid.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/bytes.hpp"

namespace kes {

namespace {

// SRAW payload header: 8 bytes, block size at +8, length V of a variable
// section at +12, 4 bytes; the variable section follows at +20 and the
// block records after it.
constexpr uint64_t kHeaderSize = 20;

// Empties the interim list when a run ends, however it ends.
class InterimGuard {
public:
    explicit InterimGuard(Buffer_SRAW& buffer) : buffer_(buffer) {}
    ~InterimGuard() { buffer_.clear_interim_buffer(); }
    InterimGuard(const InterimGuard&) = delete;
    InterimGuard& operator=(const InterimGuard&) = delete;

private:
    Buffer_SRAW& buffer_;
};

// Copies a packed block into its place in the frame, row by row. A packed
// block shorter than the block draws only the whole rows it holds.
void draw_block(Bytes& frame, uint64_t width, const BlockRect& r, const Bytes& packed) {
    if (r.cols == 0 || r.rows == 0) return;
    const uint64_t row_bytes = r.cols * 4;
    const uint64_t rows = std::min<uint64_t>(r.rows, packed.size() / row_bytes);
    for (uint64_t i = 0; i < rows; ++i)
        std::memcpy(frame.data() + ((r.y0 + i) * width + r.x0) * 4, packed.data() + i * row_bytes, row_bytes);
}

// The block size and the variable-section length V from the payload header,
// read from the first inflated bytes of the pieces before the payload itself
// is inflated; both 0 when the pieces hold no whole header.
struct PeekedHeader {
    uint64_t block_size = 0;
    uint64_t variable_length = 0;
};

PeekedHeader peek_header(const SpanList& pieces) {
    constexpr uint64_t kNeed = 16;
    Bytes head;
    for (const ByteSpan& piece : pieces) {
        if (head.size() >= kNeed) break;
        const Bytes part = peek_span_zlib(piece, kNeed - head.size());
        head.insert(head.end(), part.begin(), part.end());
    }
    if (head.size() < kNeed) return {};
    return PeekedHeader{read_be32(head.data() + 8), read_be32(head.data() + 12)};
}

// Room for one 12-byte reference record per block of the grid. With small
// blocks the records outweigh the frame itself (a grid of 1-pixel blocks
// stores 12 bytes of references, or 9 bytes of pixel record, per 4-byte
// pixel), so the payload bound has to grow with the number of blocks.
uint64_t record_allowance(uint64_t block_size, uint64_t width, uint64_t height) {
    if (block_size == 0 || width == 0 || height == 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(blocks_across(width, block_size), blocks_across(height, block_size), &bytes) || __builtin_mul_overflow(bytes, uint64_t(12), &bytes))
        return kOverflowLimit;
    return bytes;
}

// Bytes a pixel record may decode to: one whole block, and never more than
// the frame. Blocks are drawn with the row length of the block they land
// in, so no drawing reads past that.
uint64_t record_output_limit(uint64_t block_size, uint64_t width, uint64_t height) {
    uint64_t block = 0;
    if (__builtin_mul_overflow(block_size, block_size, &block) || __builtin_mul_overflow(block, uint64_t(4), &block))
        block = UINT64_MAX;
    return std::min(block, frame_output_limit(width, height));
}

}  // namespace

Buffer_SRAW::Buffer_SRAW(const FileInfo& info, const SpanSource& src, const std::shared_ptr<LayerFrames>& owner,
                         const uint64_t& index)
    : layer(owner), frame_index(index) {
    width = info.width;
    height = info.height;
    channels = 4;
    kind = 3;
    source = src;
}

void Buffer_SRAW::clear_interim_buffer() { std::vector<SRAW_interim>().swap(interim_buffer); }

void Buffer_SRAW::unroll_source_to_cache() {
    const SpanList* pieces = std::get_if<SpanList>(&source);
    if (pieces == nullptr) {
        diag_print(DiagStream::Out, "Source incorrect\n");
        return;
    }
    clear_interim_buffer();
    InterimGuard guard(*this);

    // Damaged or hostile data must not make decoding allocate without
    // bound. The payload may inflate to at most 20 + V (up to 16 MiB) + 2 * frame
    // bytes + 12 bytes per block + 1 MiB in all (each piece gets what the earlier
    // ones left; a piece that would pass that fails like any piece that cannot be
    // inflated), and a pixel record keeps at most one block's bytes of what it
    // decodes to.
    const PeekedHeader head = peek_header(*pieces);
    const uint64_t limit =
        saturating_add(saturating_add(payload_inflate_limit(kHeaderSize, width, height),
                                      std::min(head.variable_length, kMaxVariableSection)),
                       record_allowance(head.block_size, width, height));
    Bytes payload = inflate_pieces(*pieces, limit);
    const uint8_t* data = payload.data();
    const uint64_t size = payload.size();

    if (size < kHeaderSize) {
        diag_print(DiagStream::Out, "SRAW payload too short: {} bytes\n", size);
        cache.reset();
        return;
    }
    block_size = read_be32(data + 8);
    uint64_t p = kHeaderSize + read_be32(data + 12);
    if (p > size) {
        diag_print(DiagStream::Out, "SRAW payload too short: {} bytes\n", size);
        cache.reset();
        return;
    }

    // Parse: one interim entry per record, every pixel record decoded now.
    const uint64_t record_limit = record_output_limit(block_size, width, height);
    while (size - p >= 4) {
        const uint32_t len = read_be32(data + p);
        if (len == 0) {
            if (size - p < 12) break;  // a reference cut short: ignored
            interim_buffer.emplace_back(
                SRAW_block_s(SRAW_block_t::REFERENCE, read_be32(data + p + 8), read_be32(data + p + 4)));
            p += 12;
            continue;
        }
        // A record running past the payload decodes the bytes that remain
        // and is the last one read.
        const uint64_t left = size - p - 4;
        const uint64_t take = std::min<uint64_t>(len, left);
        std::optional<Bytes> block = decode_rle_span(ByteSpan{data + p + 4, take}, 0, record_limit);
        if (block) {
            interim_buffer.emplace_back(std::move(*block));
        } else {
            interim_buffer.emplace_back(SRAW_block_s(SRAW_block_t::FAILED, 9999, 0));
            diag_print(DiagStream::Out, "FAILED\n");
        }
        if (len > left) break;
        p += 4 + uint64_t(len);
    }
    Bytes().swap(payload);  // the records are decoded; drop the payload

    // Assembly: one frame at full size, opaque white where nothing is drawn.
    const std::optional<uint64_t> frame_bytes = frame_byte_count(width, height);
    if (!frame_bytes) {
        diag_print(DiagStream::Out, "Frame size {} x {} too large\n", width, height);
        cache.reset();
        return;
    }
    Bytes frame(*frame_bytes, 255);

    for (uint64_t n = 0; n < interim_buffer.size(); ++n) {
        const BlockRect r = place_block(n, block_size, width, height);
        if (const Bytes* packed = std::get_if<Bytes>(&interim_buffer[n])) {
            draw_block(frame, width, r, *packed);
            continue;
        }
        const SRAW_block_s entry = std::get<SRAW_block_s>(interim_buffer[n]);
        if (entry.type == SRAW_block_t::FAILED) {
            diag_print(DiagStream::Out, "FAILED PARSE!\n");
            cache.reset();
            return;
        }
        if (entry.block_index >= interim_buffer.size()) continue;

        if (entry.frames_back == 0) {
            // A block of this frame, as its entry stands right now.
            if (const Bytes* packed = std::get_if<Bytes>(&interim_buffer[entry.block_index]))
                draw_block(frame, width, r, *packed);
            else
                diag_print(DiagStream::Out, "TIME TRAVEL FAILED!\n");
            continue;
        }

        // A block of an earlier frame of the layer. The unsigned difference
        // wraps for a count reaching before the first frame, and the
        // bounds-tested lookups then throw std::out_of_range.
        const std::shared_ptr<LayerFrames> owner = layer.lock();
        if (!owner) continue;
        const uint64_t k = frame_index - entry.frames_back;
        const std::unique_ptr<BufferVariant>& earlier = owner->buffers.at(owner->frame_table.at(k));
        if (!earlier) continue;
        // Only a frame with pixels of its own is sampled; repeats draw nothing.
        const Buffer* source_frame = std::get_if<Buffer_DBOD>(earlier.get());
        if (source_frame == nullptr) source_frame = std::get_if<Buffer_SRAW>(earlier.get());
        if (source_frame == nullptr) continue;
        Bytes sample = source_frame->sample_block(entry.block_index, block_size);
        draw_block(frame, width, r, sample);
        interim_buffer[n] = std::move(sample);
    }

    clear_interim_buffer();
    cache = std::move(frame);
}

Bytes Buffer_SRAW::get_framebuffer() { return decoded_copy(); }

void Buffer_SRAW::ensure_decoded() {
    if (!cache) unroll_source_to_cache();
}

}  // namespace kes

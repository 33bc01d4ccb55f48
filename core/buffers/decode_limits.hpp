// Size arithmetic of decoding, in one place: the byte offset of a pixel,
// and how many bytes decoding one stored frame may produce (sums and
// products that could wrap go through checked_arithmetic.hpp).
//
// A data piece of a few kilobytes can inflate a thousandfold, and the
// run-length code can multiply that again, so the decoders bound their
// output by what a frame of the project's size can need. The bounds are
// generous: data written for a frame of this size never reaches them. The
// frame itself is at most kMaxFrameBytes, so none of these sums can wrap.
#pragma once

#include <algorithm>
#include <cstdint>

#include "buffers/frame_size.hpp"
#include "container/checked_arithmetic.hpp"

namespace kes {

// Byte offset of pixel (x, y) in a frame `width` pixels wide. Callers pass
// coordinates inside a checked FrameSize, where it cannot wrap.
inline uint64_t pixel_offset(uint64_t x, uint64_t y, uint64_t width) { return (y * width + x) * 4; }

// The run-length code turns 5 stream bytes into at most 512 (a fill run of
// 128 pixels): the most a stream of `stream_bytes` can decode to. Stream
// lengths come from inflated payloads, far below where this could wrap.
inline uint64_t run_length_output_bound(uint64_t stream_bytes) { return (stream_bytes / 5 + 1) * 512; }

// Slack on top of the frame-sized part of a payload bound.
constexpr uint64_t kPayloadSlack = uint64_t(1) << 20;

// The variable section of an SRAW payload is skipped by the decoder; its
// stated length counts toward the payload bound only up to this much.
constexpr uint64_t kMaxVariableSection = uint64_t(16) << 20;

// Bound on an inflated payload: `header` bytes, twice the frame (no
// run-length stream of a whole frame comes near that), and the slack.
inline uint64_t payload_inflate_limit(uint64_t header, const FrameSize& size) {
    return header + 2 * size.bytes() + kPayloadSlack;
}

// Bytes a DBOD payload (an 8-byte header, then one run-length stream of
// the frame) may inflate to.
constexpr uint64_t kDbodHeaderSize = 8;
inline uint64_t dbod_payload_limit(const FrameSize& size) { return payload_inflate_limit(kDbodHeaderSize, size); }

// An SRAW payload: a 20-byte header, a variable section of
// `variable_length` bytes and the block records. With small blocks the
// records outweigh the frame itself (a grid of 1-pixel blocks stores 12
// bytes of reference, or 9 of pixel record, per 4-byte pixel), so the
// bound grows by one 12-byte reference per block of the grid.
constexpr uint64_t kSrawHeaderSize = 20;
constexpr uint64_t kSrawReferenceSize = 12;
inline uint64_t sraw_record_allowance(uint64_t block_size, const FrameSize& size) {
    if (block_size == 0 || size.width() == 0 || size.height() == 0) return 0;
    const uint64_t across = size.width() / block_size + (size.width() % block_size != 0 ? 1 : 0);
    const uint64_t down = size.height() / block_size + (size.height() % block_size != 0 ? 1 : 0);
    // At most one block per pixel, so this stays below 3 * kMaxFrameBytes.
    return across * down * kSrawReferenceSize;
}
inline uint64_t sraw_payload_limit(uint64_t variable_length, uint64_t block_size, const FrameSize& size) {
    return payload_inflate_limit(kSrawHeaderSize, size) + std::min(variable_length, kMaxVariableSection) +
           sraw_record_allowance(block_size, size);
}
// The largest bound any SRAW payload of this frame size can have (1-pixel
// blocks, the longest variable section counted).
inline uint64_t sraw_payload_limit_any(const FrameSize& size) { return sraw_payload_limit(UINT64_MAX, 1, size); }

// zlib inflates at most 1032 bytes from one stored byte (a deflate block of
// repeated matches); with the inflater's first allocation and the copy made
// while its buffer grows, this bounds what inflating `stored_bytes` into a
// payload bounded by `limit` holds at once.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateFirstBytes = uint64_t(64) << 10;
inline uint64_t inflate_memory_bound(uint64_t stored_bytes, uint64_t limit, uint64_t expected) {
    const uint64_t produced = std::min(limit, saturating_add(saturating_mul(stored_bytes, kMaxInflateRatio), 64));
    const uint64_t first = std::min(limit, std::max(expected, std::max(saturating_mul(stored_bytes, 4),
                                                                       kInflateFirstBytes)));
    // Growing doubles the buffer and copies the old one into the new.
    return saturating_mul(std::max(produced, first), 3);
}

// A DBOD payload is its header and a run-length stream of the frame; the
// stream a writer makes is at most one control byte per 128 pixels longer
// than the frame (all literal runs), so a payload that holds the frame
// exactly is about this long.
inline uint64_t dbod_payload_expected(const FrameSize& size) {
    return kDbodHeaderSize + size.bytes() + size.bytes() / 64;
}

// A DBOD frame can always be inflated a window at a time, each window's
// runs decoded straight into the frame, so that the payload is never held
// whole. Its inflated size is stated nowhere: only a bound of it is known
// before inflating (inflate_memory_bound, some three frames), far more than
// a drawing's few hundred kilobytes of runs. So what decoding it holds is
// counted as a window, and the payload is inflated whole (faster) only where
// the budget has room for the bound at that moment.
constexpr uint64_t kInflateWindow = uint64_t(256) << 10;
inline bool dbod_inflates_in_windows(uint64_t stored_bytes, const FrameSize&) { return stored_bytes > 0; }
// What inflating in windows holds: the window, and zlib's own state (its
// 32 KiB history and tables, some 40 KiB), counted generously.
constexpr uint64_t kWindowedInflateBytes = kInflateWindow + (uint64_t(64) << 10);
// What decoding a DBOD frame of `stored_bytes` holds besides the frame.
inline uint64_t dbod_inflate_bytes(uint64_t stored_bytes, const FrameSize& size) {
    if (dbod_inflates_in_windows(stored_bytes, size)) return kWindowedInflateBytes;
    return inflate_memory_bound(stored_bytes, dbod_payload_limit(size), dbod_payload_expected(size));
}

}  // namespace kes

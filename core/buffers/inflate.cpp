// Inflating the data pieces of image chunks.
//
// Every data piece holds one or more zlib streams back to back. libdeflate
// inflates a whole stream in one call into a buffer of known size, a good
// deal faster than zlib's streaming inflater; it is used whenever it can
// finish a piece. Anything it rejects (damaged data, output over the limit)
// is inflated again by zlib from the piece's start, so every diagnostic and
// every partial result on damaged data is zlib's. A payload that need not
// be held whole is inflated by zlib a window at a time, quietly: anything
// out of the ordinary sends it back to the whole-buffer way.
#include <libdeflate.h>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/checked_arithmetic.hpp"
#include "container/diagnostics.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace kes {

namespace {

constexpr size_t kMinGrowth = size_t(64) << 10;

// Makes sure at least kMinGrowth bytes are free past `used`, never growing
// past `limit`; the bytes past `used` are scratch space for the inflater.
// The new size follows the compression ratio seen so far (`in_done` bytes of
// input gave `out_done` bytes of output, `in_left` bytes of input remain),
// and always grows by at least a quarter, so the number of resizes stays
// logarithmic.
void make_room(std::vector<uint8_t>& out, size_t used, uint64_t in_done, uint64_t out_done, uint64_t in_left,
               uint64_t limit) {
    if (out.size() - used >= kMinGrowth || out.size() >= limit) return;
    uint64_t want = used + kMinGrowth;
    if (in_done > 0) {
        const double ratio = double(out_done) / double(in_done);
        const double guess = double(used) + double(in_left) * ratio * 1.125;
        if (guess < 1e18) want = std::max<uint64_t>(want, uint64_t(guess) + kMinGrowth);
    }
    want = std::max<uint64_t>(want, out.size() + out.size() / 4);
    out.resize(size_t(std::min(want, limit)));
}

// zlib counts its input in 32 bits: when it has used up what it was given,
// hands it the next slice of what is left (`in`, `in_left`).
void feed_input(z_stream& zs, const uint8_t*& in, uint64_t& in_left) {
    if (zs.avail_in != 0 || in_left == 0) return;
    const uint32_t slice = uint32_t(std::min<uint64_t>(in_left, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = slice;
    in += slice;
    in_left -= slice;
}

void report_inflate_error(int code) {
    diag_print(DiagStream::Err, "Decompression error: {}\n", code);
}

void report_over_limit(uint64_t limit) {
    diag_print(DiagStream::Err, "Decompression error: output exceeds {} bytes\n", limit);
}

// Inflates the zlib streams of `span` and appends the output to `out`,
// adding at most `limit` bytes. Returns false on failure.
//
// Normal mode: any failure, and output that would pass the limit, prints its
// message and leaves `out` as it was. Once the output buffer is full at the
// limit, the inflater is run into a one-byte probe: a stream that ends there
// fits exactly, a stream that still produces a byte is over the limit.
//
// Peek mode: stops quietly at the limit or at the first failure and keeps
// the bytes produced until then.
bool inflate_into(const ByteSpan& span, std::vector<uint8_t>& out, uint64_t limit, bool peek) {
    const size_t base = out.size();
    if (span.len == 0 || span.ptr == nullptr || (peek && limit == 0)) return true;
    // From here on `limit` counts from the start of `out`.
    limit = saturating_add(base, limit);

    // A first guess at the inflated size; the buffer grows as needed and is
    // cut to the bytes produced at the end.
    const uint64_t guess = std::max<uint64_t>(kMinGrowth, std::min<uint64_t>(span.len, uint64_t(1) << 26) * 4);
    out.resize(size_t(std::min(base + guess, limit)));
    size_t used = base;
    uint64_t offset = 0;
    auto fail = [&](z_stream* zs) {
        if (zs != nullptr) inflateEnd(zs);
        out.resize(peek ? used : base);
        return peek;
    };

    while (offset < span.len) {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        if (inflateInit(&zs) != Z_OK) {
            if (!peek) {
                diag_print(DiagStream::Err, "Failed to initialize inflate\n");
            }
            return fail(nullptr);
        }
        // The stream's input runs to the end of the span; zlib counts input
        // in 32 bits, so very long spans are handed over in slices.
        const uint8_t* in = span.ptr + offset;
        uint64_t in_left = span.len - offset;
        uint64_t consumed = 0;
        uint64_t produced = 0;
        int ret = Z_OK;
        for (;;) {
            feed_input(zs, in, in_left);
            make_room(out, used, consumed, produced, span.len - offset - consumed, limit);
            const size_t room = std::min<size_t>(out.size() - used, UINT_MAX);
            const bool probing = room == 0;  // full at the limit
            if (probing && peek) return fail(&zs);
            uint8_t probe = 0;
            zs.next_out = probing ? &probe : out.data() + used;
            zs.avail_out = probing ? 1u : uInt(room);
            const uLong in_before = zs.total_in;
            ret = inflate(&zs, Z_NO_FLUSH);
            const size_t got = (probing ? 1u : room) - zs.avail_out;
            consumed += zs.total_in - in_before;
            if (probing && got > 0) {
                report_over_limit(limit - base);
                return fail(&zs);
            }
            used += got;
            produced += got;
            if (ret == Z_STREAM_END) break;
            if (ret != Z_OK) {
                if (!peek) report_inflate_error(ret);
                return fail(&zs);
            }
        }
        inflateEnd(&zs);
        if (consumed == 0) break;  // cannot happen for a finished stream; never loop
        offset += consumed;
    }
    out.resize(used);
    return true;
}

std::vector<uint8_t> inflate_span(const ByteSpan& span, uint64_t limit, bool peek) {
    std::vector<uint8_t> out;
    inflate_into(span, out, limit, peek);
    return out;
}

}  // namespace

std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span, uint64_t max_bytes) {
    return inflate_span(span, max_bytes, false);
}

std::vector<uint8_t> peek_span_zlib(const ByteSpan& span, uint64_t max_bytes) {
    return inflate_span(span, max_bytes, true);
}

PayloadInflater::PayloadInflater() : decompressor_(libdeflate_alloc_decompressor()) {
    if (decompressor_ == nullptr) throw std::bad_alloc();
}

PayloadInflater::~PayloadInflater() { libdeflate_free_decompressor(decompressor_); }

void PayloadInflater::grow(uint64_t want, uint64_t keep) {
    if (want <= capacity_) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[size_t(want)]);  // not zero-filled
    if (keep != 0) std::memcpy(bigger.get(), data_.get(), size_t(keep));
    data_ = std::move(bigger);
    capacity_ = want;
}

bool PayloadInflater::inflate_piece_zlib(const ByteSpan& piece, uint64_t& used, uint64_t max_bytes) {
    std::vector<uint8_t> out;
    if (!inflate_into(piece, out, max_bytes - used, false)) return false;
    grow(std::max<uint64_t>(used + out.size(), capacity_ + capacity_ / 2), used);
    if (!out.empty()) std::memcpy(data_.get() + used, out.data(), out.size());
    used += out.size();
    return true;
}

namespace {

#ifdef KESPY_FUZZ_SKIP_CHECKSUM
// Fuzzing builds take any Adler-32 trailer as correct, so that mutated
// deflate data reaches the decoders behind the inflater. The two header
// bytes are checked as zlib checks them.
enum libdeflate_result inflate_one_stream(libdeflate_decompressor* d, const uint8_t* in, size_t in_len,
                                          uint8_t* out, size_t out_len, size_t* in_used, size_t* out_used) {
    if (in_len < 6) return LIBDEFLATE_BAD_DATA;
    const unsigned cmf = in[0], flg = in[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
        return LIBDEFLATE_BAD_DATA;
    size_t deflate_used = 0;
    const enum libdeflate_result r =
        libdeflate_deflate_decompress_ex(d, in + 2, in_len - 6, out, out_len, &deflate_used, out_used);
    if (r != LIBDEFLATE_SUCCESS) return r;
    *in_used = 2 + deflate_used + 4;
    return r;
}
#else
enum libdeflate_result inflate_one_stream(libdeflate_decompressor* d, const uint8_t* in, size_t in_len,
                                          uint8_t* out, size_t out_len, size_t* in_used, size_t* out_used) {
    return libdeflate_zlib_decompress_ex(d, in, in_len, out, out_len, in_used, out_used);
}
#endif

}  // namespace

ByteSpan PayloadInflater::inflate(const SpanList& pieces, uint64_t max_bytes, uint64_t expected) {
    // The payload is bounded by `max_bytes`; the buffer starts at the
    // caller's guess (or what the pieces suggest) and grows when a stream
    // runs out of room, up to that bound.
    if (capacity_ == 0) {
        uint64_t in_total = 0;
        for (const ByteSpan& piece : pieces) in_total = std::min<uint64_t>(in_total + piece.len, uint64_t(1) << 40);
        const uint64_t first = std::max<uint64_t>(expected, std::max<uint64_t>(in_total * 4, kMinGrowth));
        grow(std::min(first, max_bytes), 0);
    }
    uint64_t used = 0;
    for (const ByteSpan& piece : pieces) {
        if (piece.len == 0 || piece.ptr == nullptr) continue;
        const uint64_t piece_start = used;
        uint64_t offset = 0;
        bool done = false;
        while (!done) {
            size_t in_used = 0;
            size_t out_used = 0;
            const uint64_t room = std::min<uint64_t>(capacity_, max_bytes) - used;
            const enum libdeflate_result r =
                inflate_one_stream(decompressor_, piece.ptr + offset, size_t(piece.len - offset),
                                   data_.get() + used, size_t(room), &in_used, &out_used);
            if (r == LIBDEFLATE_SUCCESS && in_used > 0) {
                used += out_used;
                offset += in_used;
                done = offset >= piece.len;
                continue;
            }
            if (r == LIBDEFLATE_INSUFFICIENT_SPACE && capacity_ < max_bytes) {
                // Out of room below the limit: grow and try this stream again.
                grow(std::min<uint64_t>(max_bytes, std::max<uint64_t>(capacity_ * 2, capacity_ + kMinGrowth)),
                     used);
                continue;
            }
            // Rejected: zlib inflates the whole piece again and says why.
            used = piece_start;
            if (!inflate_piece_zlib(piece, used, max_bytes)) used = piece_start;
            done = true;
        }
    }
    return ByteSpan{data_.get(), used};
}

namespace {

#ifdef KESPY_FUZZ_SKIP_CHECKSUM
// As inflate_one_stream does in fuzzing builds: the two header bytes are
// checked as zlib checks them, the raw deflate data inflated, and the four
// trailer bytes taken as they are.
constexpr uint64_t kStreamHead = 2, kStreamTrailer = 4;
int start_stream(z_stream& zs, const uint8_t* in, uint64_t in_len) {
    if (in_len < kStreamHead + kStreamTrailer) return Z_DATA_ERROR;
    const unsigned cmf = in[0], flg = in[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
        return Z_DATA_ERROR;
    return inflateInit2(&zs, -MAX_WBITS);
}
#else
constexpr uint64_t kStreamHead = 0, kStreamTrailer = 0;
int start_stream(z_stream& zs, const uint8_t*, uint64_t) { return inflateInit(&zs); }
#endif

}  // namespace

bool PayloadInflater::inflate_in_windows(const SpanList& pieces, uint64_t max_bytes, const WindowTaker& take) {
    data_.reset();
    capacity_ = 0;
    if (!window_) window_.reset(new uint8_t[size_t(kInflateWindow)]);  // not zero-filled
    uint8_t* const window = window_.get();
    uint64_t kept = 0;      // bytes at the window's front that `take` left
    uint64_t produced = 0;  // the payload's bytes so far
    for (const ByteSpan& piece : pieces) {
        if (piece.len == 0 || piece.ptr == nullptr) continue;
        uint64_t offset = 0;
        while (offset < piece.len) {
            z_stream zs;
            std::memset(&zs, 0, sizeof zs);
            if (piece.len - offset < kStreamHead ||
                start_stream(zs, piece.ptr + offset, piece.len - offset) != Z_OK)
                return false;
            const uint8_t* in = piece.ptr + offset + kStreamHead;
            uint64_t in_left = piece.len - offset - kStreamHead;
            uint64_t consumed = kStreamHead;
            int ret = Z_OK;
            while (ret == Z_OK) {
                feed_input(zs, in, in_left);
                zs.next_out = window + kept;
                zs.avail_out = uInt(kInflateWindow - kept);
                const uLong in_before = zs.total_in;
                ret = ::inflate(&zs, Z_NO_FLUSH);
                consumed += zs.total_in - in_before;
                const uint64_t got = kInflateWindow - kept - zs.avail_out;
                produced += got;
                kept += got;
                if ((ret != Z_OK && ret != Z_STREAM_END) || produced > max_bytes) break;
                const uint64_t used = take(window, kept, false);
                std::memmove(window, window + used, size_t(kept - used));
                kept -= used;
                if (kept > kInflateWindow / 2) {
                    ret = Z_BUF_ERROR;
                    break;
                }
            }
            inflateEnd(&zs);
            if (ret != Z_STREAM_END || produced > max_bytes) return false;
            consumed += kStreamTrailer;
            if (consumed > piece.len - offset) return false;
            offset += consumed;
        }
    }
    take(window, kept, true);
    return true;
}

void PayloadInflater::release() noexcept {
    data_.reset();
    capacity_ = 0;
    window_.reset();
}

}  // namespace kes

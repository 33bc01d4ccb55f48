#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kes {

namespace {

constexpr size_t kMinGrowth = size_t(64) << 10;
constexpr uint64_t kNoLimit = UINT64_MAX;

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
    limit = (limit > UINT64_MAX - base) ? UINT64_MAX : base + limit;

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
            if (zs.avail_in == 0 && in_left > 0) {
                const uint32_t slice = uint32_t(std::min<uint64_t>(in_left, UINT_MAX));
                zs.next_in = const_cast<Bytef*>(in);
                zs.avail_in = slice;
                in += slice;
                in_left -= slice;
            }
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

std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span) { return inflate_span(span, kNoLimit, false); }

std::vector<uint8_t> decompress_span_zlib(const ByteSpan& span, uint64_t max_bytes) {
    return inflate_span(span, max_bytes, false);
}

std::vector<uint8_t> peek_span_zlib(const ByteSpan& span, uint64_t max_bytes) {
    return inflate_span(span, max_bytes, true);
}

namespace {

// A stored pixel B G R A as R G B A: bytes 0 and 2 change places. Works on
// the pixel as loaded from memory, in the machine's byte order.
inline uint32_t swap_red_blue(uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (v & 0x00FF00FFu) | ((v >> 16) & 0x0000FF00u) | ((v & 0x0000FF00u) << 16);
#else
    return (v & 0xFF00FF00u) | ((v >> 16) & 0x000000FFu) | ((v & 0x000000FFu) << 16);
#endif
}

void report_rle_error(uint64_t offset) { diag_print(DiagStream::Err, "Error reading stream at offset: {}\n", offset); }

// Walks the runs from `start` and sums the decoded length. Returns false
// with the failing offset when a run does not fit in the span.
bool measure_rle(const uint8_t* p, uint64_t len, uint64_t start, uint64_t& total, uint64_t& fail_at) {
    total = 0;
    uint64_t i = start;
    while (i < len) {
        if (i == len - 1) break;  // a lone last byte is ignored
        const uint8_t c = p[i];
        if (c < 0x80) {
            const uint64_t n = uint64_t(c) + 1;
            const uint64_t fit = (len - i - 1) / 4;  // whole pixels after c
            if (fit < n) {
                fail_at = i + 5 + 4 * fit;
                return false;
            }
            total += 4 * n;
            i += 1 + 4 * n;
        } else {
            if (len - i < 5) {
                fail_at = i + 5;
                return false;
            }
            total += 4 * (257 - uint64_t(c));
            i += 5;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_rle_span(const ByteSpan& span, uint64_t start) {
    return decode_rle_span(span, start, kNoLimit);
}

std::optional<std::vector<uint8_t>> decode_rle_span(const ByteSpan& span, uint64_t start, uint64_t max_out) {
    const uint8_t* p = span.ptr;
    const uint64_t len = span.ptr ? span.len : 0;
    if (start >= len) return std::vector<uint8_t>{};

    // The whole stream is checked first, also past the bytes that are kept.
    uint64_t total = 0;
    uint64_t fail_at = 0;
    if (!measure_rle(p, len, start, total, fail_at)) {
        report_rle_error(fail_at);
        return std::nullopt;
    }

    std::vector<uint8_t> out(size_t(std::min(total, max_out)));
    uint8_t* o = out.data();
    uint8_t* const end = o + out.size();
    uint64_t i = start;
    while (i + 1 < len && o != end) {
        const uint8_t c = p[i];
        const uint8_t* s = p + i + 1;
        const uint64_t n = c < 0x80 ? uint64_t(c) + 1 : 257 - uint64_t(c);
        // Whole pixels that still fit; a limit inside a pixel keeps the
        // pixel's first bytes.
        const uint64_t whole = std::min<uint64_t>(n, uint64_t(end - o) / 4);
        uint32_t v = 0;
        if (c < 0x80) {
            for (uint64_t k = 0; k < whole; ++k, s += 4, o += 4) {
                std::memcpy(&v, s, 4);
                v = swap_red_blue(v);
                std::memcpy(o, &v, 4);
            }
            i += 1 + 4 * n;
        } else {
            std::memcpy(&v, s, 4);
            v = swap_red_blue(v);
            for (uint64_t k = 0; k < whole; ++k, o += 4) std::memcpy(o, &v, 4);
            i += 5;
        }
        if (whole < n && o != end) {
            std::memcpy(&v, s, 4);
            v = swap_red_blue(v);
            std::memcpy(o, &v, size_t(end - o));
            o = end;
        }
    }
    return out;
}

std::vector<uint8_t> inflate_pieces(const SpanList& pieces, uint64_t max_bytes) {
    // Each piece inflates straight onto the end of the payload; a piece that
    // fails leaves the payload as it was.
    std::vector<uint8_t> payload;
    for (const ByteSpan& piece : pieces) inflate_into(piece, payload, max_bytes - payload.size(), false);
    return payload;
}

}  // namespace kes

// The run-length code of 4-byte pixels, decoded in one pass.
//
// Runs are at most 128 pixels: a literal run (control byte c < 0x80) stores
// c + 1 pixels B G R A, a fill run (c >= 0x80) stores one pixel shown
// 257 - c times. Every pixel is written out as R G B A. Literal runs are
// swizzled 16 or 32 bytes at a time with a byte shuffle where the processor
// has one (SSSE3, AVX2; chosen once at run time, the build itself stays
// baseline x86-64), fills are written with wide stores.
#include <cstring>

#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESPY_X86 1
#endif

namespace kes {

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

inline void swizzle_pixels_portable(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    for (uint64_t k = 0; k < pixels; ++k) {
        uint32_t v;
        std::memcpy(&v, in + 4 * k, 4);
        v = swap_red_blue(v);
        std::memcpy(out + 4 * k, &v, 4);
    }
}

inline void fill_pixels(uint8_t* out, uint32_t v, uint64_t pixels) {
    // Eight bytes at a time; the compiler widens this further.
    const uint64_t pair = uint64_t(v) | (uint64_t(v) << 32);
    uint64_t k = 0;
    for (; k + 2 <= pixels; k += 2) std::memcpy(out + 4 * k, &pair, 8);
    if (k < pixels) std::memcpy(out + 4 * k, &v, 4);
}

#ifdef KESPY_X86
__attribute__((target("ssse3"))) void swizzle_pixels_ssse3(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint64_t k = 0;
    for (; k + 4 <= pixels; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_shuffle_epi8(v, order));
    }
    swizzle_pixels_portable(out + 4 * k, in + 4 * k, pixels - k);
}

__attribute__((target("avx2"))) void swizzle_pixels_avx2(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint64_t k = 0;
    for (; k + 8 <= pixels; k += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * k), _mm256_shuffle_epi8(v, order));
    }
    swizzle_pixels_ssse3(out + 4 * k, in + 4 * k, pixels - k);
}

// Runs far from both ends of the stream and of the output: every run fits
// whole, with 32 bytes to spare on either side, so each run is copied in
// whole 16- or 32-byte steps that may read and write a little past its end
// (what is written there is overwritten by the runs that follow, or lies
// past the decoded length). No run here can be cut short, so there is
// nothing to check. Returns with `i` and `o` at the first run left for the
// careful loop.
constexpr uint64_t kLongestRun = 128 * 4;
constexpr uint64_t kSpare = 32;

__attribute__((target("ssse3"))) void decode_far_runs_ssse3(const uint8_t* p, uint64_t len, uint64_t& i_,
                                                           uint8_t* out, uint64_t capacity, uint64_t& o_) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint64_t i = i_, o = o_;
    while (len - i >= 1 + kLongestRun + kSpare && capacity - o >= kLongestRun + kSpare) {
        const uint8_t c = p[i];
        uint8_t* d = out + o;
        if (c < 0x80) {
            const uint64_t bytes = (uint64_t(c) + 1) * 4;
            const uint8_t* s = p + i + 1;
            uint64_t k = 0;
            do {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_shuffle_epi8(v, order));
                k += 16;
            } while (k < bytes);
            o += bytes;
            i += 1 + bytes;
        } else {
            const uint64_t bytes = (257 - uint64_t(c)) * 4;
            uint32_t v;
            std::memcpy(&v, p + i + 1, 4);
            const __m128i fill = _mm_set1_epi32(int(swap_red_blue(v)));
            uint64_t k = 0;
            do {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), fill);
                k += 16;
            } while (k < bytes);
            o += bytes;
            i += 5;
        }
    }
    i_ = i;
    o_ = o;
}

__attribute__((target("avx2"))) void decode_far_runs_avx2(const uint8_t* p, uint64_t len, uint64_t& i_,
                                                         uint8_t* out, uint64_t capacity, uint64_t& o_) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint64_t i = i_, o = o_;
    while (len - i >= 1 + kLongestRun + kSpare && capacity - o >= kLongestRun + kSpare) {
        const uint8_t c = p[i];
        uint8_t* d = out + o;
        if (c < 0x80) {
            const uint64_t bytes = (uint64_t(c) + 1) * 4;
            const uint8_t* s = p + i + 1;
            uint64_t k = 0;
            do {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_shuffle_epi8(v, order));
                k += 32;
            } while (k < bytes);
            o += bytes;
            i += 1 + bytes;
        } else {
            const uint64_t bytes = (257 - uint64_t(c)) * 4;
            uint32_t v;
            std::memcpy(&v, p + i + 1, 4);
            const __m256i fill = _mm256_set1_epi32(int(swap_red_blue(v)));
            uint64_t k = 0;
            do {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), fill);
                k += 32;
            } while (k < bytes);
            o += bytes;
            i += 5;
        }
    }
    i_ = i;
    o_ = o;
}
#endif

using FarRunsFn = void (*)(const uint8_t*, uint64_t, uint64_t&, uint8_t*, uint64_t, uint64_t&);

// Without a byte shuffle every run goes through the careful loop.
void decode_far_runs_none(const uint8_t*, uint64_t, uint64_t&, uint8_t*, uint64_t, uint64_t&) {}

FarRunsFn pick_far_runs() {
#ifdef KESPY_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return decode_far_runs_avx2;
    if (__builtin_cpu_supports("ssse3")) return decode_far_runs_ssse3;
#endif
    return decode_far_runs_none;
}

const FarRunsFn decode_far_runs = pick_far_runs();

using SwizzleFn = void (*)(uint8_t*, const uint8_t*, uint64_t);

SwizzleFn pick_swizzle() {
#ifdef KESPY_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return swizzle_pixels_avx2;
    if (__builtin_cpu_supports("ssse3")) return swizzle_pixels_ssse3;
#endif
    return swizzle_pixels_portable;
}

const SwizzleFn swizzle_pixels = pick_swizzle();

void report_rle_error(uint64_t offset) { diag_print(DiagStream::Err, "Error reading stream at offset: {}\n", offset); }

// Writes the first `n` bytes of `pixels` pixels (as R G B A) to `out`; used
// only where the output ends inside a run.
void write_partial(uint8_t* out, const uint8_t* in, bool literal, uint64_t n) {
    uint8_t px[4];
    for (uint64_t k = 0; k < n; k += 4) {
        const uint8_t* s = literal ? in + k : in;
        uint32_t v;
        std::memcpy(&v, s, 4);
        v = swap_red_blue(v);
        std::memcpy(px, &v, 4);
        std::memcpy(out + k, px, size_t(std::min<uint64_t>(4, n - k)));
    }
}

}  // namespace

bool decode_rle_into(const uint8_t* p, uint64_t len, uint64_t start, uint8_t* out, uint64_t capacity,
                     uint64_t& written) {
    written = 0;
    if (p == nullptr) len = 0;
    uint64_t i = start;
    uint64_t o = 0;  // bytes written, at most capacity
    if (start < len) decode_far_runs(p, len, i, out, capacity, o);
    // While i < len - 1: a lone last byte is ignored. Painted frames have
    // many short runs, so the per-run work is kept small: the shuffle is
    // called only for runs long enough to pay for the call.
    while (i < len && len - i > 1) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            const uint64_t n = uint64_t(c) + 1;
            const uint64_t bytes = 4 * n;
            if (len - i - 1 < bytes) {
                report_rle_error(i + 5 + 4 * ((len - i - 1) / 4));
                return false;
            }
            const uint8_t* s = p + i + 1;
            if (capacity - o >= bytes) {
                if (n >= 8) swizzle_pixels(out + o, s, n);
                else swizzle_pixels_portable(out + o, s, n);
                o += bytes;
            } else if (o < capacity) {
                write_partial(out + o, s, true, capacity - o);
                o = capacity;
            }
            i += 1 + bytes;
        } else {
            if (len - i < 5) {
                report_rle_error(i + 5);
                return false;
            }
            const uint64_t n = 257 - uint64_t(c);
            if (capacity - o >= 4 * n) {
                uint32_t v;
                std::memcpy(&v, p + i + 1, 4);
                fill_pixels(out + o, swap_red_blue(v), n);
                o += 4 * n;
            } else if (o < capacity) {
                write_partial(out + o, p + i + 1, false, capacity - o);
                o = capacity;
            }
            i += 5;
        }
    }
    written = o;
    return true;
}

bool measure_rle(const uint8_t* p, uint64_t len, uint64_t& decoded) {
    decoded = 0;
    if (p == nullptr) len = 0;
    uint64_t i = 0;
    while (i < len && len - i > 1) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            const uint64_t bytes = 4 * (uint64_t(c) + 1);
            if (len - i - 1 < bytes) return false;
            decoded += bytes;
            i += 1 + bytes;
        } else {
            if (len - i < 5) return false;
            decoded += 4 * (257 - uint64_t(c));
            i += 5;
        }
    }
    return true;
}

std::optional<Bytes> decode_rle_span(const ByteSpan& span, uint64_t start, uint64_t max_out) {
    const uint64_t len = span.ptr ? span.len : 0;
    if (start >= len) return Bytes{};
    // No stream decodes to more than 512 bytes per 5 stream bytes (a fill
    // run of 128 pixels), so that bounds the array before the one pass.
    const uint64_t most = ((len - start) / 5 + 1) * 512;
    Bytes out(size_t(std::min(most, max_out)));
    uint64_t written = 0;
    if (!decode_rle_into(span.ptr, len, start, out.data(), out.size(), written)) return std::nullopt;
    out.resize(size_t(written));
    return out;
}

}  // namespace kes

// The run-length code of 4-byte pixels, decoded in one pass.
//
// Runs are at most 128 pixels: a literal run (control byte c < 0x80) stores
// c + 1 pixels B G R A, a fill run (c >= 0x80) stores one pixel shown
// 257 - c times. Every pixel is written out as R G B A. Literal runs are
// swizzled 16 or 32 bytes at a time with a byte shuffle where the processor
// has one (SSSE3, AVX2; chosen once at run time, the build itself stays
// baseline x86-64), fills are written with wide stores.
#include <cstring>
#include <utility>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"

#if defined(__x86_64__) || defined(__i386__)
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
// Whole vectors of pixels, written with the compiler's vector extensions so
// that one piece of code serves every width: the instructions come from the
// target of the function it is inlined into (pshufb under SSSE3, vpshufb on
// 32 bytes under AVX2). Loads and stores are unaligned.
#define KESPY_INLINE inline __attribute__((always_inline))

// Byte i of a swizzled vector comes from byte swizzled_from(i): bytes 0 and
// 2 of every pixel change places.
constexpr int swizzled_from(size_t i) { return int((i & 1) != 0 ? i : i ^ 2); }

template <size_t N>
struct VectorTypes;
template <>
struct VectorTypes<16> {
    typedef uint8_t Bytes __attribute__((vector_size(16)));
    typedef uint32_t Pixels __attribute__((vector_size(16)));
};
template <>
struct VectorTypes<32> {
    typedef uint8_t Bytes __attribute__((vector_size(32)));
    typedef uint32_t Pixels __attribute__((vector_size(32)));
};

template <size_t N>
struct Vector {
    static constexpr uint64_t kBytes = N;
    static constexpr uint64_t kPixels = N / 4;
    using Bytes = typename VectorTypes<N>::Bytes;
    using Pixels = typename VectorTypes<N>::Pixels;

    // N bytes of stored pixels at `in` as R G B A at `out`.
    static KESPY_INLINE void swizzle(uint8_t* out, const uint8_t* in) {
        swizzle(out, in, std::make_index_sequence<N>{});
    }
    // The pixel `v` (already R G B A) N / 4 times at `out`.
    static KESPY_INLINE void fill(uint8_t* out, uint32_t v) {
        const Pixels splat = Pixels{} + v;
        std::memcpy(out, &splat, N);
    }

private:
    template <size_t... I>
    static KESPY_INLINE void swizzle(uint8_t* out, const uint8_t* in, std::index_sequence<I...>) {
        Bytes v;
        std::memcpy(&v, in, N);
        v = __builtin_shufflevector(v, v, swizzled_from(I)...);
        std::memcpy(out, &v, N);
    }
};

// Literal pixels a vector at a time; what is left over goes to the next
// narrower vector, then pixel by pixel.
template <class V>
KESPY_INLINE void swizzle_pixels_wide(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    uint64_t k = 0;
    for (; k + V::kPixels <= pixels; k += V::kPixels) V::swizzle(out + 4 * k, in + 4 * k);
    if constexpr (V::kBytes > 16) swizzle_pixels_wide<Vector<16>>(out + 4 * k, in + 4 * k, pixels - k);
    else swizzle_pixels_portable(out + 4 * k, in + 4 * k, pixels - k);
}

// Runs far from both ends of the stream and of the output: every run fits
// whole, with 32 bytes to spare on either side, so each run is copied in
// whole vectors that may read and write a little past its end (what is
// written there is overwritten by the runs that follow, or lies past the
// decoded length). No run here can be cut short, so there is nothing to
// check. Returns with `i` and `o` at the first run left for the careful
// loop.
constexpr uint64_t kLongestRun = 128 * 4;
constexpr uint64_t kSpare = 32;

template <class V>
KESPY_INLINE void decode_far_runs_wide(const uint8_t* p, uint64_t len, uint64_t& i_, uint8_t* out,
                                       uint64_t capacity, uint64_t& o_) {
    static_assert(V::kBytes <= kSpare, "a vector step may pass the run's end by at most the spare bytes");
    uint64_t i = i_, o = o_;
    while (len - i >= 1 + kLongestRun + kSpare && capacity - o >= kLongestRun + kSpare) {
        const uint8_t c = p[i];
        uint8_t* d = out + o;
        if (c < 0x80) {
            const uint64_t bytes = (uint64_t(c) + 1) * 4;
            const uint8_t* s = p + i + 1;
            uint64_t k = 0;
            do {
                V::swizzle(d + k, s + k);
                k += V::kBytes;
            } while (k < bytes);
            o += bytes;
            i += 1 + bytes;
        } else {
            const uint64_t bytes = (257 - uint64_t(c)) * 4;
            uint32_t v;
            std::memcpy(&v, p + i + 1, 4);
            v = swap_red_blue(v);
            uint64_t k = 0;
            do {
                V::fill(d + k, v);
                k += V::kBytes;
            } while (k < bytes);
            o += bytes;
            i += 5;
        }
    }
    i_ = i;
    o_ = o;
}

// The entry points, each compiled for its instruction set.
__attribute__((target("ssse3"))) void swizzle_pixels_ssse3(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    swizzle_pixels_wide<Vector<16>>(out, in, pixels);
}
__attribute__((target("avx2"))) void swizzle_pixels_avx2(uint8_t* out, const uint8_t* in, uint64_t pixels) {
    swizzle_pixels_wide<Vector<32>>(out, in, pixels);
}
__attribute__((target("ssse3"))) void decode_far_runs_ssse3(const uint8_t* p, uint64_t len, uint64_t& i,
                                                           uint8_t* out, uint64_t capacity, uint64_t& o) {
    decode_far_runs_wide<Vector<16>>(p, len, i, out, capacity, o);
}
__attribute__((target("avx2"))) void decode_far_runs_avx2(const uint8_t* p, uint64_t len, uint64_t& i,
                                                         uint8_t* out, uint64_t capacity, uint64_t& o) {
    decode_far_runs_wide<Vector<32>>(p, len, i, out, capacity, o);
}
#endif

using FarRunsFn = void (*)(const uint8_t*, uint64_t, uint64_t&, uint8_t*, uint64_t, uint64_t&);
using SwizzleFn = void (*)(uint8_t*, const uint8_t*, uint64_t);

// Without a byte shuffle every run goes through the careful loop.
void decode_far_runs_none(const uint8_t*, uint64_t, uint64_t&, uint8_t*, uint64_t, uint64_t&) {}

// The widest vector code the processor runs, chosen once.
struct RunDecoders {
    FarRunsFn far_runs;
    SwizzleFn swizzle;
};

RunDecoders pick_run_decoders() {
#ifdef KESPY_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {decode_far_runs_avx2, swizzle_pixels_avx2};
    if (__builtin_cpu_supports("ssse3")) return {decode_far_runs_ssse3, swizzle_pixels_ssse3};
#endif
    return {decode_far_runs_none, swizzle_pixels_portable};
}

const RunDecoders run_decoders = pick_run_decoders();

void report_rle_error(uint64_t offset) { diag_print(DiagStream::Err, "Error reading stream at offset: {}\n", offset); }

// Writes the first `n` bytes of a run (as R G B A) to `out`: the pixels at
// `in` for a literal run, the one pixel at `in` over and over for a fill.
// Used only where the output ends inside a run.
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
                     uint64_t& written, uint64_t stream_offset) {
    written = 0;
    if (p == nullptr) len = 0;
    uint64_t i = start;
    uint64_t o = 0;  // bytes written, at most capacity
    if (start < len) run_decoders.far_runs(p, len, i, out, capacity, o);
    // While i < len - 1: a lone last byte is ignored. Painted frames have
    // many short runs, so the per-run work is kept small: the shuffle is
    // called only for runs long enough to pay for the call.
    while (i < len && len - i > 1) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            const uint64_t n = uint64_t(c) + 1;
            const uint64_t bytes = 4 * n;
            if (len - i - 1 < bytes) {
                report_rle_error(stream_offset + i + 5 + 4 * ((len - i - 1) / 4));
                return false;
            }
            const uint8_t* s = p + i + 1;
            if (capacity - o >= bytes) {
                if (n >= 8) run_decoders.swizzle(out + o, s, n);
                else swizzle_pixels_portable(out + o, s, n);
                o += bytes;
            } else if (o < capacity) {
                write_partial(out + o, s, true, capacity - o);
                o = capacity;
            }
            i += 1 + bytes;
        } else {
            if (len - i < 5) {
                report_rle_error(stream_offset + i + 5);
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

uint64_t whole_runs_end(const uint8_t* p, uint64_t len, uint64_t start) {
    uint64_t i = start;
    while (i < len) {
        const uint8_t c = p[i];
        const uint64_t run = c < 0x80 ? 1 + 4 * (uint64_t(c) + 1) : 5;
        if (len - i < run) break;
        i += run;
    }
    return i;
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
    const uint64_t most = run_length_output_bound(len - start);
    Bytes out(size_t(std::min(most, max_out)));
    uint64_t written = 0;
    if (!decode_rle_into(span.ptr, len, start, out.data(), out.size(), written)) return std::nullopt;
    out.resize(size_t(written));
    return out;
}

}  // namespace kes

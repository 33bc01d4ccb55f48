// PNG encoding of decoded frames: stb_image_write lays out the file (rows,
// filter bytes, chunks), libdeflate does the deflating.
//
// Why this pairing: stb's built-in settings deflate at level 8 with its own
// simple compressor and try all five row filters on every row, which made
// encoding about 90 % of an export's time. Frames are mostly drawings (ink
// and flat fills on a transparent canvas) and paintings. Measured on both
// kinds at 1920x1080 (bench/bench_export): unfiltered rows deflated by
// libdeflate at level 2 come out no larger than a plain zlib level-6 PNG of
// the same frames (1.04x on drawings, 0.99x on paintings), where stb's
// per-row filter guess gives 1.2-1.3x on drawings at any level, and take a
// fraction of the time. The pixels are the same in every case: PNG is
// lossless.
#include "export/png_writer.hpp"

#include <libdeflate.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "container/diagnostics.hpp"

namespace kes {

namespace {

constexpr int kDeflateLevel = 2;
// Row filter 0 ("None"): every row stored as it is.
constexpr int kRowFilter = 0;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: it holds the match finder's tables, which are
// costly to set up and may not be shared between threads.
libdeflate_compressor* thread_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(kDeflateLevel));
    return compressor.get();
}

// The compressor stb calls: a zlib stream of `data` in memory from malloc,
// or null when it cannot be made. stb's own level argument is not used.
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int /*stb_level*/) {
    libdeflate_compressor* c = thread_compressor();
    if (c == nullptr || data_len < 0) return nullptr;
    const size_t bound = libdeflate_zlib_compress_bound(c, size_t(data_len));
    auto* out = static_cast<unsigned char*>(std::malloc(bound));
    if (out == nullptr) return nullptr;
    const size_t n = libdeflate_zlib_compress(c, data, size_t(data_len), out, bound);
    if (n == 0 || n > size_t(INT_MAX)) {
        std::free(out);
        return nullptr;
    }
    *out_len = int(n);
    return out;
}

unsigned int crc32(unsigned char* data, int len) { return libdeflate_crc32(0, data, size_t(len)); }

}  // namespace

}  // namespace kes

// The encoder's implementation lives in this file only, private to it. Its
// own code is not held to our warning set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS kes::zlib_compress
#define STBIW_CRC32 kes::crc32
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace kes {

namespace {

constexpr uint64_t kChannels = 4;
// The encoder keeps the filtered image and its deflated form in int-sized
// buffers; deflate output may exceed its input, so leave it room to grow.
constexpr uint64_t kMaxFilteredBytes = static_cast<uint64_t>(INT_MAX) / 2;

// stb reads the row filter from a variable of its own; it is set once,
// before any thread can encode, and never changed.
const bool kFilterChosen = (stbi_write_force_png_filter = kRowFilter, true);

struct FreeWithStb {
    void operator()(unsigned char* p) const { STBIW_FREE(p); }
};

bool write_file(const std::filesystem::path& path, const unsigned char* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

}  // namespace

bool png_size_supported(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return false;
    if (width > static_cast<uint64_t>(INT_MAX) || height > static_cast<uint64_t>(INT_MAX)) return false;
    const uint64_t row = width * kChannels + 1;  // filter byte + pixels; no overflow for width <= INT_MAX
    return row <= kMaxFilteredBytes / height;
}

bool write_png_rgba(const std::filesystem::path& path, const std::string& shown, const Bytes& frame,
                    uint64_t width, uint64_t height) {
    (void)kFilterChosen;
    if (!png_size_supported(width, height)) {
        diag_print(DiagStream::Err, "Cannot write {}: a {}x{} image is beyond what the PNG encoder supports\n", shown,
                   width, height);
        return false;
    }
    const uint64_t image_bytes = width * height * kChannels;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int stride = static_cast<int>(width * kChannels);

    // A frame of the right size is encoded where it is; a long one is read
    // only up to the image's end; a short one is copied and padded.
    const uint8_t* pixels = frame.data();
    Bytes padded;
    if (frame.size() > image_bytes) {
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; extra bytes left out\n", shown,
                   frame.size(), image_bytes);
    } else if (frame.size() < image_bytes) {
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; filled up with transparent pixels\n",
                   shown, frame.size(), image_bytes);
        padded.assign(image_bytes, 0);
        if (!frame.empty()) std::memcpy(padded.data(), frame.data(), frame.size());
        pixels = padded.data();
    }
    int length = 0;
    const std::unique_ptr<unsigned char, FreeWithStb> png(
        stbi_write_png_to_mem(pixels, stride, w, h, static_cast<int>(kChannels), &length));
    if (!png || length < 0 || !write_file(path, png.get(), size_t(length))) {
        diag_print(DiagStream::Err, "Could not write PNG file {}\n", shown);
        return false;
    }
    return true;
}

}  // namespace kes

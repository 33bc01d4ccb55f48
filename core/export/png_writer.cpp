// PNG encoding of decoded frames: stb_image_write lays out the file (rows,
// filter bytes, chunks); our compressor hook picks the row filter and has
// libdeflate do the deflating.
//
// Why: stb's built-in settings deflate at level 8 with its own simple
// compressor and try all five row filters on every row, which made encoding
// about 90 % of an export's time. Frames are mostly of two kinds, measured
// at 1920x1080 (bench/bench_export, against a plain zlib level-6 PNG with
// unfiltered rows):
//  - drawings (ink and flat fills on a transparent canvas) deflate best
//    unfiltered: 1.04x the bytes at libdeflate level 2, where any filter,
//    stb's per-row guess included, gives 1.2-1.4x;
//  - paintings (soft colour and grain) deflate best with the Sub filter:
//    0.77x at level 1, in under half the time level 2 takes unfiltered.
// So each frame is tried both ways on a sample of its rows, and the whole
// frame is written the way that came out smaller. libdeflate rather than
// zlib at the same settings: on drawings as fast but 23 % smaller (zlib's
// level 2 gives 1.35x the level-6 bytes), on paintings 2.3x as fast and 4 %
// smaller. The pixels are the same
// either way: PNG is lossless.
#include "export/png_writer.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "buffers/thread_kept.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

constexpr uint64_t kChannels = 4;
// Deflate levels per row filter (see above).
constexpr int kUnfilteredLevel = 2;
constexpr int kSubLevel = 1;
// The sample a frame's filter is chosen on: bands of consecutive rows
// spread over the frame.
constexpr uint64_t kSampleBands = 8;
constexpr uint64_t kRowsPerBand = 4;

constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;

// Compressors per thread (thread_kept.hpp): they hold the match finder's
// tables, which are costly to set up and may not be shared between threads.
struct ThreadCompressors {
    libdeflate_compressor* fast = nullptr;
    libdeflate_compressor* unfiltered = nullptr;

    ThreadCompressors() = default;
    ~ThreadCompressors() {
        if (fast != nullptr) libdeflate_free_compressor(fast);
        if (unfiltered != nullptr) libdeflate_free_compressor(unfiltered);
    }
    ThreadCompressors(const ThreadCompressors&) = delete;
    ThreadCompressors& operator=(const ThreadCompressors&) = delete;
};

// Null when the memory for it cannot be had.
libdeflate_compressor* thread_compressor(int level) {
    ThreadCompressors* t = thread_kept<ThreadCompressors>();
    if (t == nullptr) return nullptr;
    libdeflate_compressor*& c = level == kSubLevel ? t->fast : t->unfiltered;
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    return c;
}

// The length of one filtered row (filter byte + pixels) of the image this
// thread is encoding; stb hands its compressor the rows without saying.
thread_local uint64_t t_row_bytes = 0;

// Replaces one unfiltered row (filter byte 0, then the pixels) by its Sub
// form: each byte minus the byte one pixel to its left. From the right, so
// every left neighbour is still the original.
void sub_filter_row(uint8_t* row, uint64_t row_bytes) {
    row[0] = kFilterSub;
    uint8_t* px = row + 1;
    for (uint64_t i = row_bytes - 1; i-- > kChannels;) px[i] = uint8_t(px[i] - px[i - kChannels]);
}

size_t deflated_size(libdeflate_compressor* c, const std::vector<uint8_t>& data, std::vector<uint8_t>& scratch) {
    scratch.resize(libdeflate_deflate_compress_bound(c, data.size()));
    return libdeflate_deflate_compress(c, data.data(), data.size(), scratch.data(), scratch.size());
}

// Whether the Sub filter deflates the sample rows of `rows` (unfiltered,
// `count` rows of `row_bytes`) smaller than no filter.
bool sub_filter_wins(const uint8_t* rows, uint64_t row_bytes, uint64_t count) {
    std::vector<uint8_t> plain;
    const uint64_t bands = count < kSampleBands * kRowsPerBand ? 1 : kSampleBands;
    const uint64_t per_band = bands == 1 ? count : kRowsPerBand;
    for (uint64_t b = 0; b < bands; ++b) {
        const uint64_t first = bands == 1 ? 0 : (count - per_band) * b / (bands - 1);
        plain.insert(plain.end(), rows + first * row_bytes, rows + (first + per_band) * row_bytes);
    }
    std::vector<uint8_t> sub = plain;
    for (uint64_t r = 0; r < sub.size() / row_bytes; ++r) sub_filter_row(&sub[r * row_bytes], row_bytes);
    libdeflate_compressor* c = thread_compressor(kSubLevel);
    if (c == nullptr) return false;
    std::vector<uint8_t> scratch;
    const size_t plain_size = deflated_size(c, plain, scratch);
    const size_t sub_size = deflated_size(c, sub, scratch);
    return sub_size != 0 && (plain_size == 0 || sub_size < plain_size);
}

// The compressor stb calls with the unfiltered rows (filter byte 0 on each):
// a zlib stream in memory from malloc, or null when it cannot be made. stb's
// own level argument is not used.
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int /*stb_level*/) {
    if (data_len < 0) return nullptr;
    const uint64_t size = uint64_t(data_len);
    const uint64_t row_bytes = t_row_bytes;
    int level = kUnfilteredLevel;
    if (row_bytes > kChannels && size % row_bytes == 0 && size > 0 &&
        sub_filter_wins(data, row_bytes, size / row_bytes)) {
        for (uint64_t r = 0; r < size / row_bytes; ++r) sub_filter_row(data + r * row_bytes, row_bytes);
        level = kSubLevel;
    }
    libdeflate_compressor* c = thread_compressor(level);
    if (c == nullptr) return nullptr;
    const size_t bound = libdeflate_zlib_compress_bound(c, size);
    auto* out = static_cast<unsigned char*>(std::malloc(bound));
    if (out == nullptr) return nullptr;
    const size_t n = libdeflate_zlib_compress(c, data, size, out, bound);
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

// The encoder keeps the filtered image and its deflated form in int-sized
// buffers; deflate output may exceed its input, so leave it room to grow.
constexpr uint64_t kMaxFilteredBytes = static_cast<uint64_t>(INT_MAX) / 2;

// stb reads the row filter from a variable of its own; it is set once to
// "no filter", before any thread can encode, and never changed: the
// compressor hook filters the rows itself.
const bool kFilterChosen = (stbi_write_force_png_filter = kFilterNone, true);

struct FreeWithStb {
    void operator()(unsigned char* p) const { STBIW_FREE(p); }
};

// Writes all of `data` to the open descriptor `fd`.
bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Creates a new file for writing beside `path`, under a name of its own
// (hidden, and unique among the processes writing into that directory);
// returns its descriptor, or -1.
int create_temporary(const std::filesystem::path& path, std::filesystem::path& temporary) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path.parent_path() / fmt::format(".kesp-{}-{}.tmp", ::getpid(), counter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The file appears under `path` only once it is complete: it is written
// under a temporary name in the same directory and then renamed, so a
// process stopped halfway (Ctrl-C, a full disk) leaves no cut PNG file
// under a frame's name. A failed write removes its temporary.
bool write_file(const std::filesystem::path& path, const unsigned char* data, size_t size) {
    std::filesystem::path temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) return false;
    const bool written = write_all(fd, data, size);
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

bool png_size_supported(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return false;
    if (width > static_cast<uint64_t>(INT_MAX) || height > static_cast<uint64_t>(INT_MAX)) return false;
    const uint64_t row = width * kChannels + 1;  // filter byte + pixels; no overflow for width <= INT_MAX
    return row <= kMaxFilteredBytes / height;
}

PngImage encode_png_rgba(const Bytes& frame, uint64_t width, uint64_t height) {
    (void)kFilterChosen;
    PngImage image;
    image.width = width;
    image.height = height;
    image.frame_bytes = frame.size();
    if (!png_size_supported(width, height)) return image;
    image.supported = true;
    const uint64_t image_bytes = width * height * kChannels;
    image.image_bytes = image_bytes;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int stride = static_cast<int>(width * kChannels);

    // A frame of the right size is encoded where it is; a long one is read
    // only up to the image's end; a short one is copied and padded.
    const uint8_t* pixels = frame.data();
    Bytes padded;
    if (frame.size() < image_bytes) {
        padded.assign(image_bytes, 0);
        if (!frame.empty()) std::memcpy(padded.data(), frame.data(), frame.size());
        pixels = padded.data();
    }
    int length = 0;
    t_row_bytes = width * kChannels + 1;
    const std::unique_ptr<unsigned char, FreeWithStb> png(
        stbi_write_png_to_mem(pixels, stride, w, h, static_cast<int>(kChannels), &length));
    t_row_bytes = 0;
    if (png && length >= 0) image.png.assign(png.get(), png.get() + length);
    image.encoded = png && length >= 0;
    return image;
}

std::optional<uint64_t> write_png_image(const std::filesystem::path& path, const std::string& shown,
                                        const PngImage& image) {
    if (!image.supported) {
        diag_print(DiagStream::Err, "Cannot write {}: a {}x{} image is beyond what the PNG encoder supports\n", shown,
                   image.width, image.height);
        return std::nullopt;
    }
    if (image.frame_bytes > image.image_bytes) {
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; extra bytes left out\n", shown,
                   image.frame_bytes, image.image_bytes);
    } else if (image.frame_bytes < image.image_bytes) {
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; filled up with transparent pixels\n",
                   shown, image.frame_bytes, image.image_bytes);
    }
    if (!image.encoded || !write_file(path, image.png.data(), image.png.size())) {
        diag_print(DiagStream::Err, "Could not write PNG file {}\n", shown);
        return std::nullopt;
    }
    return uint64_t(image.png.size());
}

std::optional<uint64_t> write_png_rgba(const std::filesystem::path& path, const std::string& shown,
                                       const Bytes& frame, uint64_t width, uint64_t height) {
    return write_png_image(path, shown, encode_png_rgba(frame, width, height));
}

}  // namespace kes

// PNG encoding of decoded frames: the file is laid out here (signature,
// IHDR, one IDAT, IEND); each frame's rows are filtered one way for the
// whole frame and deflated in one piece.
//
// Frames are mostly of two kinds, measured at 1920x1080 (bench/bench_export,
// against a plain zlib level-6 PNG with unfiltered rows):
//  - drawings (ink and flat fills on a transparent canvas) deflate best
//    unfiltered, where any filter, a per-row guess included, gives 1.2-1.4x
//    the bytes. The image-row compressor (image_deflate.hpp) takes their
//    runs without hashing them: 2.3-6 ms a frame, against 12-14 ms for
//    libdeflate at level 2, and 7-14 % fewer bytes;
//  - paintings (soft colour and grain) deflate best with the Sub filter:
//    0.68x. The image-row compressor matches whole pixels there, which
//    takes about the time of libdeflate's fastest level (itself 2.3x as
//    fast as zlib's) and makes 8 % fewer bytes.
// So each frame is tried both ways on a sample of its rows, and the whole
// frame is written the way that came out smaller. The pixels are the same
// either way: PNG is lossless. Rows that the image-row compressor cannot
// shrink (noise) go to libdeflate, which falls back to stored blocks.
//
// The image-row compressor makes the filtered rows as it reads them, from
// the frame; only libdeflate needs them whole. The rows and the compressed
// stream are built in arrays from the frame pool, which keeps them from
// frame to frame: fresh ones would be faulted in page by page for every
// frame. The stream's array becomes the image's, and goes back to the pool
// with it.
#include "export/png_writer.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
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
#include "export/image_deflate.hpp"
#include "layers/frame_pool.hpp"

namespace kes {

namespace {

constexpr uint64_t kChannels = 4;
// libdeflate's levels per row filter, for rows the image-row compressor
// cannot shrink.
constexpr int kUnfilteredLevel = 2;
constexpr int kSubLevel = 1;
// The sample a frame's filter is chosen on: bands of consecutive rows
// spread over the frame (16 rows; 32 cost 3 % more of an export's time and
// chose the same on the bench frames: a sample too small to tell only errs
// where the two ways come out about the same).
constexpr uint64_t kSampleBands = 8;
constexpr uint64_t kRowsPerBand = 2;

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

// The rows of `frame` (rows of `stride` bytes) as PNG stores them, made a
// piece at a time as they are read: each row's filter byte, then its
// pixels, unfiltered or Sub-filtered (each byte minus the byte one pixel to
// its left). Past the frame's end the rows hold transparent pixels.
class FrameRows final : public RowSource {
public:
    FrameRows(const Bytes& frame, uint64_t stride, bool sub) : frame_(frame), stride_(stride), sub_(sub) {}

    // The next read starts at row `y`.
    void seek_row(uint64_t y) { next_ = y * (stride_ + 1); }

    void read(uint8_t* out, size_t n) override {
        const uint64_t row_bytes = stride_ + 1;
        while (n > 0) {
            const uint64_t y = next_ / row_bytes, x = next_ % row_bytes;
            if (x == 0) {
                *out++ = sub_ ? kFilterSub : kFilterNone;
                ++next_;
                --n;
                continue;
            }
            // Bytes [first, first + take) of row y's pixels.
            const uint64_t first = x - 1;
            const uint64_t take = std::min<uint64_t>(n, stride_ - first);
            const uint64_t row_at = y * stride_;
            if (row_at + first + take <= frame_.size()) {
                const uint8_t* row = frame_.data() + row_at;
                if (!sub_) {
                    std::memcpy(out, row + first, size_t(take));
                } else {
                    // The row's first pixel has nothing to its left.
                    uint64_t i = first;
                    for (; i < first + take && i < kChannels; ++i) out[i - first] = row[i];
                    for (; i < first + take; ++i) out[i - first] = uint8_t(row[i] - row[i - kChannels]);
                }
            } else {
                auto byte = [&](uint64_t i) -> uint8_t {
                    return row_at + i < frame_.size() ? frame_[size_t(row_at + i)] : 0;
                };
                for (uint64_t k = 0; k < take; ++k) {
                    const uint64_t i = first + k;
                    out[k] = sub_ && i >= kChannels ? uint8_t(byte(i) - byte(i - kChannels)) : byte(i);
                }
            }
            out += take;
            next_ += take;
            n -= size_t(take);
        }
    }

private:
    const Bytes& frame_;
    uint64_t stride_;
    bool sub_;
    uint64_t next_ = 0;  // the next byte of the rows to hand out
};

// How the image-row compressor looks for matches in rows filtered one way.
RowMatches matches_for(bool sub) { return sub ? RowMatches::Pixels : RowMatches::Runs; }

// Deflated size of `data` (rows of `row_bytes`, filtered one way); 0 when
// it does not compress.
size_t deflated_size(const std::vector<uint8_t>& data, uint64_t row_bytes, bool sub, std::vector<uint8_t>& scratch) {
    scratch.resize(data.size() + data.size() / 8 + 64);
    return deflate_image_rows(data.data(), data.size(), size_t(row_bytes), scratch.data(), scratch.size(),
                              matches_for(sub));
}

// Whether the Sub filter deflates a sample of the rows of `frame` (`count`
// rows of `stride` bytes) smaller than no filter, each compressed as the
// whole frame would be.
bool sub_filter_wins(const Bytes& frame, uint64_t stride, uint64_t count) {
    const uint64_t row_bytes = stride + 1;
    const uint64_t bands = count < kSampleBands * kRowsPerBand ? 1 : kSampleBands;
    const uint64_t per_band = bands == 1 ? count : kRowsPerBand;
    const uint64_t band_bytes = per_band * row_bytes;
    std::vector<uint8_t> plain(size_t(bands * band_bytes)), sub(plain.size());
    FrameRows plain_rows(frame, stride, false), sub_rows(frame, stride, true);
    for (uint64_t b = 0; b < bands; ++b) {
        const uint64_t first = bands == 1 ? 0 : (count - per_band) * b / (bands - 1);
        plain_rows.seek_row(first);
        sub_rows.seek_row(first);
        plain_rows.read(&plain[size_t(b * band_bytes)], size_t(band_bytes));
        sub_rows.read(&sub[size_t(b * band_bytes)], size_t(band_bytes));
    }
    std::vector<uint8_t> scratch;
    const size_t plain_size = deflated_size(plain, row_bytes, false, scratch);
    const size_t sub_size = deflated_size(sub, row_bytes, true, scratch);
    return sub_size != 0 && (plain_size == 0 || sub_size < plain_size);
}

// The bound on the filtered image (png_size_supported).
constexpr uint64_t kMaxFilteredBytes = static_cast<uint64_t>(INT_MAX) / 2;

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

// Signature and IHDR, then the IDAT chunk's length and type; after the
// stream, its CRC and IEND.
constexpr size_t kHead = 8 + (12 + 13) + 8;
constexpr size_t kTail = 4 + 12;

// What encoding a width x height image holds at once, besides the frame.
struct EncodingSizes {
    uint64_t sample = 0;  // the sample rows, their Sub form and their deflated form
    uint64_t rows = 0;    // the filtered rows
    uint64_t file = 0;    // the file, with room for a stream that does not compress
    uint64_t total() const { return sample + rows + file; }
};

EncodingSizes encoding_sizes(uint64_t width, uint64_t height) {
    EncodingSizes s;
    const uint64_t row_bytes = width * kChannels + 1;
    s.rows = row_bytes * height;
    s.sample = 3 * std::min(height, kSampleBands * kRowsPerBand) * row_bytes;
    // libdeflate's bound (a stored block's header every few kilobytes) when
    // a compressor can be had, else one more byte per 8 of the rows.
    libdeflate_compressor* c = thread_compressor(kSubLevel);
    const uint64_t bound = c != nullptr ? libdeflate_zlib_compress_bound(c, size_t(s.rows)) : s.rows + s.rows / 8 + 64;
    s.file = kHead + bound + kTail;
    return s;
}

}  // namespace

PngImage::~PngImage() { FramePool::instance().give(std::move(png)); }

uint64_t png_encoding_bytes(uint64_t width, uint64_t height) {
    return png_size_supported(width, height) ? encoding_sizes(width, height).total() : 0;
}

bool png_size_supported(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return false;
    if (width > static_cast<uint64_t>(INT_MAX) || height > static_cast<uint64_t>(INT_MAX)) return false;
    const uint64_t row = width * kChannels + 1;  // filter byte + pixels; no overflow for width <= INT_MAX
    return row <= kMaxFilteredBytes / height;
}

PngImage encode_png_rgba(const Bytes& frame, uint64_t width, uint64_t height, bool counted) {
    PngImage image;
    image.width = width;
    image.height = height;
    image.frame_bytes = frame.size();
    if (!png_size_supported(width, height)) return image;
    image.supported = true;
    const uint64_t stride = width * kChannels;
    const uint64_t image_bytes = stride * height;
    image.image_bytes = image_bytes;

    // A frame longer than the image is read only up to the image's end; a
    // short one is completed with transparent pixels (FrameRows).
    const uint64_t row_bytes = stride + 1;
    const uint64_t rows_size = row_bytes * height;
    libdeflate_compressor* fast = thread_compressor(kSubLevel);
    libdeflate_compressor* unfiltered = thread_compressor(kUnfilteredLevel);
    if (fast == nullptr || unfiltered == nullptr) return image;
    const EncodingSizes sizes = encoding_sizes(width, height);
    MemoryReservation working;
    if (!counted)
        working.grow(sizes.total(), fmt::format("encoding a {}x{} PNG image", width, height));

    const bool sub = sub_filter_wins(frame, stride, height);
    Bytes file = FramePool::instance().take(sizes.file);
    file.resize(size_t(sizes.file));
    const size_t bound = size_t(sizes.file) - kHead - kTail;
    uint8_t* stream = file.data() + kHead;
    // The image-row compressor, which makes the rows as it reads them,
    // unless they do not compress (then libdeflate, which falls back to
    // stored blocks, on rows made whole).
    FrameRows source(frame, stride, sub);
    size_t n = deflate_image_rows(source, size_t(rows_size), size_t(row_bytes), stream, bound, matches_for(sub));
    if (n == 0) {
        Bytes rows = FramePool::instance().take(rows_size);
        rows.resize(size_t(rows_size));
        source.seek_row(0);
        source.read(rows.data(), size_t(rows_size));
        n = libdeflate_zlib_compress(sub ? fast : unfiltered, rows.data(), size_t(rows_size), stream, bound);
        FramePool::instance().give(std::move(rows));
    }
    if (n != 0 && n <= size_t(INT_MAX)) {
        uint8_t* p = file.data();
        auto put32 = [&p](uint64_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) *p++ = uint8_t(v >> shift);
        };
        auto put = [&p](const char* bytes, size_t size) {
            std::memcpy(p, bytes, size);
            p += size;
        };
        // The CRC of the chunk whose type starts at `type`, ending here.
        auto put_crc = [&p, &put32](const uint8_t* type) { put32(libdeflate_crc32(0, type, size_t(p - type))); };
        put("\x89PNG\r\n\x1a\n", 8);
        put32(13);
        const uint8_t* type = p;
        put("IHDR", 4);
        put32(width);
        put32(height);
        put("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, not interlaced
        put_crc(type);
        put32(n);
        type = p;
        put("IDAT", 4);
        p += n;
        put_crc(type);
        put32(0);
        type = p;
        put("IEND", 4);
        put_crc(type);
        file.resize(size_t(p - file.data()));
        if (!counted) image.held = working.split(file.capacity());
        image.png = std::move(file);
        image.encoded = true;
    }
    FramePool::instance().give(std::move(file));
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

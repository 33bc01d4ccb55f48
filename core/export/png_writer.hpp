// PNG output of decoded RGBA frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "buffers/buffer.hpp"
#include "container/memory_budget.hpp"

namespace kes {

// Whether a width x height RGBA image can be handed to the PNG encoder: both
// sides at least 1 and at most INT_MAX (2^31 - 1, the most a PNG header
// holds), and the filtered image ((width * 4 + 1) * height bytes) at most
// INT_MAX / 2. The encoder itself counts in 64 bits; the second bound is the
// one the first encoder (which counted in int) had, kept so that the same
// images are written.
bool png_size_supported(uint64_t width, uint64_t height);

// Writes `frame` (RGBA, 8 bits per channel, row 0 at the top, stride
// width * 4) as a PNG file of width x height pixels at `path`; messages name
// the file `shown`. Never reads past the end of `frame`: a frame longer than
// width * height * 4 bytes has its extra bytes left out, a shorter one is
// completed with zero bytes.
// The file is complete once it has its name: it is written under a
// temporary name beside it, then renamed (replacing what had the name).
// Returns the file's size; nothing, with a message on the error stream, when
// the image is too large or the file cannot be written (its temporary is
// removed). Safe to call from several threads.
std::optional<uint64_t> write_png_rgba(const std::filesystem::path& path, const std::string& shown,
                                       const Bytes& frame, uint64_t width, uint64_t height);

// write_png_rgba in two steps, for a frame written under several names:
// the frame encoded once, then the file written (with the messages that
// name it) once per name. The bytes written are those write_png_rgba writes.
struct PngImage {
    uint64_t width = 0, height = 0;
    uint64_t frame_bytes = 0;  // of the frame encoded
    uint64_t image_bytes = 0;  // width * height * 4
    bool supported = false;    // png_size_supported
    bool encoded = false;
    // The file's bytes, in the array they were encoded in (from the frame
    // pool, and given back to it with the image): its capacity is the
    // stream's bound, not the file's length.
    Bytes png;
    MemoryReservation held;  // png's capacity, unless the caller counted it

    PngImage() = default;
    ~PngImage();
    PngImage(PngImage&&) noexcept = default;
    PngImage& operator=(PngImage&&) = delete;
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};
// What encoding a width x height frame may hold while it works, besides the
// frame: the filtered rows (made whole only for libdeflate) and the
// stream, about twice the frame (0 for an image the encoder does not
// support). The returned file's array fits in it.
uint64_t png_encoding_bytes(uint64_t width, uint64_t height);
// Counts png_encoding_bytes against the memory budget before it works, and
// the file's array while the image holds it (PngImage::held): throws
// MemoryLimitExceeded when they do not fit. `counted`: the caller has
// counted png_encoding_bytes already, for as long as the image lives.
PngImage encode_png_rgba(const Bytes& frame, uint64_t width, uint64_t height, bool counted = false);
std::optional<uint64_t> write_png_image(const std::filesystem::path& path, const std::string& shown,
                                        const PngImage& image);

}  // namespace kes

// PNG output of decoded RGBA frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "buffers/buffer.hpp"

namespace kes {

// Whether a width x height RGBA image can be handed to the PNG encoder, whose
// size arithmetic is done in int: both sides at least 1 and at most INT_MAX,
// and the filtered image ((width * 4 + 1) * height bytes) well inside int.
bool png_size_supported(uint64_t width, uint64_t height);

// Writes `frame` (RGBA, 8 bits per channel, row 0 at the top, stride
// width * 4) as a PNG file of width x height pixels at `path`; messages name
// the file `shown`. Never reads past the end of `frame`: a frame longer than
// width * height * 4 bytes has its extra bytes left out, a shorter one is
// completed with zero bytes (the only case in which the pixels are copied).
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
    std::vector<uint8_t> png;  // the file's bytes
};
PngImage encode_png_rgba(const Bytes& frame, uint64_t width, uint64_t height);
std::optional<uint64_t> write_png_image(const std::filesystem::path& path, const std::string& shown,
                                        const PngImage& image);

}  // namespace kes

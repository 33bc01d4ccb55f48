#include "layers/png_writer.hpp"
#include "container/diagnostics.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstring>

// The encoder's implementation lives in this file only. Its own code is not
// held to our warning set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace kes {

namespace {

constexpr uint64_t kChannels = 4;
// The encoder keeps the filtered image and its deflated form in int-sized
// buffers; deflate output may exceed its input, so leave it room to grow.
constexpr uint64_t kMaxFilteredBytes = static_cast<uint64_t>(INT_MAX) / 2;

}  // namespace

bool png_size_supported(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return false;
    if (width > static_cast<uint64_t>(INT_MAX) || height > static_cast<uint64_t>(INT_MAX)) return false;
    const uint64_t row = width * kChannels + 1;  // filter byte + pixels; no overflow for width <= INT_MAX
    return row <= kMaxFilteredBytes / height;
}

bool write_png_rgba(const std::string& path, const Bytes& frame, uint64_t width, uint64_t height) {
    if (!png_size_supported(width, height)) {
        diag_print(DiagStream::Err, "Cannot write {}: a {}x{} image is beyond what the PNG encoder supports\n", path, width,
                   height);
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
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; extra bytes left out\n", path, frame.size(),
                   image_bytes);
    } else if (frame.size() < image_bytes) {
        diag_print(DiagStream::Err, "Frame for {} holds {} bytes, {} expected; filled up with transparent pixels\n", path,
                   frame.size(), image_bytes);
        padded.assign(image_bytes, 0);
        if (!frame.empty()) std::memcpy(padded.data(), frame.data(), frame.size());
        pixels = padded.data();
    }
    if (stbi_write_png(path.c_str(), w, h, static_cast<int>(kChannels), pixels, stride) == 0) {
        diag_print(DiagStream::Err, "Could not write PNG file {}\n", path);
        return false;
    }
    return true;
}

}  // namespace kes

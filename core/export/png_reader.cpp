/*
 * Turns a PNG file back into RGBA bytes, giving an empty result at the first thing that does not
 * fit. The expected width and height come first, as they fix the limit on the file and the lengths
 * of rows and pixels. Then the file is read whole, its IDAT data joined and inflated, and the row
 * filters undone.
 */
#include "export/png_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "buffers/decode_limits.hpp"
#include "container/memory_budget.hpp"

namespace kes {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    // Ties go to a, then b, then c, the order PNG fixes; another would restore wrong bytes. With
    // a=10, b=20, c=15, p is 15 and the distances are 5, 5 and 0, so c is taken.
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the row filters of `filtered` into `rgba`; false for an unknown one.
bool unfilter(const std::vector<uint8_t>& filtered, uint64_t stride, uint64_t height, std::vector<uint8_t>& rgba) {
    for (uint64_t y = 0; y < height; ++y) {
        // A filter byte leads each row here but not in rgba: with a stride of 8, row 2 starts at
        // 18 in filtered and at 16 in rgba.
        const uint8_t filter = filtered[y * (stride + 1)];
        if (filter > 4) return false;
        const uint8_t* src = &filtered[y * (stride + 1) + 1];
        uint8_t* row = &rgba[y * stride];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (uint64_t i = 0; i < stride; ++i) {
            // Neighbours are restored bytes, so rows must go top down and bytes left to right;
            // those outside the image count as 0.
            const uint8_t a = i >= 4 ? row[i - 4] : 0;
            const uint8_t b = up ? up[i] : 0;
            const uint8_t c = (up && i >= 4) ? up[i - 4] : 0;
            uint8_t pred = 0;
            switch (filter) {
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = uint8_t((int(a) + int(b)) / 2); break;
                case 4: pred = paeth(a, b, c); break;
                default: break;
            }
            // Wraps modulo 256: 250 plus a prediction of 10 gives 4.
            row[i] = uint8_t(src[i] + pred);
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_png_rgba(const std::filesystem::path& path, uint64_t width,
                                                  uint64_t height) {
    uint64_t stride = 0, rows = 0, pixels = 0;
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX || !checked_mul(width, 4, stride) ||
        !checked_mul(stride + 1, height, rows) || !checked_mul(stride, height, pixels))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    // Deflate never grows data by more than a few bytes per 16 KiB block;
    // a file larger than this holds something other than these rows.
    const uint64_t largest = saturating_add(saturating_add(rows, rows / 64), uint64_t(1) << 16);
    // A failed tellg gives -1, which the first test catches before the cast to unsigned.
    if (size < 8 || uint64_t(size) > largest) return std::nullopt;
    MemoryReservation memory;
    memory.grow(saturating_add(saturating_add(uint64_t(size), rows), pixels),
                "reading back " + path.string());

    std::vector<uint8_t> file(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), size) || !std::equal(kSignature, kSignature + 8, file.begin()))
        return std::nullopt;
    std::vector<uint8_t> idat;
    bool header = false, end = false;
    for (uint64_t at = 8; at < file.size() && !end;) {
        // 12 bytes are a chunk's length, type and CRC; this test also keeps the subtraction below
        // from wrapping.
        if (file.size() - at < 12) return std::nullopt;
        const uint32_t len = be32(&file[at]);
        if (file.size() - at - 12 < len) return std::nullopt;
        const uint8_t* type = &file[at + 4];
        const uint8_t* data = type + 4;
        if (crc32(0, type, uInt(4 + len)) != be32(data + len)) return std::nullopt;
        if (std::equal(type, type + 4, "IHDR")) {
            // len is tested first so that data[12] lies within the chunk; 8 and 6 are the bit
            // depth and the RGBA colour type.
            if (len != 13 || be32(data) != width || be32(data + 4) != height || data[8] != 8 || data[9] != 6 ||
                data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
            header = true;
        } else if (std::equal(type, type + 4, "IDAT")) {
            idat.insert(idat.end(), data, data + len);
        } else if (std::equal(type, type + 4, "IEND")) {
            end = true;
        }
        at += 12 + uint64_t(len);
    }
    if (!header || !end) return std::nullopt;
    file = {};

    std::vector<uint8_t> filtered(rows);
    // zlib counts in 32-bit amounts; no frame comes near that.
    if (rows > UINT32_MAX || idat.size() > UINT32_MAX) return std::nullopt;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = idat.data();
    z.avail_in = uInt(idat.size());
    z.next_out = filtered.data();
    z.avail_out = uInt(filtered.size());
    int status = Z_OK;
    while (status == Z_OK) status = inflate(&z, Z_FINISH);
    // Too few rows end the stream with a smaller total_out; too many fill the output before the
    // stream's end, and inflate then returns Z_BUF_ERROR, which stops the loop.
    const bool whole = status == Z_STREAM_END && z.total_out == rows;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    std::vector<uint8_t> rgba(pixels);
    if (!unfilter(filtered, stride, height, rgba)) return std::nullopt;
    return rgba;
}

}  // namespace kes

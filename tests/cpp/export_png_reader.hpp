// Reads back the PNG files the exports write, from the PNG format itself:
// signature, chunks (length, type, data, CRC-32 over type and data), IHDR,
// the concatenated IDAT data as one zlib stream, and per row a filter byte
// (0 none, 1 sub, 2 up, 3 average, 4 Paeth) before the filtered bytes.
// Only 8-bit RGBA without interlace is accepted; anything else throws.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace pngr {

using Bytes = std::vector<uint8_t>;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgba;     // row 0 first, width * 4 bytes per row
    Bytes filters;  // each row's filter type
};

// Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b, then c; the encoder
// breaks ties the same way, so the order must stay. With a=10, b=20, c=10, p is 20 and the
// distances are 10, 0 and 10, so b wins.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

inline Image read_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin()))
        throw std::runtime_error("no PNG signature");

    Image img;
    Bytes idat;
    bool seen_end = false;
    for (size_t at = 8; at < file.size() && !seen_end;) {
        // Length, type and CRC take 12 bytes even in an empty chunk. This check also keeps the
        // subtraction below from wrapping around.
        if (file.size() - at < 12) throw std::runtime_error("cut chunk");
        const uint32_t len = be32(&file[at]);
        if (file.size() - at - 12 < len) throw std::runtime_error("cut chunk data");
        const std::string type(file.begin() + long(at + 4), file.begin() + long(at + 8));
        const uint8_t* data = &file[at + 8];
        // The CRC leaves out the length field, hence the start at the type and the 4 extra bytes.
        const uLong crc = crc32(0, &file[at + 4], uInt(4 + len));
        if (crc != be32(data + len)) throw std::runtime_error("bad CRC in " + type);
        if (type == "IHDR") {
            img.width = be32(data);
            img.height = be32(data + 4);
            if (data[8] != 8 || data[9] != 6 || data[12] != 0)
                throw std::runtime_error("not 8-bit RGBA without interlace");
        } else if (type == "IDAT") {
            // One zlib stream may be split across several IDAT chunks at any byte, so the pieces
            // are joined in file order and inflated once after the loop.
            idat.insert(idat.end(), data, data + len);
        } else if (type == "IEND") {
            seen_end = true;
        }
        at += 12 + size_t(len);
    }
    if (!seen_end) throw std::runtime_error("no IEND");

    const size_t stride = size_t(img.width) * 4;
    // Each row carries one filter byte before its pixels: a 2 by 3 image has a stride of 8 and
    // inflates to 27 bytes.
    Bytes filtered((stride + 1) * img.height);
    uLongf out_len = uLongf(filtered.size());
    if (uncompress(filtered.data(), &out_len, idat.data(), uLong(idat.size())) != Z_OK ||
        out_len != filtered.size())
        throw std::runtime_error("IDAT does not inflate to the image size");

    img.rgba.resize(stride * img.height);
    for (size_t y = 0; y < img.height; ++y) {
        const uint8_t filter = filtered[y * (stride + 1)];
        img.filters.push_back(filter);
        const uint8_t* src = &filtered[y * (stride + 1) + 1];
        uint8_t* row = &img.rgba[y * stride];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // Neighbours come from the rebuilt output, not the filtered input, so rows must run
            // top down and bytes left to right. Four bytes back is the same channel of the
            // previous pixel; neighbours outside the image count as 0.
            const uint8_t a = i >= 4 ? row[i - 4] : 0;
            const uint8_t b = up ? up[i] : 0;
            const uint8_t c = (up && i >= 4) ? up[i - 4] : 0;
            uint8_t pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = uint8_t((int(a) + int(b)) / 2); break;
                case 4: pred = paeth(a, b, c); break;
                default: throw std::runtime_error("unknown filter type");
            }
            // The addition wraps modulo 256, undoing the encoder's subtraction: 250 plus a
            // prediction of 10 gives 4.
            row[i] = uint8_t(src[i] + pred);
        }
    }
    return img;
}

}  // namespace pngr

// Test fixture encoders for frame pixels, written from the stored format:
//
// - the run-length code over 4-byte pixels: a control byte c in 0..127 is
//   followed by c + 1 literal pixels; c in 0x80..0xFF is followed by one
//   pixel that stands for 257 - c copies. Pixels are stored B, G, R, A.
// - the DBOD payload: 8 header bytes, then one stream for the whole frame.
// - the SRAW payload: 8 bytes, block size (BE32) at +8, variable-section
//   length V (BE32) at +12, 4 bytes, V bytes, then block records. A pixel
//   record is BE32 L (L > 0) and L bytes of stream holding one packed block;
//   a reference record is BE32 0, BE32 frames back, BE32 block index.
// - the block grid: square blocks numbered row-major, blocks per row = width
//   / block size rounded up, edge blocks narrower or shorter; a packed block
//   is its rows back to back, each cols * 4 bytes.
//
// Frames handed to these helpers are RGBA, row 0 first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fixture_bytes.hpp"

namespace fx {

// ---- run-length code ---------------------------------------------------

// One pixel as stored: R G B A in, B G R A out.
inline void put_stored_pixel(Bytes& out, const uint8_t* rgba) {
    out.push_back(rgba[2]);
    out.push_back(rgba[1]);
    out.push_back(rgba[0]);
    out.push_back(rgba[3]);
}

// A literal run of 1..128 RGBA pixels (n pixels at `rgba`).
inline void rle_literal(Bytes& out, const uint8_t* rgba, size_t n) {
    if (n == 0 || n > 128) throw std::invalid_argument("literal run of 1..128 pixels");
    out.push_back(uint8_t(n - 1));
    for (size_t k = 0; k < n; ++k) put_stored_pixel(out, rgba + 4 * k);
}

// A repeat run of 2..129 copies of one RGBA pixel.
inline void rle_repeat(Bytes& out, const uint8_t* rgba, size_t count) {
    if (count < 2 || count > 129) throw std::invalid_argument("repeat run of 2..129 pixels");
    out.push_back(uint8_t(257 - count));
    put_stored_pixel(out, rgba);
}

// Encodes RGBA pixels (length a multiple of 4): runs of two or more equal
// pixels become repeat runs, everything else literal runs.
inline Bytes rle_encode(const Bytes& rgba) {
    if (rgba.size() % 4 != 0) throw std::invalid_argument("RGBA bytes must be whole pixels");
    const size_t n = rgba.size() / 4;
    const uint8_t* px = rgba.data();
    auto same = [&](size_t a, size_t b) { return std::equal(px + 4 * a, px + 4 * a + 4, px + 4 * b); };
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 129 && same(i, i + run)) ++run;
        if (run >= 2) {
            rle_repeat(out, px + 4 * i, run);
            i += run;
            continue;
        }
        // Literal: extend until two equal neighbours start or 128 pixels.
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && same(i + lit, i + lit + 1))) ++lit;
        rle_literal(out, px + 4 * i, lit);
        i += lit;
    }
    return out;
}

// Encodes RGBA pixels with literal runs only (128 pixels per run).
inline Bytes rle_encode_literal(const Bytes& rgba) {
    if (rgba.size() % 4 != 0) throw std::invalid_argument("RGBA bytes must be whole pixels");
    Bytes out;
    const size_t n = rgba.size() / 4;
    for (size_t i = 0; i < n; i += 128) rle_literal(out, rgba.data() + 4 * i, std::min<size_t>(128, n - i));
    return out;
}

// ---- frames and blocks -------------------------------------------------

// A width x height RGBA frame with every pixel `rgba`.
inline Bytes solid_frame(uint64_t width, uint64_t height, uint32_t rgba) {
    Bytes f(size_t(width * height * 4));
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = uint8_t(rgba >> 24);
        f[i + 1] = uint8_t(rgba >> 16);
        f[i + 2] = uint8_t(rgba >> 8);
        f[i + 3] = uint8_t(rgba);
    }
    return f;
}

// A frame whose every pixel differs from its neighbours: pixel (x, y) holds
// x, y, x ^ y, and 0x80 + seed in its four bytes (mod 256).
inline Bytes pattern_frame(uint64_t width, uint64_t height, uint8_t seed = 0) {
    Bytes f(size_t(width * height * 4));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            uint8_t* p = f.data() + (y * width + x) * 4;
            p[0] = uint8_t(x + seed);
            p[1] = uint8_t(y * 3 + seed);
            p[2] = uint8_t((x ^ y) + seed);
            p[3] = uint8_t(0x80 + seed);
        }
    return f;
}

struct Rect {
    uint64_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

// Block `index` of the grid for a width x height frame.
inline Rect grid_block(uint64_t index, uint64_t block_size, uint64_t width, uint64_t height) {
    if (block_size == 0 || width == 0) return {};
    const uint64_t per_row = (width + block_size - 1) / block_size;
    Rect r;
    r.x0 = (index % per_row) * block_size;
    r.y0 = (index / per_row) * block_size;
    if (r.y0 >= height) return {};
    r.cols = std::min(block_size, width - r.x0);
    r.rows = std::min(block_size, height - r.y0);
    return r;
}

// Number of blocks that cover a width x height frame.
inline uint64_t grid_block_count(uint64_t block_size, uint64_t width, uint64_t height) {
    if (block_size == 0 || width == 0) return 0;
    return ((width + block_size - 1) / block_size) * ((height + block_size - 1) / block_size);
}

// The packed block `index` of an RGBA frame.
inline Bytes packed_block(const Bytes& rgba, uint64_t index, uint64_t block_size, uint64_t width,
                          uint64_t height) {
    const Rect r = grid_block(index, block_size, width, height);
    Bytes out;
    out.reserve(size_t(r.cols * r.rows * 4));
    for (uint64_t i = 0; i < r.rows; ++i) {
        const uint8_t* row = rgba.data() + ((r.y0 + i) * width + r.x0) * 4;
        out.insert(out.end(), row, row + r.cols * 4);
    }
    return out;
}

// Every packed block of an RGBA frame, in grid order.
inline std::vector<Bytes> cut_blocks(const Bytes& rgba, uint64_t width, uint64_t height, uint64_t block_size) {
    std::vector<Bytes> blocks;
    const uint64_t n = grid_block_count(block_size, width, height);
    for (uint64_t i = 0; i < n; ++i) blocks.push_back(packed_block(rgba, i, block_size, width, height));
    return blocks;
}

// ---- payloads ----------------------------------------------------------

// DBOD payload: 8 header bytes, then the stream.
inline Bytes dbod_payload_from_stream(const Bytes& stream, uint8_t header_fill = 0x44) {
    Builder w;
    w.fill(8, header_fill).raw(stream);
    return w.b;
}

// DBOD payload of a whole RGBA frame.
inline Bytes dbod_payload(const Bytes& rgba) { return dbod_payload_from_stream(rle_encode(rgba)); }

// One SRAW block record.
inline Bytes sraw_pixel_record(const Bytes& stream) {
    if (stream.empty()) throw std::invalid_argument("a pixel record holds at least one byte");
    Builder w;
    w.be32(uint32_t(stream.size())).raw(stream);
    return w.b;
}
inline Bytes sraw_block_record(const Bytes& packed_rgba) { return sraw_pixel_record(rle_encode(packed_rgba)); }
inline Bytes sraw_ref_record(uint32_t frames_back, uint32_t block_index) {
    Builder w;
    w.be32(0).be32(frames_back).be32(block_index);
    return w.b;
}

// SRAW payload: header with block size and variable section, then records
// (each already encoded with the sraw_*_record helpers).
inline Bytes sraw_payload(uint32_t block_size, const std::vector<Bytes>& records, const Bytes& variable = {}) {
    Builder w;
    w.fill(8, 0x53).be32(block_size).be32(uint32_t(variable.size())).fill(4, 0x57).raw(variable);
    for (const Bytes& r : records) w.raw(r);
    return w.b;
}

// SRAW payload of a whole RGBA frame, every block as its own pixel record.
inline Bytes sraw_frame_payload(const Bytes& rgba, uint64_t width, uint64_t height, uint32_t block_size) {
    std::vector<Bytes> records;
    for (const Bytes& b : cut_blocks(rgba, width, height, block_size)) records.push_back(sraw_block_record(b));
    return sraw_payload(block_size, records);
}

// A payload split into `pieces` consecutive parts, each its own zlib stream
// (one data piece of an image chunk each).
inline std::vector<Bytes> zlib_pieces(const Bytes& payload, size_t pieces = 1) {
    if (pieces == 0) return {};
    std::vector<Bytes> out;
    const size_t step = (payload.size() + pieces - 1) / pieces;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t a = std::min(payload.size(), i * step);
        const size_t b = std::min(payload.size(), a + step);
        out.push_back(zlib(Bytes(payload.begin() + long(a), payload.begin() + long(b))));
    }
    return out;
}

}  // namespace fx

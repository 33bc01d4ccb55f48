// Test fixture writer: lays out project-file bytes as the format describes
// them (header blocks, UTF-16BE header text, chunks, image chunks, layer
// headers). It knows nothing of the reader; tests build inputs with it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace fx {

using Bytes = std::vector<uint8_t>;

// Byte-level builder with big-endian numbers and 4-character tags.
class Builder {
public:
    Bytes b;

    Builder& u8(uint8_t v) { b.push_back(v); return *this; }
    Builder& be16(uint16_t v) { u8(uint8_t(v >> 8)); return u8(uint8_t(v)); }
    Builder& be32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) u8(uint8_t(v >> s));
        return *this;
    }
    Builder& tag(const char* t) { return raw(t, 4); }
    Builder& raw(const void* p, size_t n) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    Builder& raw(const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    Builder& text(const std::string& s) { return raw(s.data(), s.size()); }
    Builder& fill(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); return *this; }
    size_t size() const { return b.size(); }
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- header text -------------------------------------------------------

// UTF-16BE code units as stored, followed by the 4 trailing bytes that every
// header payload carries after its text.
inline Bytes utf16_units(const std::vector<uint16_t>& units, uint32_t trailer = 0) {
    Builder w;
    for (uint16_t u : units) w.be16(u);
    w.be32(trailer);
    return w.b;
}

// UTF-8 (any code point) -> UTF-16 units, written from the UTF-16 definition.
inline void append_utf16(std::vector<uint16_t>& out, const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp = 0;
        int extra = 0;
        if (c < 0x80) { cp = c; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; extra = 1; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; extra = 2; }
        else { cp = c & 0x07; extra = 3; }
        for (int k = 0; k < extra; ++k) cp = (cp << 6) | (uint8_t(s[i + 1 + k]) & 0x3F);
        i += 1 + extra;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(uint16_t(0xD800 + (cp >> 10)));
            out.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(uint16_t(cp));
        }
    }
}

// Records each closed by a separator unit (`sep`, 0..27), then the trailer.
inline Bytes header_text(const std::vector<std::string>& records, uint16_t sep = 1) {
    std::vector<uint16_t> units;
    for (const std::string& r : records) {
        append_utf16(units, r);
        units.push_back(sep);
    }
    return utf16_units(units);
}

// ---- containers --------------------------------------------------------

constexpr uint8_t kMarker[4] = {0x5A, 0xAF, 0xAA, 0xAB};

// Header block: marker, 4 unused bytes, length L at +8, 4 unused, payload at +16.
inline Bytes header_block(const Bytes& payload) {
    Builder w;
    w.raw(kMarker, 4).be32(0).be32(uint32_t(payload.size())).be32(0).raw(payload);
    return w.b;
}

// Thumbnail pixel block: same marker and length at +8; the payload that the
// reader steps over starts at +12.
inline Bytes thumb_pixel_block(const Bytes& pixels) {
    Builder w;
    w.raw(kMarker, 4).be32(0).be32(uint32_t(pixels.size())).raw(pixels);
    return w.b;
}

// Chunk: tag, big-endian payload length, payload.
inline Bytes chunk(const char* tag, const Bytes& payload) {
    Builder w;
    w.tag(tag).be32(uint32_t(payload.size())).raw(payload);
    return w.b;
}

// zlib (RFC 1950) stream of `raw`.
inline Bytes zlib(const Bytes& raw, int level = 6) {
    uLongf cap = compressBound(uLong(raw.size()));
    Bytes out(cap);
    if (compress2(out.data(), &cap, raw.data(), uLong(raw.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(cap);
    return out;
}

// Image chunk as stored: "ZCHK", 4 bytes, kind tag, 4 bytes (the last is
// byte 15), "czmp", 16 bytes (bytes 20..35; 27 and 31 among them), then the
// first data piece (length at +36) and continuation pieces (8 bytes, length,
// data).
struct ImageChunkBytes {
    uint8_t byte15 = 0;
    uint8_t byte27 = 0;
    uint8_t byte31 = 0;
};

inline Bytes image_chunk(const char* kind, const std::vector<Bytes>& pieces, ImageChunkBytes marks = {}) {
    Builder w;
    w.tag("ZCHK").be32(0).tag(kind).fill(3).u8(marks.byte15).tag("czmp");
    Bytes mid(16, 0);
    mid[27 - 20] = marks.byte27;
    mid[31 - 20] = marks.byte31;
    w.raw(mid);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) w.fill(8, 0xEE);
        w.be32(uint32_t(pieces[i].size())).raw(pieces[i]);
    }
    return w.b;
}

// Repeat chunk: an SRAW image chunk marked by bytes 15, 27, 31 = 12, 1, 100,
// whose one piece inflates to 20 bytes with the kind at +12 and the window
// at +16.
inline Bytes repeat_chunk(uint32_t kind, uint32_t window) {
    Builder p;
    p.fill(12, 0x11).be32(kind).be32(window);
    return image_chunk("SRAW", {zlib(p.b)}, ImageChunkBytes{12, 1, 100});
}

// ---- layer header ------------------------------------------------------

struct LayerFields {
    uint32_t first_frame_num = 0;
    int32_t frame_offset = 0;
    uint32_t frames_amount = 0;
    uint8_t opacity_raw = 255;
    uint8_t flags = 0;
    uint8_t repeat_out = 0;
    uint8_t repeat_in = 0;
    uint8_t group_id = 0;
    uint32_t blend_mode = 0;
};

// 64-byte LRHD payload: +0 first frame, +4 offset, +8 frame count, +19
// opacity, +31 flags, +45 repeat after, +53 repeat before, +57 group, +60
// blend mode. Unlisted bytes are filled with 0xA5 to show they are ignored.
inline Bytes lrhd_payload(const LayerFields& f, size_t size = 64) {
    Bytes p(size < 64 ? 64 : size, 0xA5);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) p[at + k] = uint8_t(v >> (24 - 8 * k));
    };
    put32(0, f.first_frame_num);
    put32(4, uint32_t(f.frame_offset));
    put32(8, f.frames_amount);
    p[19] = f.opacity_raw;
    p[31] = f.flags;
    p[45] = f.repeat_out;
    p[53] = f.repeat_in;
    p[57] = f.group_id;
    put32(60, f.blend_mode);
    p.resize(size);
    return p;
}

// LNAM (ASCII name + terminator), LNAW (name + terminator), LRHD.
inline Bytes layer_header(const std::string& name_ascii, const std::string& name, const LayerFields& f) {
    Bytes lnam(name_ascii.begin(), name_ascii.end());
    lnam.push_back(0);
    Bytes lnaw(name.begin(), name.end());
    lnaw.push_back(0);
    return concat({chunk("LNAM", lnam), chunk("LNAW", lnaw), chunk("LRHD", lrhd_payload(f))});
}

// End of a layer's frames, and the chunks that close a clip.
inline Bytes layer_end() { return concat({chunk("LEXT", Bytes(4, 0)), chunk("UDAT", Bytes(8, 0))}); }
inline Bytes clip_close() {
    return concat({chunk("STCK", Bytes(4, 0)), chunk("XSRC", Bytes(4, 0)), chunk("FCFG", Bytes(4, 0))});
}

}  // namespace fx

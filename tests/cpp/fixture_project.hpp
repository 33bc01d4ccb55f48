// Whole-project fixture writer: lays out a project file as the format
// describes it, from a declarative description of its clips, layers and
// frames.
//
// File layout, in order:
//   a block that the reader passes over, the project information header
//   block, a passed-over block, the thumbnail header block, the thumbnail
//   pixel block, four passed-over blocks, the shot header block; then per
//   clip: a passed-over block, the clip header block, an "XS24" chunk, and
//   per layer its header (LNAM, LNAW, LRHD), its image chunks, "LEXT" and
//   "UDAT"; after the clip's last layer "STCK", "XSRC", "FCFG". The file
//   ends with a few trailing bytes (0..3 for a complete file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture_bytes.hpp"
#include "fixture_pixels.hpp"

namespace fx {

// One stored frame: an image chunk with pixels of its own (DBOD or SRAW,
// given as its compressed data pieces) or a repeat chunk.
struct FramePlan {
    enum Kind { DBOD, SRAW, REPEAT };
    Kind kind = DBOD;
    std::vector<Bytes> pieces;  // DBOD / SRAW data pieces (zlib streams)
    uint32_t repeat_kind = 1;   // REPEAT: pattern kind
    uint32_t repeat_window = 0; // REPEAT: window (0 or 1: no new pattern)
};

inline FramePlan dbod_frame(const Bytes& rgba, size_t pieces = 1) {
    return FramePlan{FramePlan::DBOD, zlib_pieces(dbod_payload(rgba), pieces)};
}
inline FramePlan sraw_frame(const Bytes& payload, size_t pieces = 1) {
    return FramePlan{FramePlan::SRAW, zlib_pieces(payload, pieces)};
}
inline FramePlan repeat_frame(uint32_t kind, uint32_t window) {
    FramePlan f;
    f.kind = FramePlan::REPEAT;
    f.repeat_kind = kind;
    f.repeat_window = window;
    return f;
}

struct LayerPlan {
    std::string name = "Layer";
    LayerFields fields;
    std::vector<FramePlan> frames;
};

struct ClipPlan {
    std::vector<std::string> records;  // key, value, key, value ...
    std::vector<LayerPlan> layers;
};

struct ProjectPlan {
    std::vector<std::string> info = {"Width", "16", "Height", "9", "FrameRate", "24.0"};
    std::vector<std::string> thumb = {"Width", "4", "Height", "2", "Type", "1"};
    std::vector<std::string> shot = {"Name", "Shot 1", "Drawings", "3"};
    std::vector<ClipPlan> clips;
    size_t trailing = 0;  // bytes after the last "FCFG"
    // Payload of every block the reader passes over; small, without tags.
    Bytes skipped_payload = Bytes(12, 0x00);
};

inline Bytes frame_chunk(const FramePlan& f) {
    switch (f.kind) {
        case FramePlan::DBOD: return image_chunk("DBOD", f.pieces);
        case FramePlan::SRAW: return image_chunk("SRAW", f.pieces);
        case FramePlan::REPEAT: break;
    }
    return repeat_chunk(f.repeat_kind, f.repeat_window);
}

inline Bytes layer_bytes(const LayerPlan& l) {
    Builder w;
    w.raw(layer_header(l.name, l.name, l.fields));
    for (const FramePlan& f : l.frames) w.raw(frame_chunk(f));
    w.raw(layer_end());
    return w.b;
}

inline Bytes clip_bytes(const ClipPlan& c, const Bytes& skipped_payload = Bytes(12, 0x00)) {
    Builder w;
    w.raw(header_block(skipped_payload)).raw(header_block(header_text(c.records))).raw(chunk("XS24", Bytes(20, 0)));
    for (const LayerPlan& l : c.layers) w.raw(layer_bytes(l));
    w.raw(clip_close());
    return w.b;
}

// Everything before the first clip.
inline Bytes project_head(const ProjectPlan& p) {
    const Bytes skipped = header_block(p.skipped_payload);
    Builder w;
    w.raw(skipped).raw(header_block(header_text(p.info)));
    w.raw(skipped).raw(header_block(header_text(p.thumb)));
    w.raw(thumb_pixel_block(Bytes(4 * 2 * 3, 0x7F)));
    for (int i = 0; i < 4; ++i) w.raw(skipped);
    w.raw(header_block(header_text(p.shot)));
    return w.b;
}

inline Bytes project_bytes(const ProjectPlan& p) {
    Builder w;
    w.raw(project_head(p));
    for (const ClipPlan& c : p.clips) w.raw(clip_bytes(c, p.skipped_payload));
    w.fill(p.trailing, 0x00);
    return w.b;
}

// A layer of `n` solid DBOD frames (colour 0xRRGGBBAA: base + frame number).
inline LayerPlan solid_layer(const std::string& name, size_t n, uint64_t width = 16, uint64_t height = 9,
                             uint32_t base = 0x10203040) {
    LayerPlan l;
    l.name = name;
    for (size_t i = 0; i < n; ++i) l.frames.push_back(dbod_frame(solid_frame(width, height, base + uint32_t(i))));
    return l;
}

}  // namespace fx

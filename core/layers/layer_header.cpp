// A layer's header record, read from LNAM, LNAW and LRHD, and the attribute
// report.
#include "layers/layer_header.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "container/bytes.hpp"
#include "container/report_format.hpp"

namespace kes {

namespace {

// LRHD payload offsets. The repeat mode used after the last frame sits
// before the one used ahead of the first frame.
constexpr uint64_t kFirstFrameAt = 0;
constexpr uint64_t kFrameOffsetAt = 4;
constexpr uint64_t kFramesAmountAt = 8;
constexpr uint64_t kOpacityAt = 19;
constexpr uint64_t kFlagsAt = 31;
constexpr uint64_t kRepeatOutAt = 45;
constexpr uint64_t kRepeatInAt = 53;
constexpr uint64_t kGroupAt = 57;
constexpr uint64_t kBlendAt = 60;
constexpr uint64_t kMinLrhdBytes = 64;

// One chunk of the header: 4-byte tag, big-endian payload length, payload.
// Returns the payload and moves `pos` past it; throws when the chunk runs
// past the end of the header span.
ByteSpan take_header_chunk(const ByteSpan& header, uint64_t& pos, const char* tag) {
    // `pos` never passes `header.len`, because it moves only after a length check, so this
    // unsigned subtraction cannot wrap.
    if (header.len - pos < 8)
        throw std::length_error(fmt::format("Layer header too short for the {} chunk", tag));
    // `tag` only words the error messages; the four tag bytes at `pos` are stepped over without
    // being compared.
    const uint64_t len = read_be32(header.ptr + pos + 4);
    pos += 8;
    // Comparing with what remains accepts a payload that ends exactly at the header's end; a
    // further call then finds 0 bytes left and throws.
    if (header.len - pos < len)
        throw std::length_error(fmt::format("Layer header {} length {} runs past the header", tag, len));
    // The payload points into the header's own bytes, so it is valid only as long as they are.
    ByteSpan payload{header.ptr + pos, len};
    pos += len;
    return payload;
}

// Name payloads end with one terminating byte, which is dropped.
std::string name_without_terminator(const ByteSpan& payload, const char* tag) {
    // Rejecting an empty payload first keeps `len - 1` below from wrapping; a payload of one byte
    // gives an empty name.
    if (payload.len == 0) throw std::length_error(fmt::format("Empty {} payload in layer header", tag));
    return std::string(reinterpret_cast<const char*>(payload.ptr), payload.len - 1);
}

}  // namespace

LayerHeader::LayerHeader(const ByteSpan& header, const uint64_t& clip_index, const uint64_t& layer_index,
                         const FrameSize& size)
    : clip_index(clip_index), layer_index(layer_index), frame_size(size) {

    // The three calls share `pos`, so their order is the order of the chunks in the file: each
    // starts where the one before it ended.
    uint64_t pos = 0;
    const ByteSpan lnam = take_header_chunk(header, pos, "LNAM");
    const ByteSpan lnaw = take_header_chunk(header, pos, "LNAW");
    const ByteSpan lrhd = take_header_chunk(header, pos, "LRHD");
    name_from_LNAM_LNAW(lnam, lnaw);
    // 64 is the end of the last field read, the four blend bytes at 60, so this one check covers
    // every fixed offset used below.
    if (lrhd.len < kMinLrhdBytes)
        throw std::length_error(fmt::format("LRHD payload of {} bytes is shorter than {}", lrhd.len, kMinLrhdBytes));

    const uint8_t* p = lrhd.ptr;
    first_frame_num = read_be32(p + kFirstFrameAt);
    // The cast through `int32_t` keeps the sign: stored 0xFFFFFFFE becomes -2, not 4294967294, so
    // a layer can start before frame 0.
    frame_offset = int64_t(int32_t(read_be32(p + kFrameOffsetAt)));
    frames_amount = read_be32(p + kFramesAmountAt);
    opacity_raw = p[kOpacityAt];
    // Whole percent for the report, with the stored byte kept in `opacity_raw`: 128 gives 50.196
    // and so 50.
    opacity = std::round(opacity_raw / 255.0 * 100.0);
    blend_mode = static_cast<blendmode_t>(int32_t(read_be32(p + kBlendAt)));
    unpack_layerflags(p[kFlagsAt]);
    // Repeat bytes are cast unchecked; a value without a case of its own reads as "NONE" in the
    // report and shows the blank frame in `Layer::position_at_frame`.
    repeat_out_type = static_cast<repeat_t>(p[kRepeatOutAt]);
    repeat_in_type = static_cast<repeat_t>(p[kRepeatInAt]);
    group_id = p[kGroupAt];
}

void LayerHeader::name_from_LNAM_LNAW(const ByteSpan& lnam, const ByteSpan& lnaw) {
    name_ascii = name_without_terminator(lnam, "LNAM");
    name = name_without_terminator(lnaw, "LNAW");
}

// Bits 3 and 7 are not read. For example, 0x12 has bits 1 and 4 set, which makes the layer
// `lighttable` and `locked`.
void LayerHeader::unpack_layerflags(const uint8_t& flags) {
    invisible = (flags >> 0) & 1;
    lighttable = (flags >> 1) & 1;
    stencil = (flags >> 2) & 1;
    locked = (flags >> 4) & 1;
    position_locked = (flags >> 5) & 1;
    preserve_trans = (flags >> 6) & 1;
}

std::string LayerHeader::blendmode_t_to_str(const blendmode_t& mode) {
    // The stored number is the index, so the order of the names must not change: 0 is "Color", 9
    // is "Add", 28 is "Alpha Diff".
    static const char* const kNames[] = {
        "Color",      "Behind",     "Erase",      "Shade",         "Light",       "Colorize",
        "Tint",       "Saturate2",  "Value",      "Add",           "Sub",         "Multiply",
        "Screen",     "Replace",    "Substitute", "Difference",    "Divide",      "Overlay",
        "Overlay2",   "Dodge",      "Burn",       "Hard Light",    "Soft Light",  "Grain Extract",
        "Grain Merge", "Subtract",  "Darken Only", "Lighten Only", "Alpha Diff",
    };
    // As unsigned, a negative mode becomes a huge number (-1 is 4294967295), so the single upper
    // bound sends it to the fallback too.
    const uint32_t v = static_cast<uint32_t>(mode);
    if (v < sizeof(kNames) / sizeof(kNames[0])) return kNames[v];
    return "COLOR";
}

std::string LayerHeader::repeat_t_to_str(const repeat_t& mode) {
    switch (mode) {
        case repeat_t::REPEAT: return "REPEAT";
        case repeat_t::PINGPONG: return "PINGPONG";
        case repeat_t::HOLD: return "HOLD";
        default: return "NONE";
    }
}

// Shows the LNAW name, not `name_ascii`, and puts repeat in before repeat out, the reverse of
// their order in LRHD.
std::string LayerHeader::report() const {
    return fmt::format(
        "Layer:\nName: {}\nFrame Offset: {}\nFrames in Layer: {}\nRepeat In / Repeat Out: {} / {}\nGroup: {}\n\n"
        "Opacity: {}%\nBlend Mode: {}\n\nLayer Flags:\nInvisible: {}\nLighttable: {}\nStencil Mode: {}\n"
        "Locked: {}\nPosition Locked: {}\nPreserve Transparency: {}\n",
        name, frame_offset, frames_amount, repeat_t_to_str(repeat_in_type), repeat_t_to_str(repeat_out_type),
        group_id, format_real(opacity), blendmode_t_to_str(blend_mode), format_flag(invisible),
        format_flag(lighttable), format_flag(stencil), format_flag(locked), format_flag(position_locked),
        format_flag(preserve_trans));
}

void LayerHeader::print_info() const { print_report(report()); }

// Other methods of the layer put this into their error texts, so it relies only on fields the
// constructor has set.
std::string LayerHeader::where() const {
    return fmt::format("layer \"{}\" (clip {}, layer {})", name, clip_index, layer_index);
}

}  // namespace kes

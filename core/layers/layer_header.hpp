// A layer's header as the file states it (LNAM, LNAW, LRHD): its name, its
// place on the timeline, its repeat modes, blending and flags, and the
// attribute report. Layer adds the frames and what decodes them.
#pragma once

#include <cstdint>
#include <string>

#include "buffers/frame_size.hpp"
#include "container/byte_span.hpp"
#include "layers/layer_enums.hpp"

namespace kes {

struct LayerHeader {
    uint64_t clip_index = 0;
    uint64_t layer_index = 0;
    std::string name;
    std::string name_ascii;
    uint64_t first_frame_num = 0;
    int64_t frame_offset = 0;
    uint64_t frames_amount = 0;
    blendmode_t blend_mode = blendmode_t::COLOR;
    repeat_t repeat_in_type = repeat_t::NONE;
    repeat_t repeat_out_type = repeat_t::NONE;
    uint64_t group_id = 0;
    uint8_t opacity_raw = 0;
    double opacity = 0.0;
    bool invisible = false;
    bool lighttable = false;
    bool stencil = false;
    bool locked = false;
    bool position_locked = false;
    bool preserve_trans = false;
    // The project's frame size, which every frame of the layer has.
    FrameSize frame_size;

    // `header` spans from the LNAM tag to the last LRHD payload byte.
    // Throws std::length_error for a malformed header.
    LayerHeader(const ByteSpan& header, const uint64_t& clip_index, const uint64_t& layer_index,
                const FrameSize& frame_size);

    void name_from_LNAM_LNAW(const ByteSpan& lnam, const ByteSpan& lnaw);
    void unpack_layerflags(const uint8_t& flags);
    static std::string blendmode_t_to_str(const blendmode_t& mode);
    static std::string repeat_t_to_str(const repeat_t& mode);

    std::string report() const;
    void print_info() const;
    // "layer "NAME" (clip C, layer L)", for messages.
    std::string where() const;
};

}  // namespace kes

// One layer of a clip: header attributes, frame table, frame lookup under the
// repeat modes, and caching.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "buffers/frame_size.hpp"
#include "buffers/layer_frames.hpp"
#include "container/byte_span.hpp"
#include "layers/layer_enums.hpp"

namespace kes {

class Layer : public std::enable_shared_from_this<Layer>, public LayerFrames {
public:
    uint64_t clip_index = 0;
    uint64_t layer_index = 0;
    // buffers and frame_table come from LayerFrames.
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
    // All-zero frame shown outside the layer under NONE. Layers of the same
    // frame size share one read-only blank frame.
    std::shared_ptr<const FrameCache> blank_frame;

    // `header` spans from the LNAM tag to the last LRHD payload byte.
    // Throws std::length_error for a malformed header.
    Layer(const ByteSpan& header, const uint64_t& clip_index, const uint64_t& layer_index,
          const FrameSize& frame_size);

    void name_from_LNAM_LNAW(const ByteSpan& lnam, const ByteSpan& lnaw);
    void unpack_layerflags(const uint8_t& flags);
    static std::string blendmode_t_to_str(const blendmode_t& mode);
    static std::string repeat_t_to_str(const repeat_t& mode);

    std::string report() const;
    void print_info() const;

    // Collects the layer's frame chunks up to "LEXT" (no pixels decoded).
    void read_into_layer(const MapView& map, uint64_t& cursor);

    // Frame lookup; never decodes, never null.
    const FrameCache* get_cache_at_frame(const int64_t& frame);
    const FrameCache* in_range_cache(const uint64_t& index);
    // Decodes every frame not yet decoded, on `threads` threads (0: one per
    // core; 1: on the calling thread only). Frames, diagnostic lines and
    // their order, and what an error leaves behind are those of decoding
    // the frames one after another in list order.
    void cache_layer_contents(unsigned threads = 0);
    void clear_layer_contents();

};

}  // namespace kes

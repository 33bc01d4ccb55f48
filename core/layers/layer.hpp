// One layer of a clip: header attributes, frame table, frame lookup under the
// repeat modes, and caching.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "buffers/frame_size.hpp"
#include "buffers/layer_frames.hpp"
#include "buffers/memory_budget.hpp"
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
    // All-zero frame shown outside the layer under NONE. It costs nothing:
    // every layer shares one engaged but empty frame, which consumers read
    // as width x height x 4 zero bytes.
    std::shared_ptr<const FrameCache> blank_frame;
    // The layer's decoded frames as counted against the memory budget.
    MemoryReservation frame_memory;
    // The file the layer's data pieces lie in (set by read_into_layer);
    // its pieces are loaded for decoding and dropped afterwards.
    MapView file;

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

    // Runs `decode` (which decodes frames of this layer) inside the guards
    // every decoding needs: the memory budget is reserved first (throws
    // MemoryLimitExceeded and decodes nothing when it would pass the limit)
    // and settled to what the frames hold afterwards; the data pieces of the
    // frames to decode are read from the file first (their memory counted
    // too) and freed afterwards; the file is checked after reading them and
    // after decoding (throws FileChangedError, dropping every decoded frame
    // of the layer, when it changed on disk).
    // Up to `threads` frames may be decoding at once, each on a thread of
    // its own with its own buffers; `decode` is called with the number of
    // threads that fit under the limit (at least 1).
    template <typename Decode>
    void guarded_decode(unsigned threads, Decode&& decode) {
        try {
            decode(begin_guarded_decode(threads));
        } catch (...) {
            end_guarded_decode();
            throw;
        }
        end_guarded_decode();
    }

    // "layer "NAME" (clip C, layer L)", for messages.
    std::string where() const;

private:
    // std::out_of_range: a repeat mode that shows a frame of the layer at
    // `frame`, on a layer that holds none.
    [[noreturn]] void throw_no_frames(int64_t frame, repeat_t mode) const;
    unsigned begin_guarded_decode(unsigned threads);
    void end_guarded_decode();
};

}  // namespace kes

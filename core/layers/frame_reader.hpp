// One frame of a layer on demand, in bounded memory.
//
// A frame is found in the buffer's own cache (the layer is cached) or
// among the frames read lately; otherwise the decoding plan says how it is
// made from the frames at hand: decoded the ordinary way when the frames it
// draws from are at hand (reading in order), drawn block by block from the
// index of block sources (a frame read at random), or, where the index
// cannot tell, by decoding the frames it depends on in list order, each
// dropped as soon as no later one needs it. Every way gives the bytes
// decoding the whole layer gives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "buffers/block_source_index.hpp"
#include "buffers/decode_context.hpp"
#include "buffers/frame_lru.hpp"

namespace kes {

class Layer;

class FrameReader final : private EarlierFrames {
public:
    explicit FrameReader(Layer& layer);

    // See Layer::read_frame and Layer::draws_from.
    bool read(int64_t frame, uint8_t* out, uint64_t capacity);
    std::vector<uint64_t> draws_from(uint64_t position);
    // Drops the frames kept for later reads (the index stays).
    void drop_cache() { recent_.clear(); }
    void trim_cache(uint64_t bytes) { recent_.trim(bytes); }

private:
    using Frame = FrameLru::Frame;

    // The decoding result of the DBOD or SRAW frame at `position`.
    Frame frame_at(uint64_t position);
    // Already decoded: the buffer's own cache, or a recent read.
    Frame at_hand(uint64_t position);
    // Whether the buffer at `position` holds its decoded frame (the layer
    // is cached).
    bool own_frame(uint64_t position) const;
    Frame decode_one(uint64_t position);
    Frame draw_from_index(uint64_t position);
    // The entry a repeat at `position` shows, or `position` itself.
    std::optional<uint64_t> pixel_position(uint64_t position);
    const FrameCache& decoded_frame(uint64_t position) override;

    Layer& layer_;
    BlockSourceIndex index_;
    FrameLru recent_;
    DecodeContext context_;
    // Frames the decoding under way reads.
    std::map<uint64_t, Frame> held_;
    // The memory a read holds besides the kept frames, and how much of it is
    // room for decoding (the rest is frames).
    MemoryReservation working_;
    uint64_t scratch_reserved_ = 0;
};

}  // namespace kes

// One layer of a clip: its header (LayerHeader), its frames (LayerFrames),
// frame lookup under the repeat modes, and decoding and caching its frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffers/cancellation.hpp"
#include "buffers/frame_size.hpp"
#include "buffers/layer_frames.hpp"
#include "container/memory_budget.hpp"
#include "container/byte_span.hpp"
#include "layers/layer_enums.hpp"
#include "layers/layer_header.hpp"
#include "layers/repeat_payloads.hpp"

namespace kes {

class FrameReader;

class Layer : public LayerHeader, public std::enable_shared_from_this<Layer>, public LayerFrames {
public:
    // buffers and frame_table come from LayerFrames.
    // All-zero frame shown outside the layer under NONE. It costs nothing:
    // every layer shares one engaged but empty frame, which consumers read
    // as width x height x 4 zero bytes.
    std::shared_ptr<const FrameCache> blank_frame;
    // The layer's decoded frames as counted against the memory budget
    // (held until the layer is released).
    MemoryReservation frame_memory{MemoryReservation::Held};

    // `header` spans from the LNAM tag to the last LRHD payload byte.
    // Throws std::length_error for a malformed header.
    Layer(const ByteSpan& header, const uint64_t& clip_index, const uint64_t& layer_index,
          const FrameSize& frame_size);

    // Collects the layer's frame chunks up to "LEXT" (no pixels decoded);
    // the layers of one file share what reads their repeat payloads.
    void read_into_layer(const FileView& map, uint64_t& cursor);
    void read_into_layer(const FileView& map, uint64_t& cursor, RepeatPayloads& repeat_payloads);

    // The timeline frames the layer's own frames are shown at: entry k of
    // `buffers` at frame_offset + k. None for a layer without frames.
    struct OwnFrames {
        int64_t first = 0;
        int64_t last = 0;
    };
    std::optional<OwnFrames> frame_range() const;

    // Frame lookup; never decodes, never null.
    const FrameCache* get_cache_at_frame(const int64_t& frame);
    // The list position shown at timeline `frame` (nullopt: the blank
    // frame); throws as get_cache_at_frame does.
    std::optional<uint64_t> position_at_frame(const int64_t& frame) const;
    const FrameCache* in_range_cache(const uint64_t& index);
    // Decodes every frame not yet decoded, on `threads` threads (0: one per
    // core; 1: on the calling thread only). Frames, diagnostic lines and
    // their order, and what an error leaves behind are those of decoding
    // the frames one after another in list order. With a `cancellation`,
    // decoding looks at it between frames: once it is cancelled, decoding
    // stops, every decoded frame of the layer is dropped, and Cancelled (or
    // an error met before) is thrown.
    void cache_layer_contents(unsigned threads = 0, Cancellation* cancellation = nullptr);
    void clear_layer_contents();

    // Frames on demand (frame_reader.cpp). Writes the frame shown at
    // timeline `frame` into out[0, capacity): exactly what
    // cache_layer_contents() then get_cache_at_frame(frame) give (a frame
    // decoded short, or the blank frame, is zero-filled to `capacity`, a
    // longer one cut), and returns false where that frame does not decode.
    // Decodes only that frame and what it draws from, through the layer's
    // index of block sources and its cache of recent reads; the buffers'
    // own caches are read when present and never changed. Throws what
    // get_cache_at_frame and cache_layer_contents throw for that frame, and
    // MemoryLimitExceeded. Prints nothing. Not to be called on two threads
    // at once for one layer, nor with caching or clearing.
    bool read_frame(int64_t frame, uint8_t* out, uint64_t capacity);
    // Drops the least recently read frames that read_frame keeps until the
    // rest hold at most `bytes`: for a reader of many frames that needs no
    // more than the last few for the next read.
    void keep_frames_read(uint64_t bytes);
    // The list positions whose decoded frames entry `position` reads when it
    // is decoded, ascending (all earlier than `position`): a repeat's
    // target; the frames an SRAW frame takes blocks from. Once no entry
    // still to be decoded draws from a frame, that frame may be dropped.
    std::vector<uint64_t> draws_from(uint64_t position);

    // Runs `decode` (which decodes frames of this layer) inside the guards
    // every decoding needs: the memory budget is reserved first (throws
    // MemoryLimitExceeded and decodes nothing when it would pass the limit)
    // and settled to what the frames hold afterwards, with room per thread
    // for one frame's data pieces, which each decoding reads while it
    // decodes; the file is checked before and after decoding (throws
    // FileChangedError, dropping every decoded frame of the layer, when it
    // changed on disk).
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

    // What decoding the frame with pixels of its own at list `position`
    // holds besides the frame itself, told from what the file states (its
    // stored bytes, its block size): the inflater's memory for the payload
    // and, for SRAW, the decoded records (up to a frame) and, in `tables`,
    // one record, its entry and one drawing instruction per block of the
    // grid. 0 for any other entry. `payload`: the size its payload inflates
    // to, when known (the index of block sources measured it).
    uint64_t decoding_bytes(uint64_t position, uint64_t& tables, std::optional<uint64_t> payload = std::nullopt) const;

    // Throws FileChangedError (naming the layer) when the file the
    // layer's frames decode from changed on disk.
    void check_source_unchanged() const;

    // The FileChangedError `changed` said again, naming this layer and what
    // was being done with it: "MESSAGE (DOING layer "NAME" (clip C, layer
    // L))", `doing` "decoding" for a whole-layer decoding, "reading" for one
    // frame read.
    FileChangedError file_changed(const FileChangedError& changed, std::string_view doing) const;

private:
    // std::out_of_range: a repeat mode that shows a frame of the layer at
    // `frame`, on a layer that holds none.
    [[noreturn]] void throw_no_frames(int64_t frame, repeat_t mode) const;
    unsigned begin_guarded_decode(unsigned threads);
    FrameReader& reader();
    // Drops the frames kept by read_frame (with the decoded frames).
    void drop_frames_read();
    std::shared_ptr<FrameReader> reader_;  // made by the first read_frame
    void end_guarded_decode();
    // The SRAW tables each decoding thread may fill that begin_guarded_decode
    // counted (DecodeContext::tables_counted of the threads' contexts).
    uint64_t tables_counted_ = 0;
    // The largest stored data of a frame begin_guarded_decode counted per
    // thread.
    uint64_t largest_stored_ = 0;
};

}  // namespace kes

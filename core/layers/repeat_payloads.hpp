// The fields of repeat chunk payloads, read while a file opens.
//
// A repeat chunk's stored payload inflates to a header whose kind (at byte
// 12) and window (at byte 16) drive the frame table. Only those first 20
// bytes are read; a payload inflating past 64 KiB is damaged and reads as
// all zero fields. One object serves every layer of a file: its inflater is
// made once, and a short payload that inflated before (repeat chunks mostly
// store the same few) gives the same fields again without inflating.
// Inflating prints only when it fails, and then there is nothing to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffers/stream_decoders.hpp"
#include "container/byte_span.hpp"

namespace kes {

class RepeatPayloads {
public:
    struct Fields {
        uint32_t kind = 0;
        uint32_t window = 0;
    };

    // The fields of the payload `span` of `map`. A short payload of a file
    // comes with the look at its chunk header, a longer one is loaded and
    // given back after inflating.
    Fields read(const FileView& map, const ByteSpan& span);

private:
    static constexpr uint64_t kSeenMax = 64;
    static constexpr size_t kSeenCount = 2;
    struct Seen {
        uint64_t len = 0;
        uint8_t bytes[kSeenMax];
        Fields fields;
    };

    std::optional<PayloadInflater> inflater_;  // made at the first payload
    Seen seen_[kSeenCount];
    size_t next_seen_ = 0;
};

}  // namespace kes

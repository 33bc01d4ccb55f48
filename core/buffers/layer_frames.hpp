// The buffer container of a layer, and the part of a layer its buffers see.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "buffers/buffer_dbod.hpp"
#include "buffers/buffer_repeat.hpp"
#include "buffers/buffer_sraw.hpp"

namespace kes {

// Alternatives in this order: DBOD (0), SRAW (1), repeat (2). Each variant is
// heap-allocated and keeps its address for the layer's life, so repeats may
// point at a DBOD or SRAW buffer of the same layer.
using BufferVariant = std::variant<Buffer_DBOD, Buffer_SRAW, Buffer_SRAW_Repeat>;
using BufferList = std::vector<std::unique_ptr<BufferVariant>>;

// Which frame with pixels of its own a list entry holds: its DBOD or SRAW
// buffer. A repeat holds none (it shows another entry's frame), and neither
// does an entry that is null or was left without a value by a failed
// construction; for those the result is a null DBOD pointer.
inline RepeatTarget pixel_frame(const std::unique_ptr<BufferVariant>& entry) {
    if (entry) {
        if (auto* dbod = std::get_if<Buffer_DBOD>(entry.get())) return dbod;
        if (auto* sraw = std::get_if<Buffer_SRAW>(entry.get())) return sraw;
    }
    return static_cast<Buffer_DBOD*>(nullptr);
}

// The same as a plain buffer: null when the entry holds no frame of its own.
inline Buffer* pixel_buffer(const std::unique_ptr<BufferVariant>& entry) {
    return std::visit([](auto* buffer) -> Buffer* { return buffer; }, pixel_frame(entry));
}

// A layer's frames: one buffer per frame in frame order, and the positions in
// `buffers` of the frames with pixels of their own. SRAW buffers reach these
// through a weak reference to resolve blocks of earlier frames.
class LayerFrames {
public:
    BufferList buffers;
    std::vector<uint64_t> frame_table;
};

}  // namespace kes

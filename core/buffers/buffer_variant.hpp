// One entry of a layer's frame list: a DBOD, SRAW or repeat buffer, and
// the small questions every reader of the list asks of an entry.
#pragma once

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

// Whether an entry holds a buffer: not null, and not left without a value
// by a construction that failed.
inline bool usable(const std::unique_ptr<BufferVariant>& entry) {
    return entry && !entry->valueless_by_exception();
}

// Which frame with pixels of its own a list entry holds: its DBOD or SRAW
// buffer. A repeat holds none (it shows another entry's frame), and neither
// does an entry that is not usable; for those the result is a null DBOD
// pointer.
inline RepeatTarget pixel_frame(const std::unique_ptr<BufferVariant>& entry) {
    if (usable(entry)) {
        if (auto* dbod = std::get_if<Buffer_DBOD>(entry.get())) return dbod;
        if (auto* sraw = std::get_if<Buffer_SRAW>(entry.get())) return sraw;
    }
    return static_cast<Buffer_DBOD*>(nullptr);
}

// The same as a plain buffer: null when the entry holds no frame of its own.
inline Buffer* pixel_buffer(const std::unique_ptr<BufferVariant>& entry) {
    return std::visit([](auto* buffer) -> Buffer* { return buffer; }, pixel_frame(entry));
}

// The buffer a repeat entry shows; null for any other entry and for a
// repeat without a target.
inline const Buffer* repeat_target(const std::unique_ptr<BufferVariant>& entry) {
    if (!usable(entry)) return nullptr;
    const auto* repeat = std::get_if<Buffer_SRAW_Repeat>(entry.get());
    return repeat != nullptr ? repeat->target() : nullptr;
}

}  // namespace kes

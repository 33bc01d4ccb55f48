// Non-owning views into the mapped project file.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace kes {

// A pointer into the mapped file and a length in bytes. Owns nothing; valid
// only while the file stays mapped. An empty span has len 0 and a pointer
// that is either null or the position where a search stopped.
struct ByteSpan {
    const uint8_t* ptr = nullptr;
    uint64_t len = 0;
};

// The data pieces of one image chunk, in file order.
using SpanList = std::vector<ByteSpan>;

// What a frame buffer decodes from: one span, or a list of spans.
using SpanSource = std::variant<ByteSpan, SpanList>;

// The whole mapped file as the scanners see it.
struct MapView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

}  // namespace kes

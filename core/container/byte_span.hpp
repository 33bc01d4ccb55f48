// Non-owning views into the project file's bytes.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "container/checked_arithmetic.hpp"

namespace kes {

class FileSource;

// A pointer into the file's bytes and a length. Owns nothing; valid only
// while the file stays open. An empty span has len 0 and a pointer
// that is either null or the position where a search stopped.
struct ByteSpan {
    const uint8_t* ptr = nullptr;
    uint64_t len = 0;
};

// The data pieces of one image chunk, in file order.
using SpanList = std::vector<ByteSpan>;

// The bytes the pieces hold in all (saturating).
inline uint64_t stored_bytes(const SpanList& pieces) {
    uint64_t total = 0;
    for (const ByteSpan& piece : pieces) total = saturating_add(total, piece.len);
    return total;
}

// What a frame buffer decodes from: one span, or a list of spans.
using SpanSource = std::variant<ByteSpan, SpanList>;

// The whole file as the scanners see it: its bytes at their offsets from
// `data`. Bytes of a file read from disk (`source` set) are read into place
// when first needed (load_bytes in file_source.hpp); without a source they
// are all in memory already.
struct FileView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    FileSource* source = nullptr;
};

}  // namespace kes

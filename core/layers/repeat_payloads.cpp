#include "layers/repeat_payloads.hpp"

#include <cstring>

#include "container/bytes.hpp"
#include "container/file_source.hpp"

namespace kes {

namespace {

// Inflate bound for the payload of a repeat chunk.
constexpr uint64_t kRepeatPayloadLimit = uint64_t(64) << 10;

// Reads a big-endian u32 at `at` of the payload; 0 when the payload ends
// before the field does.
uint32_t payload_field(const ByteSpan& payload, uint64_t at) {
    return payload.len >= at + 4 ? read_be32(payload.ptr + at) : 0;
}

}  // namespace

RepeatPayloads::Fields RepeatPayloads::read(const FileView& map, const ByteSpan& span) {
    const BytesToRead bytes(map, span);
    const ByteSpan& stored = bytes.bytes();
    for (const Seen& seen : seen_)
        if (seen.len != 0 && seen.len == stored.len && std::memcmp(seen.bytes, stored.ptr, size_t(seen.len)) == 0)
            return seen.fields;
    if (!inflater_) inflater_.emplace();
    const ByteSpan payload = inflater_->inflate(SpanList{stored}, kRepeatPayloadLimit, 0);
    Fields fields;
    fields.kind = payload_field(payload, 12);
    fields.window = payload_field(payload, 16);
    if (payload.len > 0 && stored.len <= kSeenMax) {
        Seen& seen = seen_[next_seen_++ % kSeenCount];
        seen.len = stored.len;
        std::memcpy(seen.bytes, stored.ptr, size_t(stored.len));
        seen.fields = fields;
    }
    return fields;
}

}  // namespace kes

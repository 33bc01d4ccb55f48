// The walk over a layer's frame chunks, from behind its header to "LEXT".
//
// Each image chunk becomes one buffer: DBOD and SRAW chunks carry pixels of
// their own, repeat chunks (SRAW chunks marked by bytes 15, 27, 31 = 12, 1,
// 100) show an earlier frame again. A repeat chunk whose inflated payload
// names a window M > 1 opens a pattern (loop, ping-pong or random over the M
// frames before it); following repeat chunks continue that pattern until the
// next image with pixels of its own closes it.
#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <utility>

#include "buffers/stream_decoders.hpp"
#include "container/diagnostics.hpp"
#include "container/bytes.hpp"
#include "container/scanners.hpp"
#include "layers/layer.hpp"
#include "layers/pingpong.hpp"
#include "layers/pattern_random.hpp"

namespace kes {

namespace {

constexpr uint32_t kLoop = 1;
constexpr uint32_t kPingPong = 4;
constexpr uint32_t kRandom = 5;

// Inflate bound for the payload of a repeat chunk.
constexpr uint64_t kRepeatPayloadLimit = uint64_t(64) << 10;

bool is_repeat_chunk(const MapView& map, uint64_t pos) {
    if (pos >= map.size || map.size - pos <= 31) return false;
    uint8_t scratch[32];
    const uint8_t* p = peek_bytes(map, pos, 32, scratch);
    return p[15] == 12 && p[27] == 1 && p[31] == 100;
}

// Reads a big-endian u32 at `at` of the payload; 0 when the payload ends
// before the field does.
uint32_t payload_field(const std::vector<uint8_t>& payload, size_t at) {
    return payload.size() >= at + 4 ? read_be32(payload.data() + at) : 0;
}

}  // namespace

void Layer::read_into_layer(const MapView& map, uint64_t& cursor) {
    file = map;
    std::mt19937 gen(layer_seed(clip_index, layer_index, name));

    RepeatTarget last_source{static_cast<Buffer_DBOD*>(nullptr)};
    bool repeat_pending = false;
    uint32_t repeat_kind = 1;
    uint32_t repeat_window = 0;
    uint64_t repeat_base = 0;

    // Plain repeats hold the latest image; pattern repeats are built with the
    // two-argument constructor, which marks them as sampled.
    auto append_repeat = [&](RepeatTarget target, bool sampled) {
        if (sampled) buffers.push_back(std::make_unique<BufferVariant>(std::in_place_index<2>, target, true));
        else buffers.push_back(std::make_unique<BufferVariant>(std::in_place_index<2>, target));
    };

    // An image with pixels of its own (alternative I of the buffer variant,
    // DBOD or SRAW): it becomes the latest image and closes an open pattern.
    auto add_image = [&](auto alternative, auto&&... args) {
        constexpr size_t kAlternative = decltype(alternative)::value;
        auto buffer = std::make_unique<BufferVariant>(std::in_place_index<kAlternative>, frame_size,
                                                      std::forward<decltype(args)>(args)...);
        last_source = &std::get<kAlternative>(*buffer);
        buffers.push_back(std::move(buffer));
        frame_table.push_back(buffers.size() - 1);
        repeat_pending = false;
        repeat_kind = 1;
    };

    // One frame of the open pattern, chosen among the repeat_window entries
    // before repeat_base.
    auto add_pattern_frame = [&]() {
        const int64_t n = int64_t(buffers.size());
        const int64_t b = int64_t(repeat_base);
        const int64_t m = int64_t(repeat_window);
        int64_t i = 0;
        if (repeat_kind == kLoop) {
            i = int64_t(floor_mod(n - b, m)) + (b - m);
            if (i < 0) i = 0;
            diag_print(DiagStream::Out, "current idx: {}, sampled idx: {}, offset: {}\n", n, i, b - m);
        } else if (repeat_kind == kPingPong) {
            // Backwards from the entry before the pattern, starting one
            // period early: step n - b - (2m - 2) + 1.
            i = b - 1 - int64_t(pingpong_position(WideInt(n - b - (2 * m - 2) + 1), uint64_t(m)));
            if (i < 0) i = 0;
        } else if (repeat_kind == kRandom) {
            i = b - m + int64_t(draw_below(gen, repeat_window));
            if (i < 0) i = 0;
        } else {
            return;
        }
        // A position with no entry (a pattern opened before any frame) shows
        // nothing, but still takes its place in the frame numbering.
        RepeatTarget target{static_cast<Buffer_DBOD*>(nullptr)};
        if (uint64_t(i) < buffers.size() && buffers[size_t(i)]) {
            BufferVariant& entry = *buffers[size_t(i)];
            if (auto* dbod = std::get_if<Buffer_DBOD>(&entry)) target = dbod;
            else if (auto* sraw = std::get_if<Buffer_SRAW>(&entry)) target = sraw;
            else if (auto* rep = std::get_if<Buffer_SRAW_Repeat>(&entry))
                target = rep->sampled ? last_source : rep->reference;
        }
        append_repeat(target, true);
    };

    while (true) {
        if (cursor >= map.size) {
            cursor = map.size;  // no "LEXT": the layer ends with the file
            return;
        }
        if (tag_at(map, cursor, "LEXT")) return;

        const uint64_t before = cursor;
        bool handled = true;
        if (!tag_at(map, cursor, "ZCHK")) {
            handled = false;
        } else if (tag_at(map, cursor + 8, "DBOD")) {
            SpanList pieces = seek_ZCHK_DBOD(map, cursor);
            add_image(std::integral_constant<size_t, 0>{}, SpanSource{std::move(pieces)},
                      std::shared_ptr<LayerFrames>(shared_from_this()));
        } else if (tag_at(map, cursor + 8, "SRAW") && is_repeat_chunk(map, cursor)) {
            const ByteSpan span = seek_ZCHK_SRAW(map, cursor);
            // Only the first 20 bytes are read; a payload inflating past
            // 64 KiB is damaged and reads as all zero fields.
            const std::vector<uint8_t> payload = decompress_span_zlib(span, kRepeatPayloadLimit);
            const uint32_t k = payload_field(payload, 12);
            const uint32_t m = payload_field(payload, 16);
            if (m > 1) {
                repeat_base = buffers.size();
                repeat_window = m;
                repeat_kind = k;
                repeat_pending = true;
                add_pattern_frame();
            } else if (repeat_pending) {
                add_pattern_frame();
            } else {
                append_repeat(last_source, false);
            }
        } else if (tag_at(map, cursor + 8, "SRAW")) {
            SpanList pieces = seek_ZCHK_SRAW_VEC(map, cursor);
            const uint64_t frame_index = frame_table.size();
            add_image(std::integral_constant<size_t, 1>{}, SpanSource{std::move(pieces)},
                      std::shared_ptr<LayerFrames>(shared_from_this()), frame_index);
        } else {
            handled = false;
        }
        // Unrecognised bytes, or a chunk the scanner could not read, are
        // stepped over one byte at a time.
        if (!handled || cursor <= before) cursor = before + 1;
    }
}

}  // namespace kes

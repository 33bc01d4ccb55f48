// The walk over a layer's frame chunks, from behind its header to "LEXT".
//
// Each image chunk becomes one buffer: DBOD and SRAW chunks carry pixels of
// their own, repeat chunks (SRAW chunks marked by bytes 15, 27, 31 = 12, 1,
// 100) show an earlier frame again. A repeat chunk whose inflated payload
// names a window M > 1 opens a pattern (loop, ping-pong or random over the M
// frames before it); following repeat chunks continue that pattern until the
// next image with pixels of its own closes it.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "container/diagnostics.hpp"
#include "container/bytes.hpp"
#include "container/checked_arithmetic.hpp"
#include "container/scanners.hpp"
#include "layers/layer.hpp"
#include "layers/pingpong.hpp"
#include "layers/pattern_random.hpp"
#include "layers/repeat_payloads.hpp"

namespace kes {

namespace {

bool is_repeat_chunk(const FileView& map, uint64_t pos) {
    if (pos >= map.size || map.size - pos <= 31) return false;
    uint8_t scratch[32];
    const uint8_t* p = peek_bytes(map, pos, 32, scratch);
    return p[15] == 12 && p[27] == 1 && p[31] == 100;
}

// The kind of a repeat pattern, as stored in its payload. Any other stored
// value is a pattern that adds no frames.
enum class PatternKind : uint32_t { Loop = 1, PingPong = 4, Random = 5 };

// Appends a layer's buffers in walk order and keeps the state the repeat
// chunks need: the latest image with pixels of its own and the open pattern.
class FrameTableBuilder {
public:
    FrameTableBuilder(Layer& layer, RepeatPayloads& repeat_payloads)
        : layer_(layer),
          generator_(layer_seed(layer.clip_index, layer.layer_index, layer.name)),
          repeat_payloads_(repeat_payloads) {}

    void add_dbod(SpanList pieces) {
        require_owner();
        const uint64_t frame_index = layer_.frame_table.size();
        add_image(std::make_unique<BufferVariant>(std::in_place_index<0>, layer_.frame_size,
                                                  SpanSource{std::move(pieces)}, frame_index));
    }

    // An image learns its position among the images, DBOD and SRAW alike.
    void add_sraw(SpanList pieces) {
        require_owner();
        const uint64_t frame_index = layer_.frame_table.size();
        add_image(std::make_unique<BufferVariant>(std::in_place_index<1>, layer_.frame_size,
                                                  SpanSource{std::move(pieces)}, frame_index));
    }

    // A repeat chunk with the stored payload `span`.
    void add_repeat_chunk(const FileView& map, const ByteSpan& span) {
        const RepeatPayloads::Fields fields = repeat_payloads_.read(map, span);
        add_repeat(fields.kind, fields.window);
    }

private:
    // A repeat chunk: a window of more than one frame opens a pattern of the
    // stored kind over the `window` entries before it; without one it
    // continues the open pattern (its own kind is not read), or repeats the
    // latest image when no pattern is open.
    void add_repeat(uint32_t kind, uint32_t window) {
        if (window > 1) {
            pattern_ = Pattern{PatternKind(kind), window, layer_.buffers.size()};
            add_pattern_frame();
        } else if (pattern_) {
            add_pattern_frame();
        } else {
            layer_.buffers.push_back(std::make_unique<BufferVariant>(std::in_place_index<2>, latest_));
        }
    }

    // A layer meets images only when a shared pointer owns it (the clip's
    // list); otherwise std::bad_weak_ptr, the entries added so far staying.
    void require_owner() const {
        if (layer_.weak_from_this().expired()) throw std::bad_weak_ptr();
    }

    // An open pattern: its kind, its window M, and the size of the list when
    // it opened (the window is the M entries just before that).
    struct Pattern {
        PatternKind kind;
        uint32_t window;
        uint64_t base;
    };

    // An image with pixels of its own becomes the latest image and closes an
    // open pattern.
    void add_image(std::unique_ptr<BufferVariant> buffer) {
        latest_ = pixel_frame(buffer);
        layer_.buffers.push_back(std::move(buffer));
        layer_.frame_table.push_back(layer_.buffers.size() - 1);
        pattern_.reset();
    }

    // One frame of the open pattern, marked as sampled. A position before
    // the list's start is taken as its first entry.
    void add_pattern_frame() {
        const int64_t n = int64_t(layer_.buffers.size());
        int64_t i = 0;
        switch (pattern_->kind) {
            case PatternKind::Loop: i = loop_position(n); break;
            case PatternKind::PingPong: i = pingpong_position(n); break;
            case PatternKind::Random: i = random_position(); break;
            default: return;
        }
        const RepeatTarget target = shown_at(std::max<int64_t>(i, 0));
        layer_.buffers.push_back(std::make_unique<BufferVariant>(std::in_place_index<2>, target, true));
    }

    // The window's entries in order from the oldest, again and again.
    int64_t loop_position(int64_t n) const {
        const int64_t b = int64_t(pattern_->base);
        const int64_t m = int64_t(pattern_->window);
        const int64_t i = int64_t(floor_mod(n - b, uint64_t(m))) + (b - m);
        diag_print(DiagStream::Out, "current idx: {}, sampled idx: {}, offset: {}\n", n, std::max<int64_t>(i, 0),
                   b - m);
        return i;
    }

    // Backwards from the entry before the newest, then forwards and back
    // again: the ping-pong over the window, counted back from its newest
    // entry and starting one step in.
    int64_t pingpong_position(int64_t n) const {
        const int64_t b = int64_t(pattern_->base);
        const uint64_t window = pattern_->window;
        return b - 1 - int64_t(kes::pingpong_position(floor_mod(n - b + 1, pingpong_period(window)), window));
    }

    // A window entry drawn from the layer's generator.
    int64_t random_position() {
        return int64_t(pattern_->base) - int64_t(pattern_->window) + int64_t(draw_below(generator_, pattern_->window));
    }

    // What a pattern frame taken from entry `i` shows: the image there; for
    // a repeat made by a pattern, the latest image; for a plain repeat, its
    // target. A position with no entry (a pattern opened before any frame)
    // shows nothing, but still takes its place in the frame numbering.
    RepeatTarget shown_at(int64_t i) const {
        const BufferList& buffers = layer_.buffers;
        if (uint64_t(i) >= buffers.size() || !buffers[size_t(i)]) return static_cast<Buffer_DBOD*>(nullptr);
        if (const auto* repeat = std::get_if<Buffer_SRAW_Repeat>(buffers[size_t(i)].get()))
            return repeat->sampled ? latest_ : repeat->reference;
        return pixel_frame(buffers[size_t(i)]);
    }

    Layer& layer_;
    std::mt19937 generator_;
    RepeatTarget latest_{static_cast<Buffer_DBOD*>(nullptr)};
    std::optional<Pattern> pattern_;
    RepeatPayloads& repeat_payloads_;
};

}  // namespace

void Layer::read_into_layer(const FileView& map, uint64_t& cursor) {
    RepeatPayloads repeat_payloads;
    read_into_layer(map, cursor, repeat_payloads);
}

void Layer::read_into_layer(const FileView& map, uint64_t& cursor, RepeatPayloads& repeat_payloads) {
    file = map;
    FrameTableBuilder table(*this, repeat_payloads);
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
            table.add_dbod(seek_ZCHK_DBOD(map, cursor));
        } else if (tag_at(map, cursor + 8, "SRAW") && is_repeat_chunk(map, cursor)) {
            table.add_repeat_chunk(map, seek_ZCHK_SRAW(map, cursor));
        } else if (tag_at(map, cursor + 8, "SRAW")) {
            table.add_sraw(seek_ZCHK_SRAW_VEC(map, cursor));
        } else {
            handled = false;
        }
        // Unrecognised bytes, or a chunk the scanner could not read, are
        // stepped over one byte at a time.
        if (!handled || cursor <= before) cursor = before + 1;
    }
}

}  // namespace kes

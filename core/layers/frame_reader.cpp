#include "layers/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "buffers/indexed_draw.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/diagnostics.hpp"
#include "container/file_source.hpp"
#include "layers/decode_plan.hpp"
#include "layers/layer.hpp"

namespace kes {

FrameReader::FrameReader(Layer& layer) : layer_(layer), index_(layer, layer.where()) {
    context_.set_layer(&layer);
    context_.set_earlier(this);
}

bool FrameReader::read(int64_t frame, uint8_t* out, uint64_t capacity) {
    DiagCapture quiet(DiagCapture::Discard);  // a frame that does not decode reads as absent
    const std::optional<uint64_t> shown = layer_.position_at_frame(frame);
    std::optional<uint64_t> position;
    bool blank = !shown;
    if (shown) {
        layer_.in_range_cache(*shown);  // the out-of-range error of a lookup
        if (!usable(layer_.buffers[*shown])) blank = true;
        else position = pixel_position(*shown);
    }
    if (blank) {
        if (capacity != 0) std::memset(out, 0, size_t(capacity));
        return true;
    }
    if (!position) return false;  // a repeat without a target

    check_unchanged(layer_.file);
    Frame got = at_hand(*position);  // copied from, costing nothing more
    try {
        // The frame being made, and the buffers its decoding keeps in flight.
        if (!got) {
            const uint64_t scratch = scratch_for(*position);
            working_.grow(layer_.frame_size.bytes() + scratch, "reading a frame of " + layer_.where());
            scratch_reserved_ = scratch;
            got = frame_at(*position);
        }
    } catch (const FileChangedError& e) {
        // A piece the file no longer holds in full.
        held_.clear();
        working_.release();
        scratch_reserved_ = 0;
        recent_.clear();
        index_.clear();
        throw layer_.file_changed(e, "reading");
    } catch (...) {
        held_.clear();
        working_.release();
        scratch_reserved_ = 0;
        throw;
    }
    held_.clear();
    working_.release();
    scratch_reserved_ = 0;
    try {
        check_unchanged(layer_.file);
    } catch (const FileChangedError& e) {
        // What was read since is not the project's.
        recent_.clear();
        index_.clear();
        throw layer_.file_changed(e, "reading");
    }
    if (!got || !*got) return false;
    const Bytes& bytes = **got;
    const uint64_t copied = std::min<uint64_t>(bytes.size(), capacity);
    if (copied != 0) std::memcpy(out, bytes.data(), size_t(copied));
    if (copied != capacity) std::memset(out + copied, 0, size_t(capacity - copied));
    return true;
}

std::vector<uint64_t> FrameReader::draws_from(uint64_t position) {
    if (position >= layer_.buffers.size() || !usable(layer_.buffers[position])) return {};
    const BufferVariant& entry = *layer_.buffers[position];
    if (std::holds_alternative<Buffer_SRAW_Repeat>(entry)) {
        const std::optional<uint64_t> target = pixel_position(position);
        if (!target) return {};
        return {*target};
    }
    if (!std::holds_alternative<Buffer_SRAW>(entry)) return {};
    return index_.at(position).draws_from;
}

std::optional<uint64_t> FrameReader::pixel_position(uint64_t position) {
    if (!std::holds_alternative<Buffer_SRAW_Repeat>(*layer_.buffers[position])) return position;
    // The target lies earlier in the list.
    const std::optional<uint64_t> target = layer_.repeat_target_position(position);
    if (!target || *target >= position) return std::nullopt;
    return target;
}

FrameReader::Frame FrameReader::at_hand(uint64_t position) {
    const Buffer* own = pixel_buffer(layer_.buffers[position]);
    // The buffer's own frame, not owned by the reader: it lives until the
    // layer is cleared, which does not happen while a frame is read.
    if (own != nullptr && own->has_buffer()) return Frame(Frame(), &own->cache);
    return recent_.find(position);
}

// What making the frame at `position` holds besides the frame, whichever
// way it is made; the SRAW tables are left to the reader's decoding
// context, which counts them itself, and the stored data to LoadedPieces.
uint64_t FrameReader::scratch_for(uint64_t position) {
    const bool sraw = std::holds_alternative<Buffer_SRAW>(*layer_.buffers[position]);
    const IndexedFrame* indexed = sraw ? &index_.at(position) : nullptr;
    const MakingCost decoded = making_cost(layer_, index_, position, false);
    uint64_t scratch = decoded.scratch - std::min(decoded.scratch, decoded.tables);
    if (indexed != nullptr && indexed->simple)
        scratch = std::max(scratch, making_cost(layer_, index_, position, true).scratch);
    return scratch;
}

FrameReader::Frame FrameReader::frame_at(uint64_t position) {
    if (Frame f = at_hand(position)) return f;
    if (!std::holds_alternative<Buffer_SRAW>(*layer_.buffers[position])) return decode_one(position);
    const IndexedFrame& indexed = index_.at(position);
    if (indexed.outcome == IndexedFrame::Fails) return std::make_shared<const FrameCache>();
    const bool ready = std::all_of(indexed.draws_from.begin(), indexed.draws_from.end(),
                                   [&](uint64_t d) {
                                       const auto it = held_.find(d);
                                       return (it != held_.end() && it->second) || at_hand(d) != nullptr;
                                   });
    // Reading in order: the frames it draws from are at hand.
    if (ready) return decode_one(position);
    if (indexed.simple) return draw_from_index(position);
    return decode_in_order(position);
}

FrameReader::Frame FrameReader::decode_one(uint64_t position) {
    for (uint64_t d : draws_from(position))
        if (held_.count(d) == 0) held_[d] = at_hand(d);
    FrameCache decoded;
    {
        const LoadedPieces loaded(layer_, position);
        decoded = std::visit(
            [&](auto& buffer) -> FrameCache {
                using B = std::decay_t<decltype(buffer)>;
                if constexpr (std::is_same_v<B, Buffer_SRAW_Repeat>) return std::nullopt;
                else return buffer.decode(context_);
            },
            *layer_.buffers[position]);
    }
    Frame f = std::make_shared<const FrameCache>(std::move(decoded));
    recent_.put(position, f);
    return f;
}

FrameReader::Frame FrameReader::draw_from_index(uint64_t position) {
    Bytes frame;
    // The frames copied from stay held until the drawing is done.
    std::vector<Frame> used;
    draw_frame_from_index(
        layer_, index_, position,
        [&](uint64_t q) -> const Bytes* {
            Frame f = at_hand(q);
            if (!f || !*f) return nullptr;
            used.push_back(f);
            return &**f;
        },
        std::nullopt, context_, frame);
    Frame f = std::make_shared<const FrameCache>(std::move(frame));
    recent_.put(position, f);
    return f;
}

FrameReader::Frame FrameReader::decode_in_order(uint64_t position) {
    // The frames needed that are not at hand, found from `position` back,
    // and for each the last needed frame that reads it.
    std::vector<char> needed(size_t(position + 1), 0);
    std::vector<uint64_t> last_reader(size_t(position + 1), 0);
    needed[position] = 1;
    for (uint64_t q = position + 1; q-- > 0;) {
        if (!needed[q]) continue;
        for (uint64_t d : draws_from(q)) {
            if (d >= q) continue;
            last_reader[d] = std::max(last_reader[d], q);
            if (needed[d] || held_.count(d) != 0) continue;
            // Held from now on: decoding the others may evict it from the
            // recent reads.
            if (Frame f = at_hand(d)) held_[d] = std::move(f);
            else needed[d] = 1;
        }
    }
    const uint64_t frame_bytes = layer_.frame_size.bytes();
    for (uint64_t q = 0; q <= position; ++q) {
        if (!needed[q]) continue;
        // The frame, and room for its decoding beyond what is reserved.
        const uint64_t scratch = scratch_for(q);
        working_.grow(frame_bytes + (scratch > scratch_reserved_ ? scratch - scratch_reserved_ : 0),
                      "reading a frame of " + layer_.where());
        scratch_reserved_ = std::max(scratch_reserved_, scratch);
        held_[q] = decode_one(q);
        for (uint64_t d : draws_from(q))
            if (d < q && last_reader[d] <= q && held_.erase(d) != 0) working_.resize(working_.bytes() - frame_bytes, "");
    }
    return held_[position];
}

const FrameCache& FrameReader::decoded_frame(uint64_t position) {
    auto it = held_.find(position);
    if (it == held_.end() || !it->second) it = held_.insert_or_assign(position, at_hand(position)).first;
    static const FrameCache kNone;
    return it->second ? *it->second : kNone;
}

bool Layer::read_frame(int64_t frame, uint8_t* out, uint64_t capacity) { return reader().read(frame, out, capacity); }

std::vector<uint64_t> Layer::draws_from(uint64_t position) { return reader().draws_from(position); }

FrameReader& Layer::reader() {
    if (!reader_) reader_ = std::make_shared<FrameReader>(*this);
    return *reader_;
}

void Layer::keep_frames_read(uint64_t bytes) {
    if (reader_) reader_->trim_cache(bytes);
}

void Layer::drop_frames_read() {
    if (reader_) reader_->drop_cache();
}

}  // namespace kes

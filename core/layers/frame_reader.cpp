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
        if (!got) got = frame_at(*position);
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
    // The buffer's own frame, not owned by the reader: it lives until the
    // layer is cleared, which does not happen while a frame is read.
    if (own_frame(position)) return Frame(Frame(), &pixel_buffer(layer_.buffers[position])->cache);
    return recent_.find(position);
}

bool FrameReader::own_frame(uint64_t position) const {
    const Buffer* own = pixel_buffer(layer_.buffers[position]);
    return own != nullptr && own->has_buffer();
}

// The frames making the one at `position` needs, made in list order as
// the decoding plan says (from the frames at hand), each counted before it
// is made with what making it holds besides the frame, and each let go
// once no later one reads it.
FrameReader::Frame FrameReader::frame_at(uint64_t position) {
    if (Frame f = at_hand(position)) return f;
    // At hand, asked without making a recent read the most recent.
    const auto given = [this](uint64_t q) { return own_frame(q) || recent_.holds(q); };
    std::optional<DecodePlan> plan;
    std::map<uint64_t, uint64_t> last_reader;
    // A recent read the plan counted on may be given back to the budget (by
    // any thread) before it is held: then the plan is made again without it.
    for (bool held = false; !held;) {
        held_.clear();
        last_reader.clear();
        plan.emplace(layer_, index_, nullptr);
        plan->without_lines();
        plan->given(given);
        std::vector<char> asked(size_t(position + 1), 0);
        asked[position] = 1;
        // False only for a reference to a later frame, which the index never
        // lets through: decoding the frame alone then tells what it shows.
        if (!plan->plan(std::move(asked), false)) return decode_one(position);
        // The frames at hand that frames to make read are held from now on:
        // making the others may evict them from the recent reads.
        held = true;
        for (uint64_t q : plan->order())
            for (uint64_t s : plan->sources(q)) {
                last_reader[s] = q;
                if (plan->route(s) != DecodePlan::Route::Skip || held_.count(s) != 0) continue;
                held_[s] = at_hand(s);
                held = held && held_[s] != nullptr;
            }
    }
    const uint64_t frame_bytes = layer_.frame_size.bytes();
    std::vector<char> made(size_t(position + 1), 0);
    for (uint64_t q : plan->order()) {
        // The frame, and room for its making beyond what is reserved (the
        // SRAW tables are left to the reader's decoding context, which
        // counts them itself, and the stored data to LoadedPieces).
        const uint64_t scratch = plan->scratch(q) - std::min(plan->scratch(q), plan->tables(q));
        working_.grow(frame_bytes + (scratch > scratch_reserved_ ? scratch - scratch_reserved_ : 0),
                      "reading a frame of " + layer_.where());
        scratch_reserved_ = std::max(scratch_reserved_, scratch);
        held_[q] = plan->route(q) == DecodePlan::Route::Draw ? draw_from_index(q) : decode_one(q);
        made[q] = 1;
        for (uint64_t s : plan->sources(q)) {
            if (last_reader[s] != q || s == position) continue;
            held_.erase(s);
            if (made[s]) working_.resize(working_.bytes() - frame_bytes, "");
        }
    }
    return held_[position];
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
            const auto it = held_.find(q);
            Frame f = it != held_.end() && it->second ? it->second : at_hand(q);
            if (!f || !*f) return nullptr;
            used.push_back(f);
            return &**f;
        },
        std::nullopt, context_, frame);
    Frame f = std::make_shared<const FrameCache>(std::move(frame));
    recent_.put(position, f);
    return f;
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

#include "layers/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "buffers/block_grid.hpp"
#include "buffers/decode_limits.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/diagnostics.hpp"
#include "container/file_source.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// Copies block `from` of `src` into block `to` of `dst` (both frames
// `width` wide; the blocks have the same shape).
void copy_block(uint8_t* dst, const BlockRect& to, const uint8_t* src, const BlockRect& from, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memcpy(dst + pixel_offset(to.x0, to.y0 + i, width), src + pixel_offset(from.x0, from.y0 + i, width),
                    size_t(to.cols * 4));
}

// Writes a packed block (rows of to.cols pixels back to back) into block `to`.
void draw_packed(uint8_t* dst, const BlockRect& to, const uint8_t* packed, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memcpy(dst + pixel_offset(to.x0, to.y0 + i, width), packed + i * to.cols * 4, size_t(to.cols * 4));
}

void fill_white(uint8_t* dst, const BlockRect& to, uint64_t width) {
    for (uint64_t i = 0; i < to.rows; ++i)
        std::memset(dst + pixel_offset(to.x0, to.y0 + i, width), 255, size_t(to.cols * 4));
}

}  // namespace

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
            working_.grow(layer_.frame_size.bytes() + decode_scratch_bytes(layer_.frame_size),
                          "reading a frame of " + layer_.where());
            got = frame_at(*position);
        }
    } catch (const FileChangedError& e) {
        // A piece the file no longer holds in full.
        held_.clear();
        working_.release();
        recent_.clear();
        index_.clear();
        throw layer_.file_changed(e, "reading");
    } catch (...) {
        held_.clear();
        working_.release();
        throw;
    }
    held_.clear();
    working_.release();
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
    const auto* repeat = std::get_if<Buffer_SRAW_Repeat>(layer_.buffers[position].get());
    if (repeat == nullptr) return position;
    const Buffer* target = repeat->target();
    if (target == nullptr) return std::nullopt;
    // The frame table gives the target's list position from its position
    // among the images; it lies earlier in the list.
    const uint64_t image = repeat->target_frame_index();
    if (image >= layer_.frame_table.size()) return std::nullopt;
    const uint64_t q = layer_.frame_table[image];
    if (q >= position || pixel_buffer(layer_.buffers[q]) != target) return std::nullopt;
    return q;
}

FrameReader::Frame FrameReader::at_hand(uint64_t position) {
    const Buffer* own = pixel_buffer(layer_.buffers[position]);
    // The buffer's own frame, not owned by the reader: it lives until the
    // layer is cleared, which does not happen while a frame is read.
    if (own != nullptr && own->has_buffer()) return Frame(Frame(), &own->cache);
    return recent_.find(position);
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
    if (indexed.simple) return draw_from_index(position, indexed);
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

FrameReader::Frame FrameReader::draw_from_index(uint64_t position, const IndexedFrame& indexed) {
    const FrameSize& size = layer_.frame_size;
    const uint64_t width = size.width(), height = size.height(), bs = indexed.block_size;
    Bytes frame;
    frame.resize(size_t(size.bytes()));
    if (indexed.blocks.empty() && !frame.empty()) std::memset(frame.data(), 255, frame.size());

    // Blocks grouped by the frame whose pixel record they show, so that each
    // such frame is inflated once.
    std::vector<std::pair<BlockSource, uint64_t>> drawn;
    for (uint64_t n = 0; n < indexed.blocks.size(); ++n) {
        const BlockSource& s = indexed.blocks[n];
        if (s.position == BlockSource::kWhite) fill_white(frame.data(), place_block(n, bs, width, height), width);
        else drawn.emplace_back(s, n);
    }
    std::sort(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) {
        return a.first.position != b.first.position ? a.first.position < b.first.position
                                                     : a.first.record < b.first.record;
    });
    for (size_t i = 0; i < drawn.size();) {
        const uint64_t from = drawn[i].first.position;
        size_t end = i;
        while (end < drawn.size() && drawn[end].first.position == from) ++end;
        const Frame decoded = at_hand(from);
        if (decoded && *decoded && (*decoded)->size() == frame.size()) {
            for (; i < end; ++i)
                copy_block(frame.data(), place_block(drawn[i].second, bs, width, height), (*decoded)->data(),
                           place_block(drawn[i].first.record, bs, width, height), width);
            continue;
        }
        // Each record fills its own block exactly (so says the index).
        ByteSpan payload;
        {
            const LoadedPieces loaded(layer_, from);
            payload = std::get<Buffer_SRAW>(*layer_.buffers[from]).inflate_payload(context_);
        }
        const IndexedFrame& source = index_.at(from);
        for (; i < end; ++i) {
            const BlockRect to = place_block(drawn[i].second, bs, width, height);
            const SrawRecord& record = source.records[drawn[i].first.record];
            const uint64_t bytes = to.cols * to.rows * 4;
            block_.resize(size_t(bytes));
            uint64_t written = 0;
            // Bytes that no longer match the index (a file changed on disk,
            // reported once the read ends) draw white.
            const bool inside = record.offset <= payload.len && record.length <= payload.len - record.offset;
            if (inside && decode_rle_into(payload.ptr + record.offset, record.length, 0, block_.data(), bytes,
                                          written) &&
                written == bytes)
                draw_packed(frame.data(), to, block_.data(), width);
            else
                fill_white(frame.data(), to, width);
        }
    }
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
        working_.grow(frame_bytes, "reading a frame of " + layer_.where());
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

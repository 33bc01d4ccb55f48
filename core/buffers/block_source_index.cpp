#include "buffers/block_source_index.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "buffers/block_grid.hpp"
#include "buffers/loaded_pieces.hpp"
#include "container/diagnostics.hpp"

namespace kes {

namespace {

bool same_shape(uint64_t a, uint64_t b, uint64_t block_size, const FrameSize& size) {
    const BlockRect ra = place_block(a, block_size, size.width(), size.height());
    const BlockRect rb = place_block(b, block_size, size.width(), size.height());
    return ra.cols != 0 && ra.rows != 0 && ra.cols == rb.cols && ra.rows == rb.rows;
}

// The entries decoding would make of the records, told without decoding a
// pixel: a stream is walked to learn whether it decodes and to how many
// bytes, which is what decides whether it fills its block.
void measure_records(const uint8_t* data, const SrawRecords& parsed, const FrameSize& size,
                     std::vector<SrawEntry>& entries) {
    entries.clear();
    for (const SrawRecord& record : parsed.records) {
        SrawEntry entry;
        if (record.is_reference) {
            entry = reference_entry(record);
        } else if (uint64_t length = 0; measure_rle(data + record.offset, record.length, length)) {
            const uint64_t kept = std::min(length, sraw_record_capacity(record, parsed.block_size, size));
            entry.kind = sraw_record_fills_block(entries.size(), kept, parsed.block_size, size) ? SrawEntry::InFrame
                                                                                             : SrawEntry::Packed;
        }
        entries.push_back(entry);
    }
}

// What a frame's index holds besides its place in the list.
uint64_t held_bytes(const IndexedFrame& f) {
    return f.blocks.held_bytes() + f.records.capacity() * sizeof(IndexedRecord) +
           f.draws_from.capacity() * sizeof(uint64_t);
}

}  // namespace

BlockSource BlockSources::operator[](uint64_t n) const {
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), n,
                                     [](uint64_t block, const Run& run) { return block < run.start(); });
    return std::prev(it)->at(n);
}

void BlockSources::push_back(const BlockSource& source) {
    if (!runs_.empty()) {
        Run& run = runs_.back();
        const uint64_t k = size_ - run.start();
        if (source.position == run.position) {
            const bool steps = (run.first & kSteps) != 0;
            if (source.record == (steps ? run.record + k : run.record)) {
                ++size_;
                return;
            }
            if (k == 1 && source.position < BlockSource::kComplex && source.record == run.record + 1) {
                run.first |= kSteps;
                ++size_;
                return;
            }
        }
    }
    runs_.push_back(Run{size_, source.position, source.record});
    ++size_;
}

void BlockSources::pad_white(uint64_t n) {
    while (size_ < n) {
        if (!runs_.empty() && runs_.back().position == BlockSource::kWhite) {
            size_ = n;
            return;
        }
        push_back(BlockSource{});
    }
}

BlockSource BlockSources::Cursor::at(uint64_t n) {
    const std::vector<Run>& runs = sources_.runs_;
    if (run_ >= runs.size() || runs[run_].start() > n) run_ = 0;
    while (run_ + 1 < runs.size() && runs[run_ + 1].start() <= n) ++run_;
    return runs[run_].at(n);
}

BlockSourceIndex::BlockSourceIndex(const LayerFrames& layer, std::string what)
    : layer_(layer), what_(std::move(what)) {
    context_.set_layer(&layer);
}

const IndexedFrame& BlockSourceIndex::at(uint64_t position) {
    while (frames_.size() <= position) {
        // What the frame's index holds is counted as it is made (in
        // index_frame), the list's own room here.
        if (frames_.size() == frames_.capacity())
            memory_.grow(std::max<uint64_t>(frames_.capacity(), 1) * sizeof(IndexedFrame),
                         "indexing the blocks of " + what_);
        frames_.push_back(index_frame(frames_.size()));
    }
    return frames_[position];
}

BlockSource BlockSourceIndex::follow(const SrawSource& source, uint64_t block_size, uint64_t n) const {
    const uint64_t position = frames_.size();  // the frame being indexed
    const FrameSize& size = std::get<Buffer_SRAW>(*layer_.buffers[position]).size;
    const std::vector<SrawEntry>& entries = context_.entries;
    BlockSource out;
    switch (source.kind) {
        case SrawSource::Record:
            if (entries[source.record].kind != SrawEntry::InFrame || !same_shape(source.record, n, block_size, size))
                out.position = BlockSource::kComplex;
            else
                out = BlockSource{position, source.record};
            return out;
        case SrawSource::Earlier: {
            if (source.position >= position) break;
            const IndexedFrame& earlier = frames_[source.position];
            if (earlier.outcome == IndexedFrame::Fails) return out;  // no frame: nothing drawn
            // The block of the earlier frame at this block's place in this
            // frame's grid, taken from that frame's decoded pixels: drawn
            // whole where the two blocks have the same shape.
            const auto sample = [&] {
                const Buffer* sampled = pixel_buffer(layer_.buffers[source.position]);
                if (sampled == nullptr || sampled->size.width() != size.width() ||
                    sampled->size.height() != size.height() || !same_shape(source.block, n, block_size, size) ||
                    source.block >= BlockSource::kSampled)
                    return false;
                out = BlockSource{source.position, BlockSource::kSampled | source.block};
                return true;
            };
            // A DBOD frame, made from its own data alone.
            if (earlier.outcome == IndexedFrame::NotSraw) {
                if (std::holds_alternative<Buffer_DBOD>(*layer_.buffers[source.position]) && sample()) return out;
                break;
            }
            // A frame whose decoding throws: only decoding tells.
            if (earlier.outcome == IndexedFrame::Throws) break;
            if (earlier.block_size != block_size) {
                if (earlier.samplable() && sample()) return out;
                break;
            }
            // Same block size and frame size: the same grid. A block past it
            // has no pixels and draws nothing.
            if (source.block >= earlier.blocks.size()) return out;
            out = earlier.blocks[source.block];
            if (out.position < BlockSource::kComplex && !same_shape(out.block(), n, block_size, size)) break;
            return out;
        }
        default:
            return out;
    }
    out.position = BlockSource::kComplex;
    return out;
}

IndexedFrame BlockSourceIndex::index_frame(uint64_t position) {
    IndexedFrame f;
    const std::unique_ptr<BufferVariant>& entry = layer_.buffers[position];
    Buffer_SRAW* sraw = entry ? std::get_if<Buffer_SRAW>(entry.get()) : nullptr;
    if (sraw == nullptr) return f;
    f.outcome = IndexedFrame::Fails;
    if (!std::holds_alternative<SpanList>(sraw->source)) return f;

    // What decoding prints is printed when a frame is decoded, not here;
    // whether it prints anything is kept (IndexedFrame::drawable).
    DiagCapture quiet(DiagCapture::Discard);
    const DecodeContext::DropCounted drop{context_};
    ByteSpan payload;
    {
        // The payload is inflated into the context: the pieces can go.
        const LoadedPieces loaded(layer_, position);
        payload = sraw->inflate_payload(context_);
    }
    if (quiet.written() == 0) f.payload_bytes = payload.len;
    SrawRecords& parsed = context_.parsed;
    const FrameSize& size = sraw->size;
    if (!context_.parse_sraw(payload.ptr, payload.len, size)) return f;
    const uint64_t bs = parsed.block_size;
    f.block_size = bs;
    std::vector<SrawEntry>& entries = context_.entries;
    measure_records(payload.ptr, parsed, size, entries);

    const uint64_t grid = grid_blocks(bs, size.width(), size.height());
    // Counted before it is made: a source and a frame drawn from per block,
    // and the records; settled to what the frame keeps at the end.
    const uint64_t counted = BlockSources::most_bytes(grid) + grid * (sizeof(uint64_t) + sizeof(IndexedRecord));
    memory_.grow(counted, "indexing the blocks of " + what_);
    auto settle = [&] { memory_.resize(memory_.bytes() - counted + std::min(counted, held_bytes(f)), what_); };
    f.draws_from.reserve(size_t(grid));
    try {
        const bool drawn = resolve_sraw_blocks(entries, grid, sraw->frame_index, &layer_,
                                               [&](uint64_t n, const SrawSource& source) {
                                                   if (source.kind == SrawSource::Earlier)
                                                       f.draws_from.push_back(source.position);
                                                   f.blocks.push_back(follow(source, bs, n));
                                               });
        // Blocks without a record draw nothing.
        f.blocks.pad_white(grid);
        f.outcome = drawn ? IndexedFrame::Drawn : IndexedFrame::Fails;
    } catch (const std::out_of_range&) {
        f.outcome = IndexedFrame::Throws;
    }
    std::sort(f.draws_from.begin(), f.draws_from.end());
    f.draws_from.erase(std::unique(f.draws_from.begin(), f.draws_from.end()), f.draws_from.end());
    f.draws_from.shrink_to_fit();
    if (f.outcome != IndexedFrame::Drawn) {
        f.blocks = {};
        settle();
        return f;
    }
    f.blocks.shrink_to_fit();
    f.simple = true;
    std::vector<uint64_t> shown;
    BlockSources::Cursor blocks(f.blocks);
    for (uint64_t n = 0; n < grid; ++n) {
        const BlockSource b = blocks.at(n);
        f.simple = f.simple && b.position != BlockSource::kComplex;
        f.sampled = f.sampled || b.sampled();
        if (b.position == position && b.is_record()) shown.push_back(b.record);
    }
    f.drawable = f.simple && quiet.written() == 0 &&
                 std::none_of(entries.begin(), entries.end(), [](const SrawEntry& e) { return e.kind == SrawEntry::Failed; });
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    f.records.reserve(shown.size());
    for (uint64_t r : shown) f.records.push_back(IndexedRecord{r, parsed.records[r].offset, parsed.records[r].length});
    settle();
    return f;
}

const IndexedRecord* IndexedFrame::find_record(uint64_t record) const {
    const auto it = std::lower_bound(records.begin(), records.end(), record,
                                     [](const IndexedRecord& r, uint64_t n) { return r.record < n; });
    return it != records.end() && it->record == record ? &*it : nullptr;
}

}  // namespace kes

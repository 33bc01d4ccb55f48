// The open sequence: one forward pass of the read cursor over the project
// file, building the records and the clips with their layers.
#include "model/file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "container/file_source.hpp"
#include "container/header_records.hpp"
#include "container/report_format.hpp"
#include "container/scanners.hpp"
#include "buffers/frame_size.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

// Where the blocks before the clips are found. The thumbnail pixel block is
// followed by four blocks that are passed over; the shot block is the fifth.
constexpr uint64_t kInfoSkip = 1;
constexpr uint64_t kInfoWindow = 100;
constexpr uint64_t kThumbSkip = 1;
constexpr uint64_t kThumbWindow = 100;
constexpr uint64_t kThumbPixelsSkip = 0;
constexpr uint64_t kShotSkip = 4;
constexpr uint64_t kShotWindow = 4096;
constexpr uint64_t kClipSkip = 1;
constexpr uint64_t kClipWindow = 2048;

// Builds a record type from the header block `span`; a number that does not
// read names the block and its byte offset in the file.
template <typename Record>
Record read_header_block(const FileView& map, const ByteSpan& span, const char* block) {
    try {
        return Record(file_read_header(span));
    } catch (const data::NumberReadError& e) {
        throw e.within(fmt::format("{} header block at byte {}", block, span.ptr - map.data));
    }
}

}  // namespace

File::File(const FileView& map) {
    // Bytes read from a file that changed meanwhile may come from both its
    // old and its new content: a change seen at the end wins over whatever
    // the open sequence made of them, including the error it threw.
    try {
        open_sequence(map);
    } catch (...) {
        check_unchanged(map);
        throw;
    }
    check_unchanged(map);
}

void File::open_sequence(const FileView& map) {
    cursor = 0;
    // The report looks at what each step found; it changes nothing the
    // steps read, and an error still ends the open.
    IntegrityCheck check(map, problems);

    const BlockRecord info_block = seek_header(map, cursor, kInfoSkip, kInfoWindow);
    info_found = info_block.found() && info_block.payload.len > 0;
    check.project_info_block(info_block);
    info = read_header_block<FileInfo>(map, info_block.payload, "project information");
    const BlockRecord thumb_block = seek_header(map, cursor, kThumbSkip, kThumbWindow);
    check.header_block(thumb_block, "thumbnail");
    thumb_info = read_header_block<ThumbInfo>(map, thumb_block.payload, "thumbnail");
    // Only moves the cursor over the thumbnail pixels; they are not read.
    check.thumbnail_pixels(seek_3byteimbuffer(map, cursor, kThumbPixelsSkip));
    const BlockRecord shot_block = seek_header(map, cursor, kShotSkip, kShotWindow);
    check.header_block(shot_block, "shot");
    shot = read_header_block<Shot>(map, shot_block.payload, "shot");

    clip_cycle(map, check);
}

void File::clip_cycle(const FileView& map) {
    std::vector<Problem> unused;
    IntegrityCheck check(map, unused);
    clip_cycle(map, check);
}

void File::clip_cycle(const FileView& map, IntegrityCheck& check) {
    // Every layer has the project's frame size. It is checked once, when the
    // first layer is about to be built, so that a project without layers
    // opens whatever its canvas size says.
    bool have_frame_size = false;
    FrameSize frame_size;
    RepeatPayloads repeat_payloads;

    for (;;) {
        const uint64_t clip_start = cursor;

        const uint64_t clip_index = clips.size();
        const BlockRecord clip_block = seek_header(map, cursor, kClipSkip, kClipWindow);
        check.header_block(clip_block, "clip", clip_index);
        clips.push_back(std::make_unique<Clip>(read_header_block<Clip>(map, clip_block.payload, "clip")));
        Clip& clip = *clips.back();

        // Moves the cursor past the clip's "XS24" chunk.
        seek_3bytimbuffer_XS24(map, cursor);

        WalkNext walk = WalkNext::layer;
        bool header_missing = false;
        while (walk == WalkNext::layer) {
            const LayerHeaderRecord found = seek_layer_header(map, cursor);
            if (!found.found()) {
                // No further layer header: the document holds what was read.
                header_missing = true;
                if (clip.layers.empty()) check.clip_without_layer(clip_start, clip_index, clip_block, found);
                else check.layer_header_missing(found, clip_index, clip.layers.size());
                break;
            }
            const ByteSpan& header = found.header;
            if (!have_frame_size) {
                frame_size = FrameSize::checked(info.width, info.height);
                have_frame_size = true;
            }
            const uint64_t layer_index = clip.layers.size();
            // The layer reads its header once; a short one in a file comes
            // with the looks that found it.
            std::shared_ptr<Layer> layer;
            {
                const BytesToRead header_bytes(map, header);
                layer = std::make_shared<Layer>(header_bytes.bytes(), clip_index, layer_index, frame_size);
            }
            clip.layers.push_back(layer);
            layer->read_into_layer(map, cursor, repeat_payloads);
            check.layer_frames(*layer, static_cast<uint64_t>(header.ptr - map.data));

            const WalkRecord end = seek_LEXT_UDAT_STCK_FCFG(map, cursor);
            walk = end.next;
            if (end.cut) check.layer_end_cut(*layer, *end.cut);
        }

        // A clip header without any layer after it (trailing bytes, a cut
        // file) is not a clip: every clip in the document has a layer.
        if (clip.layers.empty()) clips.pop_back();
        if (clips.empty() && (header_missing || walk != WalkNext::clip)) check.no_clips(clip_start);

        if (header_missing || walk != WalkNext::clip) return;
        // The walk promises another clip; stop when nothing is left to read
        // or the last pass made no progress, so the cycle cannot spin.
        if (cursor >= map.size || cursor <= clip_start) return;
    }
}

std::string File::layers_report() const {
    std::string out;
    for (const auto& clip : clips) {
        out += clip->report() + "\n";
        for (const auto& layer : clip->layers) out += layer->name + "\n" + layer->report() + "\n";
    }
    return out;
}

void File::print_layers() const { print_report(layers_report()); }

}  // namespace kes

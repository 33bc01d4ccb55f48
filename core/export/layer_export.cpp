// Layer frame export: the entry points, and the whole-layer decoding that
// the streaming export (streaming_export.cpp) falls back to.
//
// Whole-layer decoding: the layer is decoded first, then the calling thread
// looks every frame up, in frame order; the encoding and writing of the PNG
// files may run on the threads of an WorkPool. Each frame's lines
// ("Writing out ..." and any message of the PNG writer) are collected where
// it is encoded and passed on by the calling thread in frame order, so the
// output is the same as when every frame is written in turn on the calling
// thread. At most two frames per pool thread are in flight; they point into
// the layer's decoded frames.
#include "export/layer_export.hpp"

#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/file_numbering.hpp"
#include "export/frame_errors.hpp"
#include "export/frame_output.hpp"
#include "export/frame_sequence.hpp"
#include "export/png_writer.hpp"
#include "export/streaming_export.hpp"
#include "export/safe_name.hpp"
#include "layers/frame_pool.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

// Announces one frame and writes its file; the file's size, if written.
std::optional<uint64_t> write_frame(const ExportOptions& options, const fs::path& file, const std::string& shown,
                                    const Bytes& pixels, const FrameSize& size) {
    announce_frame(options, shown);
    return write_png_rgba(file, shown, pixels, size.width(), size.height());
}

// Releases the layer's decoded frames when the export ends, however it ends.
struct DecodedLayer {
    Layer& layer;
    explicit DecodedLayer(Layer& l) : layer(l) {}
    ~DecodedLayer() { layer.clear_layer_contents(); }
    DecodedLayer(const DecodedLayer&) = delete;
    DecodedLayer& operator=(const DecodedLayer&) = delete;
};

// The frames handed to the pool and not yet passed on, oldest first.
class FramesInFlight {
public:
    explicit FramesInFlight(const ExportOptions& options) : options_(options) {}
    // Frames still in flight when an error ends the export are waited for:
    // they read the layer's decoded frames, which are released after this.
    ~FramesInFlight() {
        for (auto& f : pending_)
            if (f.valid()) f.wait();
    }
    FramesInFlight(const FramesInFlight&) = delete;
    FramesInFlight& operator=(const FramesInFlight&) = delete;

    void write(fs::path file, std::string shown, const Bytes* pixels, const FrameSize& size) {
        if (options_.pool == nullptr) {
            passed_on(shown, write_frame(options_, file, shown, *pixels, size));
            return;
        }
        if (pending_.size() >= 2 * size_t(options_.pool->size())) pass_on_oldest();
        pending_.push_back(options_.pool->submit([&options = options_, file = std::move(file), shown = std::move(shown),
                                                  pixels, size] {
            DiagCapture capture;
            const std::optional<uint64_t> bytes = write_frame(options, file, shown, *pixels, size);
            return Written{shown, bytes, capture.take()};
        }));
    }

    // Passes on every frame in flight; returns the failures of the export.
    uint64_t finish() {
        while (!pending_.empty()) pass_on_oldest();
        return failures_;
    }

private:
    struct Written {
        std::string shown;
        std::optional<uint64_t> bytes;
        std::vector<DiagCapture::Line> lines;
    };

    void pass_on_oldest() {
        std::future<Written> oldest = std::move(pending_.front());
        pending_.pop_front();
        const Written w = oldest.get();
        diag_replay(w.lines);
        passed_on(w.shown, w.bytes);
    }

    void passed_on(const std::string& shown, std::optional<uint64_t> bytes) {
        if (!bytes) ++failures_;
        if (options_.frame_written) options_.frame_written(WrittenFrame{shown, bytes});
    }

    const ExportOptions& options_;
    std::deque<std::future<Written>> pending_;
    uint64_t failures_ = 0;
};

// The first frame of the layer left undecoded by a decoding that failed.
int64_t first_undecoded_frame(Layer& layer) {
    for (uint64_t k = 0; k < layer.buffers.size(); ++k) {
        const std::unique_ptr<BufferVariant>& entry = layer.buffers[k];
        if (!usable(entry)) continue;
        if (!layer.in_range_cache(k)->has_value())
            return static_cast<int64_t>(static_cast<uint64_t>(layer.frame_offset) + k);
    }
    return layer.frame_offset;
}

uint64_t export_whole_layer(Layer& layer, const LayerTarget& target, const std::string& prefix,
                            const FrameSequence& frames, const ExportOptions& options) {
    const DecodedLayer decoded(layer);
    try {
        // The threads that encode decode first: the two never overlap.
        layer.cache_layer_contents(options.pool != nullptr ? options.pool->size() : 1, options.cancellation);
    } catch (const std::out_of_range& e) {
        throw FrameOutOfRange(frame_error(layer, target, first_undecoded_frame(layer),
                                    fmt::format("a block refers to a frame the layer does not hold ({})", e.what())));
    }

    FramesInFlight in_flight(options);
    // The shared blank frame holds no bytes; its zeros are made when the
    // first frame outside the layer is written, once for the whole export.
    Bytes blank_pixels;
    MemoryReservation blank_reserved;
    for (uint64_t j = 0; j < frames.size(); ++j) {
        check_cancelled(options.cancellation);
        const int64_t f = frames.at(j);
        const int64_t number = file_number(options, frames, j);
        const std::string shown = shown_path(target.dir, prefix, target, number);
        const Bytes* pixels = nullptr;
        // On an error, the earlier frames' lines first, then this
        // frame's, as a serial export prints them.
        try {
            const FrameCache* cache = layer.get_cache_at_frame(f);
            if (cache == layer.blank_frame.get()) {
                if (blank_pixels.empty()) {
                    blank_reserved.grow(layer.frame_size.bytes(),
                                        fmt::format("the transparent frame of {}", layer.where()));
                    blank_pixels.assign(layer.frame_size.bytes(), 0);
                }
                pixels = &blank_pixels;
            } else {
                pixels = &cache->value();
            }
        } catch (const std::bad_optional_access&) {
            in_flight.finish();
            if (options.skip_undecoded_frames) {
                diag_print(DiagStream::Err, "Skipped {}: the frame could not be decoded\n", shown);
                continue;
            }
            ShownFrame nothing;
            nothing.kind = ShownFrame::NotDecoded;
            throw_frame_error(layer, target, f, number, nothing, options);
        } catch (const std::out_of_range& e) {
            in_flight.finish();
            ShownFrame nothing;
            nothing.kind = ShownFrame::NoFrames;
            nothing.error = e.what();
            throw_frame_error(layer, target, f, number, nothing, options);
        }
        in_flight.write(options.root / shown, shown, pixels, layer.frame_size);
    }
    return in_flight.finish();
}

// Writes `frames` into target.dir, streaming when it can.
// A template may put a layer's files into directories of their own (by
// clip, layer or even frame): each is created, inside the root, before the
// first file goes into it.
void create_template_directories(const LayerTarget& target, const std::string& prefix, const FrameSequence& frames,
                                 const ExportOptions& options) {
    std::set<fs::path> made;
    for (uint64_t j = 0; j < frames.size(); ++j) {
        const fs::path parent = fs::path(shown_path(target.dir, prefix, target, file_number(options, frames, j))).parent_path();
        if (parent.empty() || !made.insert(parent).second) continue;
        fs::create_directories(options.root / parent);
    }
}

uint64_t export_frames(Layer& layer, const LayerTarget& given, const FrameSequence& frames, bool decode_all,
                       const ExportOptions& options) {
    LayerTarget target = given;
    target.naming = &options.naming;
    const std::string prefix = file_prefix(layer, target);
    if (options.naming.name_template)
        create_template_directories(target, prefix, frames, options);
    else
        create_export_directory(options.root / fs::path(target.dir));
    uint64_t failures = 0;
    if (!options.whole_layer && !options.skip_undecoded_frames && export_streaming(layer, target, prefix, frames, decode_all, options, failures))
        return failures;
    return export_whole_layer(layer, target, prefix, frames, options);
}

}  // namespace

uint64_t dump_frames(Layer& layer, const LayerTarget& target, const ExportOptions& options) {
    // The layer's own frames: buffers[k] is shown at frame_offset + k.
    const std::optional<Layer::OwnFrames> own = layer.frame_range();
    return export_frames(layer, target, own ? FrameSequence::run(own->first, own->last) : FrameSequence::none(), true,
                         options);
}

uint64_t dump_frames_markin_markout(Layer& layer, const LayerTarget& target, int64_t from_frame, int64_t to_frame,
                                    const ExportOptions& options) {
    return export_frames(layer, target, FrameSequence::run(from_frame, to_frame), true, options);
}

uint64_t dump_chosen_frames(Layer& layer, const LayerTarget& target, const std::vector<int64_t>& frames,
                            const ExportOptions& options) {
    return export_frames(layer, target, FrameSequence::list(frames), false, options);
}

}  // namespace kes

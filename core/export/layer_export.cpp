// Layer frame export.
//
// The calling thread looks every frame up, in frame order; the encoding and
// writing of the PNG files may run on the threads of an EncodePool. Each
// frame's lines ("Writing out ..." and any message of the PNG writer) are
// collected where it is encoded and passed on by the calling thread in frame
// order, so the output is the same as when every frame is written in turn on
// the calling thread. At most two frames per pool thread are in flight; they
// point into the layer's decoded frames, so the memory an export holds is the
// decoded layer and nothing per frame.
#include "export/layer_export.hpp"

#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "container/diagnostics.hpp"
#include "export/encode_pool.hpp"
#include "export/frame_errors.hpp"
#include "export/png_writer.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

struct FrameRange {
    int64_t first = 0;
    int64_t last = 0;
};

// Announces one frame and writes its file.
bool write_frame(const fs::path& file, const std::string& shown, const Bytes& pixels, const FrameSize& size) {
    diag_print(DiagStream::Out, "Writing out {}\n", shown);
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
            if (!write_frame(file, shown, *pixels, size)) ++failures_;
            if (options_.frame_written) options_.frame_written();
            return;
        }
        if (pending_.size() >= 2 * size_t(options_.pool->size())) pass_on_oldest();
        pending_.push_back(options_.pool->submit([file = std::move(file), shown = std::move(shown), pixels, size] {
            DiagCapture capture;
            const bool ok = write_frame(file, shown, *pixels, size);
            return Written{ok, capture.take()};
        }));
    }

    // Passes on every frame in flight; returns the failures of the export.
    uint64_t finish() {
        while (!pending_.empty()) pass_on_oldest();
        return failures_;
    }

private:
    struct Written {
        bool ok;
        std::vector<DiagCapture::Line> lines;
    };

    void pass_on_oldest() {
        std::future<Written> oldest = std::move(pending_.front());
        pending_.pop_front();
        const Written w = oldest.get();
        diag_replay(w.lines);
        if (!w.ok) ++failures_;
        if (options_.frame_written) options_.frame_written();
    }

    const ExportOptions& options_;
    std::deque<std::future<Written>> pending_;
    uint64_t failures_ = 0;
};

// The first frame of the layer left undecoded by a decoding that failed.
int64_t first_undecoded_frame(Layer& layer) {
    for (uint64_t k = 0; k < layer.buffers.size(); ++k) {
        const std::unique_ptr<BufferVariant>& entry = layer.buffers[k];
        if (!entry || entry->valueless_by_exception()) continue;
        if (!layer.in_range_cache(k)->has_value())
            return static_cast<int64_t>(static_cast<uint64_t>(layer.frame_offset) + k);
    }
    return layer.frame_offset;
}

FrameError where(const Layer& layer, const LayerTarget& target, int64_t frame, const std::string& reason) {
    return FrameError(target.clip_name, up_to_first_zero(layer.name), frame, reason);
}

// The number in the file name of `frame`, the frame of the export that
// starts at `first`.
int64_t file_number(const ExportOptions& options, int64_t frame, int64_t first) {
    if (!options.number_from) return frame;
    const uint64_t number = *options.number_from + (static_cast<uint64_t>(frame) - static_cast<uint64_t>(first));
    const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(number < *options.number_from || number > largest ? largest : number);
}

// Writes the frames of `range` (none when absent or first > last).
uint64_t export_frames(Layer& layer, const LayerTarget& target, std::optional<FrameRange> range,
                       const ExportOptions& options) {
    const fs::path dir(target.dir);
    create_export_directory(options.root / dir);
    const std::string prefix = target.file_prefix ? *target.file_prefix : layer.name_ascii;

    const DecodedLayer decoded(layer);
    try {
        // The threads that encode decode first: the two never overlap.
        layer.cache_layer_contents(options.pool != nullptr ? options.pool->size() : 1);
    } catch (const std::out_of_range& e) {
        throw FrameOutOfRange(where(layer, target, first_undecoded_frame(layer),
                                    fmt::format("a block refers to a frame the layer does not hold ({})", e.what())));
    }

    FramesInFlight in_flight(options);
    // The shared blank frame holds no bytes; its zeros are made when the
    // first frame outside the layer is written, once for the whole export.
    Bytes blank_pixels;
    if (range && range->first <= range->last) {
        // Stop at `last` itself rather than testing f <= last, so that a range
        // ending at the largest frame number does not overflow.
        for (int64_t f = range->first;; ++f) {
            const std::string shown =
                (dir / frame_file_name(prefix, target.label, file_number(options, f, range->first))).string();
            const Bytes* pixels = nullptr;
            // On an error, the earlier frames' lines first, then this
            // frame's, as a serial export prints them.
            try {
                const FrameCache* cache = layer.get_cache_at_frame(f);
                if (cache == layer.blank_frame.get()) {
                    if (blank_pixels.empty()) blank_pixels.assign(layer.frame_size.bytes(), 0);
                    pixels = &blank_pixels;
                } else {
                    pixels = &cache->value();
                }
            } catch (const std::bad_optional_access&) {
                in_flight.finish();
                if (options.skip_undecoded_frames) {
                    diag_print(DiagStream::Err, "Skipped {}: the frame could not be decoded\n", shown);
                    if (f == range->last) break;
                    continue;
                }
                diag_print(DiagStream::Out, "Writing out {}\n", shown);
                throw FrameNotDecoded(where(layer, target, f, "the frame could not be decoded"));
            } catch (const std::out_of_range& e) {
                in_flight.finish();
                diag_print(DiagStream::Out, "Writing out {}\n", shown);
                throw FrameOutOfRange(where(layer, target, f,
                                            layer.buffers.empty()
                                                ? "the layer holds no frames for its repeat mode to show"
                                                : e.what()));
            }
            in_flight.write(options.root / shown, shown, pixels, layer.frame_size);
            if (f == range->last) break;
        }
    }
    return in_flight.finish();
}

}  // namespace

uint64_t dump_frames(Layer& layer, const LayerTarget& target, const ExportOptions& options) {
    const std::optional<Layer::OwnFrames> own = layer.frame_range();
    if (!own) return export_frames(layer, target, std::nullopt, options);
    return export_frames(layer, target, FrameRange{own->first, own->last}, options);
}

uint64_t dump_frames_markin_markout(Layer& layer, const LayerTarget& target, int64_t from_frame, int64_t to_frame, const ExportOptions& options) {
    return export_frames(layer, target, FrameRange{from_frame, to_frame}, options);
}

}  // namespace kes

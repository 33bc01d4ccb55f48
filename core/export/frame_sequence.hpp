// The timeline frames one layer export writes, in the order it writes them,
// and what each one shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/frame_errors.hpp"
#include "export/layer_export.hpp"

namespace kes {

// Either a run of frame numbers (first .. last, both included) or a list.
class FrameSequence {
public:
    static FrameSequence none() { return FrameSequence(); }
    static FrameSequence run(int64_t first, int64_t last) {
        FrameSequence s;
        if (first > last) return s;
        s.first_ = first;
        // Unsigned difference: exact for any two 64-bit numbers in order.
        s.count_ = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
        return s;
    }
    static FrameSequence list(const std::vector<int64_t>& frames) {
        FrameSequence s;
        s.list_ = &frames;
        s.count_ = frames.size();
        return s;
    }

    // A run of all 2^64 numbers cannot occur: runs come from 32-bit fields
    // or are bounded by the caller.
    uint64_t size() const { return count_; }
    int64_t at(uint64_t j) const {
        return list_ != nullptr ? (*list_)[j] : static_cast<int64_t>(static_cast<uint64_t>(first_) + j);
    }

private:
    FrameSequence() = default;
    const std::vector<int64_t>* list_ = nullptr;
    int64_t first_ = 0;
    uint64_t count_ = 0;
};

// What a timeline frame shows.
struct ShownFrame {
    enum Kind : uint8_t {
        Pixels,      // the frame of the DBOD or SRAW buffer at `position`
        Blank,       // the all-zero frame
        NotDecoded,  // nothing: a repeat without a target
        NoFrames,    // nothing: a layer without frames whose repeat mode asks for one
    };
    Kind kind = Blank;
    uint64_t position = 0;
    std::string error;  // NoFrames: the lookup's message
};

// The number in the file name of the j-th frame of `frames`: its timeline
// frame, plus the naming's offset (file_numbering.hpp).
int64_t file_number(const ExportOptions& options, const FrameSequence& frames, uint64_t j);

// Where the file numbered `number` goes: its path below the export root, as
// the progress line shows it; from target.naming's template when it has one.
std::string shown_path(const std::string& dir, const std::string& prefix, const LayerTarget& target, int64_t number);

FrameError frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, const std::string& reason);

// The progress line of a frame, "Writing out {shown}", printed before its
// file is written (unless the options leave progress lines out).
void announce_frame(const ExportOptions& options, const std::string& shown);

// The error an export raises for frame `frame` (its file numbered
// `number`) that shows nothing, after the frame's progress line.
[[noreturn]] void throw_frame_error(const Layer& layer, const LayerTarget& target, int64_t frame, int64_t number,
                                    const ShownFrame& shown, const ExportOptions& options);

// Writes `frames` of `layer`, streaming: frames are decoded in list order a
// few at a time, each handed to the encoders when done and freed once no
// later frame draws from it and its files are written. Returns the PNG
// files that could not be written; throws as dump_frames does. Returns
// false without doing anything when the layer has a block the streaming
// cannot place (a reference to a frame the layer does not hold), which only
// the whole-layer decoding reports as it should.
bool export_streaming(Layer& layer, const LayerTarget& target, const std::string& prefix,
                      const FrameSequence& frames, bool decode_all, const ExportOptions& options,
                      uint64_t& failures);

}  // namespace kes

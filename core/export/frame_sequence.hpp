// The timeline frames one layer export writes, in the order it writes them,
// and what each one shows. Private to core/export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace kes

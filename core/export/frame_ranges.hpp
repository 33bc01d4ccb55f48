// Frame ranges as render-farm managers write them, for kesp dump --frames,
// kesp-farm and KesFile.export(frames=).
//
// A range text is a list of items joined by commas and/or spaces; each item is
//   N          one frame                    12, -3
//   A-B        A to B, both included        1-10, -5--1
//   B-A        the same frames, written from the top down    10-1
//   A-BxN      every N-th frame from A on   1-10x3 (1 4 7 10), 10-1x3 (10 7 4 1)
// Frame numbers may be negative ("-5--1" is -5 to -1). A colon is refused:
// one manager reads "1-10:2" as a step, another as an interleave, and the
// frames would differ without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes {

// Most frames one range text may name: as many as a marked range may hold.
constexpr uint64_t kMaxRangeFrames = 1'000'000;

// The accepted forms, for the help and for the message of a refused range text.
extern const char* const kFrameRangeForms;

struct FrameRanges {
    std::vector<int64_t> frames;       // ascending, each once
    std::optional<std::string> error;  // why the text is refused; frames is then empty
};

// The frames `text` names, or why it is refused (the message names the
// item and the accepted forms).
FrameRanges parse_frame_ranges(std::string_view text);

}  // namespace kes

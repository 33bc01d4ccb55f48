// The numbers in the names of exported frame files.
//
// A file is numbered by the timeline frame it shows, plus the project's
// start frame when files are numbered from the project. The number never
// depends on which frames one run exports, nor on where a layer's own
// frames begin, so the layers of a clip line up file for file and chunks of
// one shot exported apart never give two frames one number.
#pragma once

#include <cstdint>
#include <string>

namespace kes {

// Default width of the number: four digits, as 0007 and -0012.
constexpr unsigned kDefaultFrameDigits = 4;
// Widest padding a name template may ask for (an int64 has 19 digits).
constexpr unsigned kMaxFrameDigits = 19;

// The number of the file showing timeline frame `frame`: frame + offset,
// held at the ends of int64 rather than wrapping.
int64_t file_number(int64_t frame, int64_t offset);

// The number as names show it: the magnitude in decimal, zero-filled to
// `digits` (all digits when it has more), with '-' in front of a negative
// number, so the padding comes after the sign: 7 -> "0007", -12 -> "-0012",
// -12345 -> "-12345".
std::string frame_number_text(int64_t number, unsigned digits = kDefaultFrameDigits);

}  // namespace kes

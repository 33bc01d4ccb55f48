/*
 * Adds an offset to a timeline frame and formats the result for a file name.
 */
#include "export/file_numbering.hpp"

#include <fmt/format.h>

#include <limits>

#include "container/checked_arithmetic.hpp"

namespace kes {

int64_t file_number(int64_t frame, int64_t offset) {
    int64_t sum = 0;
    if (checked_add(frame, offset, sum)) return sum;
    // The sum overflows upward only with a positive offset and downward only with a negative one,
    // so the offset's sign picks the end.
    return offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string frame_number_text(int64_t number, unsigned digits) {
    // Magnitude in unsigned arithmetic, so the most negative number is fine.
    const uint64_t magnitude =
        number < 0 ? uint64_t(0) - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    return fmt::format("{}{:0{}}", number < 0 ? "-" : "", magnitude, digits);
}

}  // namespace kes

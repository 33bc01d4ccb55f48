/*
 * Turns a frame range text into an ascending list without repeats, or into an error with no
 * frames. parse_frame_ranges splits the text at separators and read_item takes each piece apart
 * with read_number. The frames of all items gather in one list, which is sorted and stripped of
 * repeats at the end, and the first bad item ends the parse.
 */
#include "export/frame_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kes {

const char* const kFrameRangeForms =
    "N, A-B, B-A, A-BxN (every N-th frame), negative numbers (-5--1), joined by commas or spaces";

namespace {

bool separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A signed decimal number at `at`; moves `at` past it.
std::optional<int64_t> read_number(const char*& at, const char* end) {
    int64_t value = 0;
    // from_chars accepts a leading '-' but no '+', and reports a number beyond int64 as an error,
    // so both '+5' and an oversized number are refused.
    const auto [next, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
    return value;
}

struct Item {
    int64_t first = 0;
    int64_t last = 0;
    uint64_t step = 1;
};

// N, A-B or A-BxN, the whole of `text`.
std::optional<Item> read_item(std::string_view text) {
    const char* at = text.data();
    const char* end = at + text.size();
    Item item;
    const std::optional<int64_t> first = read_number(at, end);
    if (!first) return std::nullopt;
    item.first = item.last = *first;
    if (at == end) return item;
    // Any sign of the first number is already consumed, so this '-' is the range mark: -5--1 reads
    // as -5, the mark, then -1.
    if (*at++ != '-') return std::nullopt;
    const std::optional<int64_t> last = read_number(at, end);
    if (!last) return std::nullopt;
    item.last = *last;
    if (at == end) return item;
    if (*at != 'x' && *at != 'X') return std::nullopt;
    ++at;
    // The step: a positive number, no sign.
    if (at == end || *at < '0' || *at > '9') return std::nullopt;
    const std::optional<int64_t> step = read_number(at, end);
    // Refuses a step of 0 and leftover text, such as the y in 1-10x3y.
    if (!step || *step < 1 || at != end) return std::nullopt;
    item.step = static_cast<uint64_t>(*step);
    return item;
}

}  // namespace

FrameRanges parse_frame_ranges(std::string_view text) {
    FrameRanges result;
    auto refuse = [&result](std::string message) {
        // Drops the frames of earlier items too, so an error does not come with a partial list.
        result.frames.clear();
        result.error = std::move(message);
        return result;
    };
    if (text.find(':') != std::string_view::npos)
        return refuse(fmt::format("'{}': ':' is read differently by different farm managers (a step or an "
                                  "interleave); write the frames as {}",
                                  text, kFrameRangeForms));
    size_t at = 0;
    bool any = false;
    while (at < text.size()) {
        if (separator(text[at])) {
            ++at;
            continue;
        }
        size_t stop = at;
        while (stop < text.size() && !separator(text[stop])) ++stop;
        const std::string_view item_text = text.substr(at, stop - at);
        at = stop;
        const std::optional<Item> item = read_item(item_text);
        if (!item)
            return refuse(fmt::format("'{}' is not a frame range; the accepted forms are {}", item_text, kFrameRangeForms));
        any = true;
        const int64_t low = std::min(item->first, item->last);
        const int64_t high = std::max(item->first, item->last);
        // Unsigned difference: exact for any two 64-bit numbers in order;
        // checked before the + 1, which wraps for the whole 64-bit range.
        const uint64_t steps = (static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) / item->step;
        // The test is >= because the item adds steps + 1 frames: with 999,998 held, 1-2 has steps
        // 1 and fits, while 1-3 has steps 2 and is refused. Repeated frames count here, as they
        // are removed only at the end.
        if (steps >= kMaxRangeFrames - result.frames.size())
            return refuse(fmt::format("the frames name more than {} frames", kMaxRangeFrames));
        const uint64_t count = steps + 1;
        // Counted from the end written first: 10-1x3 is 10 7 4 1, not 9 6 3.
        const bool down = item->first > item->last;
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t offset = k * item->step;
            // Unsigned, so a negative start wraps and converts back correctly: -5 with offset 2
            // gives -3.
            const uint64_t base = static_cast<uint64_t>(item->first);
            result.frames.push_back(static_cast<int64_t>(down ? base - offset : base + offset));
        }
    }
    // Reached by an empty text or one of separators alone.
    if (!any) return refuse(fmt::format("no frames given; the accepted forms are {}", kFrameRangeForms));
    // unique removes only neighbouring repeats, so the sort must come first: 1-3,2-4 becomes 1 2 3
    // 4.
    std::sort(result.frames.begin(), result.frames.end());
    result.frames.erase(std::unique(result.frames.begin(), result.frames.end()), result.frames.end());
    return result;
}

}  // namespace kes

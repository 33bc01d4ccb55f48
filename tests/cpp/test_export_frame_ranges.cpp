// Frame ranges as farm managers write them: what each range text expands to,
// and which are refused with which message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "export/frame_ranges.hpp"

namespace {

using Frames = std::vector<int64_t>;

// Each text goes through parse_frame_ranges and must give exactly the listed frames. The frames
// come back ascending whichever way a range is written, but a step counts from the first number:
// 11-1x3 visits 11, 8, 5, 2 and is expected as 2, 5, 8, 11, whereas 1-11x3 gives 1, 4, 7, 10.
TEST(FrameRanges, AcceptedRangesExpand) {
    const struct {
        const char* text;
        Frames frames;
    } cases[] = {
        {"12", {12}},
        {"0,12,24", {0, 12, 24}},
        {"0 12  24", {0, 12, 24}},
        {"1-3, 7", {1, 2, 3, 7}},
        {" 5 ", {5}},
        {"3-1", {1, 2, 3}},                  // written from the top down
        {"1-10x3", {1, 4, 7, 10}},
        {"1-11x3", {1, 4, 7, 10}},           // the last step falls short of 11
        {"10-1x3", {1, 4, 7, 10}},           // counted from 10 down: 10 7 4 1
        {"11-1x3", {2, 5, 8, 11}},           // from 11 down: 11 8 5 2
        {"1-10X5", {1, 6}},
        {"-3", {-3}},
        {"-5--1", {-5, -4, -3, -2, -1}},
        {"-1--5", {-5, -4, -3, -2, -1}},
        {"-2-2", {-2, -1, 0, 1, 2}},
        {"-6-6x4", {-6, -2, 2, 6}},
        {"5,1-5,3", {1, 2, 3, 4, 5}},        // overlaps once each, ascending
        {"7-7", {7}},
        {"7-7x100", {7}},
        {"-9223372036854775808", {INT64_MIN}},
        {"9223372036854775806-9223372036854775807", {INT64_MAX - 1, INT64_MAX}},
    };
    for (const auto& c : cases) {
        const kes::FrameRanges r = kes::parse_frame_ranges(c.text);
        // The error is an optional, so this fails when it holds a message; value_or keeps the
        // failure text printable either way.
        EXPECT_FALSE(r.error) << c.text << ": " << r.error.value_or("");
        // Comparing whole vectors checks order and duplicates too, so 5,1-5,3 passes only if 3 and
        // 5 appear once each.
        EXPECT_EQ(r.frames, c.frames) << c.text;
    }
}

// The limit of 1000000 applies to the whole text, not to each part: 0-999999 alone just fits, but
// adding 1000000-1000001 makes 1000002 frames. The full int64_t range holds 2^64 frames, a count
// that itself overflows 64 bits.
TEST(FrameRanges, RefusedRangesSayWhy) {
    // Taken from the parser's own constant, so a change to the list of accepted forms needs no
    // edit in the messages below.
    const std::string forms = kes::kFrameRangeForms;
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        // ':' is a step to one manager and an interleave to another.
        {"1-10:2", "'1-10:2': ':' is read differently by different farm managers (a step or an interleave); "
                   "write the frames as " + forms},
        {"1:10", "'1:10': ':' is read differently by different farm managers (a step or an interleave); "
                 "write the frames as " + forms},
        {"", "no frames given; the accepted forms are " + forms},
        {" , ,", "no frames given; the accepted forms are " + forms},
        {"a", "'a' is not a frame range; the accepted forms are " + forms},
        {"1-", "'1-' is not a frame range; the accepted forms are " + forms},
        {"1--", "'1--' is not a frame range; the accepted forms are " + forms},
        {"1-2-3", "'1-2-3' is not a frame range; the accepted forms are " + forms},
        {"1-10x0", "'1-10x0' is not a frame range; the accepted forms are " + forms},
        {"1-10x-2", "'1-10x-2' is not a frame range; the accepted forms are " + forms},
        {"1-10x", "'1-10x' is not a frame range; the accepted forms are " + forms},
        {"1x2", "'1x2' is not a frame range; the accepted forms are " + forms},
        {"+3", "'+3' is not a frame range; the accepted forms are " + forms},
        {"1.5", "'1.5' is not a frame range; the accepted forms are " + forms},
        {"1;2", "'1;2' is not a frame range; the accepted forms are " + forms},
        {"99999999999999999999", "'99999999999999999999' is not a frame range; the accepted forms are " + forms},
        {"0-1000000", "the frames name more than 1000000 frames"},
        {"0-999999,1000000-1000001", "the frames name more than 1000000 frames"},
        {"-9223372036854775808-9223372036854775807", "the frames name more than 1000000 frames"},
    };
    for (const auto& c : cases) {
        const kes::FrameRanges r = kes::parse_frame_ranges(c.text);
        // A text accepted by mistake shows up as "(accepted)" in a failed comparison rather than
        // throwing on an empty optional.
        EXPECT_EQ(r.error.value_or("(accepted)"), c.message) << c.text;
        // A refusal leaves no partial result, even when an earlier part was valid by itself.
        EXPECT_TRUE(r.frames.empty()) << c.text;
    }
    // A million frames are fine, and a step brings a long range down to that.
    EXPECT_EQ(kes::parse_frame_ranges("0-999999").frames.size(), 1'000'000u);
    // The step takes 0, 2, up to 1999998, exactly 1000000 frames, so the limit counts frames named
    // and not the span.
    EXPECT_EQ(kes::parse_frame_ranges("0-1999999x2").frames.size(), 1'000'000u);
}

}  // namespace

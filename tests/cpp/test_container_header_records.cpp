// Header text splitting, number reading and the keyed record walk.
#include <gtest/gtest.h>
#include <utf8.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <variant>

#include "container/header_records.hpp"
#include "fixture_bytes.hpp"

namespace {

using kes::HeaderRecords;

// The span borrows the vector's storage, so the bytes have to outlive it. A temporary passed
// within one call expression lives long enough, which is how the surrogate test uses it.
kes::ByteSpan span_of(const fx::Bytes& b) { return kes::ByteSpan{b.data(), b.size()}; }

// Copies `b` into a heap block of exactly its size, so a read past the span
// lands outside the allocation (visible under a memory checker).
HeaderRecords read_exact(const fx::Bytes& b) {
    // An empty input still gets a one-byte block, while the span below keeps length 0, so the
    // reader has a real address it must not read from.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(copy.get(), b.data(), b.size());
    // The block is freed on return, so the records have to hold their own text and not point into
    // the span.
    return kes::file_read_header(kes::ByteSpan{copy.get(), b.size()});
}

// Units 0 to 0x1B end a record and 0x1C is already text. Separators before the first text are
// dropped, but after that each one closes a record, even an empty one: A, 1, 1 gives "A" and then
// "". Text still open at the end becomes a record too. The pair 0xD83D, 0xDE00 is 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
TEST(HeaderRecords, SplitsUnitsIntoRecords) {
    const uint16_t A = 'A', B = 'B';
    struct Case {
        const char* what;
        std::vector<uint16_t> units;
        HeaderRecords expected;
    };
    const Case cases[] = {
        {"no text", {}, {}},
        {"trailing text without separator", {A}, {"A"}},
        {"two separators make an empty record", {A, 1, 1, B, 1}, {"A", "", "B"}},
        {"leading separators skipped", {1, 0, A, 1}, {"A"}},
        {"only separators", {1, 2, 3}, {}},
        {"0x1B separates, 0x1C is text", {A, 0x1B, 0x1C, 0x1B}, {"A", "\x1C"}},
        {"trailing separators after text", {A, 1, 1}, {"A", ""}},
        {"pair becomes one 4-byte sequence", {0xD83D, 0xDE00, 1}, {"\xF0\x9F\x98\x80"}},
        {"BMP units 2 and 3 bytes", {0x00E9, 0x20AC, 1}, {"\xC3\xA9\xE2\x82\xAC"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_exact(fx::utf16_units(c.units)), c.expected) << c.what;
    }
}

// A round trip through the fixture writer. The last record mixes two-byte letters with a character
// beyond the BMP, so surrogate pairs are covered along with plain ASCII.
TEST(HeaderRecords, ReadsWrittenRecords) {
    // Width 1920 Height 1080, the way a header block stores them.
    const HeaderRecords recs = {"Width", "1920", "Height", "1080", "Ünïcødé \xF0\x9F\x8E\xA8"};
    EXPECT_EQ(read_exact(fx::header_text(recs)), recs);
    EXPECT_EQ(read_exact(fx::header_text(recs, 27)), recs);
}

// The trailer 0x00420043 would read as the units B and C. If it were taken as text, the first
// block would give "ABC" and the second "BC" instead of nothing.
TEST(HeaderRecords, TrailerIsNeverText) {
    // The last 4 bytes hold text-like units; they must not become a record.
    fx::Bytes b = fx::utf16_units({'A'}, 0x00420043u);
    EXPECT_EQ(read_exact(b), HeaderRecords({"A"}));
    EXPECT_EQ(read_exact(fx::utf16_units({}, 0x00420043u)), HeaderRecords{});
}

// Units are big-endian, two bytes each. Length 7 leaves 3 bytes before the trailer, so one whole
// unit, "A"; length 8 leaves 4 and gives "AB". Below 4 the subtraction must not wrap around to a
// huge size.
TEST(HeaderRecords, ShortAndOddSpansStayInside) {
    // Only whole units before the last 4 bytes are read.
    const fx::Bytes bytes = {0x00, 'A', 0x00, 'B', 0x00, 'C', 0x00, 'D', 0x00};
    struct Case {
        size_t len;
        HeaderRecords expected;
    };
    const Case cases[] = {
        {0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}},
        {6, {"A"}}, {7, {"A"}}, {8, {"AB"}}, {9, {"AB"}},
    };
    for (const Case& c : cases) {
        fx::Bytes prefix(bytes.begin(), bytes.begin() + c.len);
        EXPECT_EQ(read_exact(prefix), c.expected) << "length " << c.len;
    }
    EXPECT_EQ(kes::file_read_header(kes::ByteSpan{}), HeaderRecords{});
}

// A valid record "A" comes first in each block, so the test shows that the error discards what was
// already split instead of returning part of it.
TEST(HeaderRecords, MalformedSurrogateFailsWholeBlock) {
    const std::vector<std::vector<uint16_t>> bad = {
        {'A', 1, 0xDC00, 1},          // trail without lead
        {'A', 1, 0xD800, 'B', 1},     // lead followed by a non-trail
        {'A', 1, 0xD800, 1, 0xDC00},  // lead closed by a separator
        {'A', 1, 0xDBFF},             // lead at the very end
    };
    for (const auto& units : bad) {
        try {
            kes::file_read_header(span_of(fx::utf16_units(units)));
            // ADD_FAILURE records the miss and lets the loop go on to the remaining blocks, where
            // FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const utf8::invalid_utf16& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-16");
        }
    }
}

// Commas are skipped, and a sign or comma without digits counts as 0. Values too large wrap modulo
// 2^32 instead of failing: 4294967297 gives 1, and 2147483648 lands on INT32_MIN.
TEST(NumberReading, Integers) {
    const std::pair<const char*, int32_t> cases[] = {
        {"1920", 1920}, {"-3", -3}, {"+7", 7}, {"1,000", 1000}, {"-", 0}, {"+", 0},
        {",", 0}, {"0", 0}, {"2147483647", 2147483647}, {"2147483648", INT32_MIN},
        {"4294967296", 0}, {"4294967297", 1}, {"-2147483648", INT32_MIN},
        {"99999999999", int32_t(uint32_t(99999999999ull))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kes::data::parse_assume<int32_t>(c.first), c.second) << c.first;
    }
}

// The comparisons are exact on purpose. Adding digit by digit rounds along the way, so results can
// differ from a correctly rounded conversion, and replacing the method with a library parser would
// change the 1.333333 case.
TEST(NumberReading, RealsSumDigitByDigit) {
    const std::pair<const char*, double> cases[] = {
        {"25.000000", 25.0}, {"-0.5", -0.5}, {".5", 0.5}, {"5.", 5.0}, {".", 0.0},
        {"1,234.5", 1234.5}, {"+2.25", 2.25}, {"23.976", 23.976},
        // One unit in the last place below the nearest double 1.333333.
        {"1.333333", 1.3333329999999999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kes::data::parse_assume<double>(c.first), c.second) << c.first;
    }
    EXPECT_NE(kes::data::parse_assume<double>("1.333333"), 1.333333);
    // -0.0 compares equal to 0.0, so the sign has to be checked separately.
    EXPECT_TRUE(std::signbit(kes::data::parse_assume<double>("-0.0")));
}

// The text alone picks the kind: a decimal point makes a real, even in "." or "5.", and its
// absence an integer. Neither is converted to the other, so asking for a double from "25" throws.
TEST(NumberReading, RejectedKindsThrowBadVariantAccess) {
    for (const char* t : {"25", "-", "0"})
        EXPECT_THROW(kes::data::parse_assume<double>(t), std::bad_variant_access) << t;
    for (const char* t : {"1.5", ".", "5."})
        EXPECT_THROW(kes::data::parse_assume<int32_t>(t), std::bad_variant_access) << t;
    for (const char* t : {"", " 1", "1 ", "1e3", "1.2.3", "abc", "--1", "1-", "0x10"}) {
        EXPECT_THROW(kes::data::parse_assume<int32_t>(t), std::bad_variant_access) << t;
        EXPECT_THROW(kes::data::parse_assume<double>(t), std::bad_variant_access) << t;
        // Text that is no number stays available as a string, unchanged, including its spaces.
        EXPECT_EQ(std::get<std::string>(kes::data::parse_value(t)), t);
    }
}

// The walk reports the number paired with a key, not the record's position. A value is consumed
// without being tested as a key: in A, B, B, 3 the first B is A's value and the second B takes
// "3".
TEST(KeyedWalk, PairsKeysWithFollowingRecord) {
    const kes::KeyTable keys = {{"A", 0}, {"B", 1}};
    struct Case {
        const char* what;
        HeaderRecords records;
        std::vector<std::pair<int, std::string>> seen;
    };
    const Case cases[] = {
        {"any order, strays skipped", {"x", "B", "2", "y", "A", "1"}, {{1, "2"}, {0, "1"}}},
        {"a key as value is consumed", {"A", "B", "B", "3"}, {{0, "B"}, {1, "3"}}},
        {"repeated key reported again", {"A", "1", "A", "2"}, {{0, "1"}, {0, "2"}}},
        {"key as last record ignored", {"A", "1", "B"}, {{0, "1"}}},
        {"case-sensitive, whole record", {"a", "1", "AB", "2", "A ", "3"}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> seen;
        // Appending keeps the order of the calls, so the comparison also catches swapped or
        // repeated reports.
        kes::walk_keyed_records(c.records, keys, [&](int f, const std::string& v) { seen.emplace_back(f, v); });
        EXPECT_EQ(seen, c.seen) << c.what;
    }
}

}  // namespace

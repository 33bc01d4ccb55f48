// Checked arithmetic on counts and frame numbers: the operations at their
// edges, and the cyclic distance of two frame numbers against 128-bit
// arithmetic over a table of numbers around every edge.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "container/checked_arithmetic.hpp"

namespace {

TEST(CheckedArithmetic, CheckedAndSaturatingOperationsAtTheirEdges) {
    uint64_t r = 0;
    EXPECT_TRUE(kes::checked_add(UINT64_MAX - 1, 1, r));
    EXPECT_EQ(r, UINT64_MAX);
    EXPECT_FALSE(kes::checked_add(UINT64_MAX, 1, r));
    EXPECT_TRUE(kes::checked_mul(uint64_t(1) << 32, (uint64_t(1) << 32) - 1, r));
    EXPECT_EQ(r, (uint64_t(1) << 32) * ((uint64_t(1) << 32) - 1));
    EXPECT_FALSE(kes::checked_mul(uint64_t(1) << 32, uint64_t(1) << 32, r));
    EXPECT_TRUE(kes::checked_mul(0, UINT64_MAX, r));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(kes::saturating_add(UINT64_MAX, 5), UINT64_MAX);
    EXPECT_EQ(kes::saturating_mul(uint64_t(1) << 40, uint64_t(1) << 40), UINT64_MAX);
    EXPECT_EQ(kes::saturating_mul(3, 7), 21u);
}

TEST(CheckedArithmetic, SignedSumsAtTheirEdges) {
    int64_t r = 0;
    EXPECT_TRUE(kes::checked_add(INT64_MAX - 1, int64_t(1), r));
    EXPECT_EQ(r, INT64_MAX);
    EXPECT_FALSE(kes::checked_add(INT64_MAX, int64_t(1), r));
    EXPECT_TRUE(kes::checked_add(INT64_MIN, int64_t(INT64_MAX), r));
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(kes::checked_add(INT64_MIN, int64_t(-1), r));
}

// floor_mod and difference_mod take in 64 bits what the layer lookups took
// in 128: (a - b) mod m, rounding down, for any two frame numbers.
TEST(CheckedArithmetic, CyclicDistanceMatchesWideArithmetic) {
    const std::vector<int64_t> numbers = {INT64_MIN, INT64_MIN + 1, INT64_MIN / 2, -4294967296, -2147483648LL, -7, -1,
                                          0,         1,             2,            6,           2147483647,     4294967297,
                                          INT64_MAX / 3, INT64_MAX - 1, INT64_MAX};
    const std::vector<uint64_t> cycles = {1, 2, 3, 7, 8, 1000003, uint64_t(1) << 32, (uint64_t(1) << 62) + 5,
                                          uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, UINT64_MAX - 1, UINT64_MAX};
    for (const uint64_t m : cycles) {
        const __int128 wide_m = __int128(m);
        for (const int64_t a : numbers) {
            const __int128 a_mod = ((__int128(a) % wide_m) + wide_m) % wide_m;
            EXPECT_EQ(kes::floor_mod(a, m), uint64_t(a_mod)) << a << " mod " << m;
            for (const int64_t b : numbers) {
                const __int128 d = __int128(a) - __int128(b);
                const __int128 want = ((d % wide_m) + wide_m) % wide_m;
                EXPECT_EQ(kes::difference_mod(a, b, m), uint64_t(want)) << a << " - " << b << " mod " << m;
            }
        }
    }
}

}  // namespace

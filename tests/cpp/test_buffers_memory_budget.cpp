// The process-wide memory budget: reservations count across objects and
// threads, refuse before passing the limit, and give everything back.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "buffers/memory_budget.hpp"

namespace {

// Restores the limit a test changed.
class BudgetTest : public ::testing::Test {
protected:
    // The limit of 1000 bytes keeps the sums in the tests small. The call returns the limit it
    // replaces, kept for TearDown.
    void SetUp() override { previous_ = kes::set_memory_limit(1000); }
    void TearDown() override { kes::set_memory_limit(previous_); }
    uint64_t previous_ = 0;
};

TEST_F(BudgetTest, LimitIsHalfThePhysicalMemoryUntilSet) {
    // Holds only while tests run earlier in the same process put the limit back, since previous_
    // is whatever SetUp found.
    EXPECT_EQ(previous_, kes::default_memory_limit());
    EXPECT_GT(previous_, 0u);
    EXPECT_EQ(kes::set_memory_limit(2000), 1000u);
    EXPECT_EQ(kes::memory_limit(), 2000u);
}

TEST_F(BudgetTest, ReservationsCountTogetherAndRefuseWholly) {
    kes::MemoryReservation a, b;
    a.grow(600, "a");
    b.grow(400, "b");  // exactly at the limit
    EXPECT_EQ(kes::memory_in_use(), 1000u);
    try {
        b.grow(1, "decoding layer \"x\" (clip 2, layer 3)");
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {  // the type callers already catch
        const std::string message = e.what();
        // rfind from position 0 matches only at the start, so the message may go on after this
        // text.
        EXPECT_EQ(message.rfind("Memory limit of 1000 bytes exceeded: decoding layer \"x\" (clip 2, layer 3) needs 1 "
                                "bytes, and 1000 bytes are in use already",
                                0),
                  0u)
            << message;
    }
    EXPECT_EQ(b.bytes(), 400u);  // a refused reservation changes nothing
    // Shrinking from 400 to 100 gives back 300, leaving 600 + 100 in use.
    b.resize(100, "b");
    EXPECT_EQ(kes::memory_in_use(), 700u);
    // Added to the 700 in use, this would wrap to 699 and seem to fit.
    EXPECT_THROW(b.grow(UINT64_MAX, "huge"), kes::MemoryLimitExceeded);  // no wrap-around
    // The 600 bytes change owner without being counted twice.
    kes::MemoryReservation moved(std::move(a));
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(kes::memory_in_use(), 700u);
    moved.release();
    // Assigning an empty reservation gives up the 100 bytes b held.
    b = kes::MemoryReservation();
    EXPECT_EQ(kes::memory_in_use(), 0u);
}

TEST_F(BudgetTest, LoweringTheLimitKeepsWhatIsHeld) {
    kes::MemoryReservation a;
    a.grow(800, "a");
    kes::set_memory_limit(100);
    EXPECT_EQ(a.bytes(), 800u);
    EXPECT_THROW(a.grow(1, "a"), kes::MemoryLimitExceeded);
    // Down to 50, so the next 50 land exactly on the lowered limit.
    a.resize(50, "a");  // shrinking always works
    EXPECT_NO_THROW(a.grow(50, "a"));
}

TEST_F(BudgetTest, ThreadsNeverPassTheLimitTogether) {
    kes::set_memory_limit(10'000);
    std::vector<std::thread> threads;
    std::vector<uint64_t> granted(4, 0);
    std::vector<std::vector<kes::MemoryReservation>> held(4);
    for (int t = 0; t < 4; ++t) {
        // Sized before its thread starts; each thread then touches only its own elements, so the
        // test needs no lock. Together they ask for 4 * 2000 * 3 = 24000 bytes, well past the
        // limit.
        held[t].resize(2000);
        threads.emplace_back([&granted, &held, t] {
            for (auto& r : held[t]) {
                try {
                    r.grow(3, "t");
                    granted[t] += 3;
                } catch (const kes::MemoryLimitExceeded&) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    uint64_t total = 0;
    for (uint64_t g : granted) total += g;
    EXPECT_EQ(total, 9'999u);  // 3333 grants of 3 fit, the 3334th would pass 10'000
    EXPECT_EQ(kes::memory_in_use(), 9'999u);
    // The reservations outlived their threads; destroying them returns the bytes.
    held.clear();
    EXPECT_EQ(kes::memory_in_use(), 0u);
}

}  // namespace

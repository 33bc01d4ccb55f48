// The process-wide memory budget: reservations count across objects and
// threads, refuse before passing the limit, and give everything back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "container/memory_budget.hpp"

namespace {

// Restores the limit a test changed.
class BudgetTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = kes::set_memory_limit(1000); }
    void TearDown() override { kes::set_memory_limit(previous_); }
    uint64_t previous_ = 0;
};

TEST_F(BudgetTest, LimitIsHalfThePhysicalMemoryUntilSet) {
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
        EXPECT_EQ(message.rfind("Memory limit of 1000 bytes exceeded: decoding layer \"x\" (clip 2, layer 3) needs 1 "
                                "bytes, and 1000 bytes are in use already",
                                0),
                  0u)
            << message;
    }
    EXPECT_EQ(b.bytes(), 400u);  // a refused reservation changes nothing
    b.resize(100, "b");
    EXPECT_EQ(kes::memory_in_use(), 700u);
    EXPECT_THROW(b.grow(UINT64_MAX, "huge"), kes::MemoryLimitExceeded);  // no wrap-around
    kes::MemoryReservation moved(std::move(a));
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(kes::memory_in_use(), 700u);
    moved.release();
    b = kes::MemoryReservation();
    EXPECT_EQ(kes::memory_in_use(), 0u);
}

TEST_F(BudgetTest, LoweringTheLimitKeepsWhatIsHeld) {
    kes::MemoryReservation a;
    a.grow(800, "a");
    kes::set_memory_limit(100);
    EXPECT_EQ(a.bytes(), 800u);
    EXPECT_THROW(a.grow(1, "a"), kes::MemoryLimitExceeded);
    a.resize(50, "a");  // shrinking always works
    EXPECT_NO_THROW(a.grow(50, "a"));
}

TEST_F(BudgetTest, ThreadsNeverPassTheLimitTogether) {
    kes::set_memory_limit(10'000);
    std::vector<std::thread> threads;
    std::vector<uint64_t> granted(4, 0);
    std::vector<std::vector<kes::MemoryReservation>> held(4);
    for (int t = 0; t < 4; ++t) {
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
    held.clear();
    EXPECT_EQ(kes::memory_in_use(), 0u);
}

TEST_F(BudgetTest, TryGrowRefusesQuietlyAndAvailableFollows) {
    kes::MemoryReservation a;
    EXPECT_TRUE(a.try_grow(700));
    EXPECT_EQ(kes::memory_available(), 300u);
    EXPECT_FALSE(a.try_grow(301));
    EXPECT_EQ(a.bytes(), 700u);
    kes::set_memory_limit(500);  // below what is held
    EXPECT_EQ(kes::memory_available(), 0u);
}

// A file of a batch waits for memory another holds, and goes on once it is
// given back.
TEST_F(BudgetTest, WaitingReservationGoesOnWhenMemoryIsGivenBack) {
    kes::MemoryReservation held;
    held.grow(800, "other file");
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        kes::MemoryReservation mine;
        mine.grow(100, "mine");
        waiting.set_value();
        mine.grow_waiting(500, "this file");  // 900 in use: waits
        return mine.bytes();
    });
    waiting.get_future().wait();
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.resize(300, "other file");  // 100 + 300 + 500 fit now
    EXPECT_EQ(waiter.get(), 600u);
    EXPECT_EQ(kes::memory_in_use(), 300u);
}

// Waiting reservations never give back what they hold while they wait:
// one that could only fit beside less of it fails instead of waiting
// forever, and its own memory lets the other go on.
TEST_F(BudgetTest, WaitingThatCouldNeverEndFails) {
    kes::MemoryReservation alone;
    alone.grow(100, "mine");
    EXPECT_THROW(alone.grow_waiting(901, "too much"), kes::MemoryLimitExceeded);
    EXPECT_EQ(alone.bytes(), 100u);

    std::promise<void> first_waits;
    auto first = std::async(std::launch::async, [&] {
        kes::MemoryReservation mine;
        mine.grow(400, "first");
        first_waits.set_value();
        try {
            mine.grow_waiting(600, "first");
        } catch (const kes::MemoryLimitExceeded&) {
            return false;
        }
        return true;
    });
    first_waits.get_future().wait();
    // 100 + 400 held; the first waits for 600 more (fits once `alone` is
    // given back), so this one, waiting too, could never get 600.
    while (kes::memory_in_use() < 500) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THROW(alone.grow_waiting(600, "second"), kes::MemoryLimitExceeded);
    alone.release();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(kes::memory_in_use(), 0u);
}

// A cache that keeps memory only for reuse, as the frame pool and the read
// caches do.
class KeptCache final : public kes::MemoryReclaimer {
public:
    explicit KeptCache(uint64_t bytes) { EXPECT_TRUE(kept.try_keep(bytes)); }
    uint64_t reclaim(uint64_t bytes) noexcept override {
        ++asked;
        const uint64_t given = std::min(bytes, kept.bytes());
        kept.give_back(given);
        return given;
    }
    kes::MemoryReservation kept{kes::MemoryReservation::Held};
    int asked = 0;
    kes::ReclaimerRegistration registration{*this};
};

// Every way of growing but keeping asks the caches before it fails or
// waits, and only for what is missing; keeping never empties another cache.
TEST_F(BudgetTest, CachesGiveBackBeforeAReservationFails) {
    KeptCache cache(600);
    kes::MemoryReservation work;
    EXPECT_TRUE(work.try_grow(300));  // fits beside the cache
    EXPECT_EQ(cache.asked, 0);
    kes::MemoryReservation other(kes::MemoryReservation::Held);
    EXPECT_FALSE(other.try_keep(200));
    EXPECT_EQ(cache.asked, 0);
    work.grow(200, "work");  // 100 missing
    EXPECT_EQ(cache.kept.bytes(), 500u);
    EXPECT_TRUE(work.try_grow(300));
    EXPECT_EQ(cache.kept.bytes(), 200u);
    work.grow_waiting(200, "work");  // given back, so no wait
    EXPECT_EQ(cache.kept.bytes(), 0u);
    EXPECT_THROW(work.grow(1, "work"), kes::MemoryLimitExceeded);
    EXPECT_EQ(kes::memory_in_use(), 1000u);
    try {
        work.grow(250, "more work");
    } catch (const kes::MemoryLimitExceeded& e) {
        EXPECT_EQ(e.limit_needed(), 1250u);  // what it needs beside what is in use
    }
    work.give_back(2000);  // at most all of it
    EXPECT_EQ(work.bytes(), 0u);
    EXPECT_EQ(kes::memory_in_use(), 0u);

    // Below a limit lowered under what is kept, the caches give back what
    // passes it as well.
    EXPECT_TRUE(cache.kept.try_keep(600));
    kes::set_memory_limit(500);
    EXPECT_TRUE(work.try_grow(100));
    EXPECT_EQ(cache.kept.bytes(), 400u);
}

TEST_F(BudgetTest, AReclaimerGoneIsNotAsked) {
    { KeptCache gone(100); }
    kes::MemoryReservation big;
    big.grow(1000, "all");
    EXPECT_FALSE(big.try_grow(1));
}

// Memory held (a cached layer, an index) does not come back by itself:
// waiting for it would never end, so a reservation that only fits without
// it fails at once; memory in flight is waited for.
TEST_F(BudgetTest, WaitingIsOnlyForMemoryInFlight) {
    kes::MemoryReservation cached(kes::MemoryReservation::Held);
    cached.grow(600, "a cached layer");
    kes::MemoryReservation mine;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(mine.grow_waiting(500, "this file"), kes::MemoryLimitExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    kes::MemoryReservation in_flight;
    in_flight.grow(300, "another file");
    std::atomic<int> polled{0};
    auto waiter = std::async(std::launch::async, [&] {
        kes::MemoryReservation r;
        r.grow_waiting(400, "this file", [&] { ++polled; });
        return r.bytes();
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    in_flight.release();
    EXPECT_EQ(waiter.get(), 400u);
    EXPECT_GT(polled.load(), 0);

    // What runs between the tries may stop the waiting (a cancellation);
    // nothing is left counted as waiting.
    in_flight.grow(300, "another file");
    EXPECT_THROW(mine.grow_waiting(400, "this file", [] { throw std::runtime_error("cancelled"); }),
                 std::runtime_error);
    EXPECT_EQ(mine.bytes(), 0u);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in_flight.release();
    });
    mine.grow_waiting(400, "this file");
    later.join();
    EXPECT_EQ(kes::memory_in_use(), 1000u);
}

}  // namespace

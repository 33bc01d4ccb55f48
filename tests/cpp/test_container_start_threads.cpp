// Starting a pool of threads: every thread that starts runs, and a thread
// the system cannot start ends the starting there without an error, while
// any other failure passes on.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "container/start_threads.hpp"

namespace {

TEST(StartThreads, EveryStartedThreadRunsItsBody) {
    for (const unsigned count : {0u, 1u, 4u}) {
        std::atomic<unsigned> ran{0};
        std::vector<std::thread> threads;
        EXPECT_EQ(kes::start_threads(threads, count, [&] { ++ran; }), count);
        EXPECT_EQ(threads.size(), count);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(ran.load(), count);
    }
}

// A start that fails after `succeed` successes, with the given exception.
template <typename Error>
struct FailingStart {
    unsigned succeed;
    unsigned calls = 0;
    void operator()() {
        if (calls++ == succeed) throw Error();
    }
};

struct Broken : std::runtime_error {
    Broken() : std::runtime_error("broken") {}
};

struct NoThread : std::system_error {
    NoThread() : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)) {}
};

TEST(StartThreads, StopsAtTheFirstThreadTheSystemCannotStart) {
    for (const unsigned succeed : {0u, 2u}) {
        FailingStart<NoThread> no_thread{succeed};
        EXPECT_EQ(kes::start_as_many(5, no_thread), succeed);
        EXPECT_EQ(no_thread.calls, succeed + 1);  // nothing is tried after the failure

        FailingStart<std::bad_alloc> no_memory{succeed};
        EXPECT_EQ(kes::start_as_many(5, no_memory), succeed);
        EXPECT_EQ(no_memory.calls, succeed + 1);
    }
    FailingStart<NoThread> enough{5};
    EXPECT_EQ(kes::start_as_many(5, enough), 5u);
}

TEST(StartThreads, OtherFailuresPassOn) {
    FailingStart<Broken> broken{1};
    EXPECT_THROW(kes::start_as_many(5, broken), Broken);
}

}  // namespace

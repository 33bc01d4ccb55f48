// Worker threads for the tasks of one piece of work: an export decodes,
// encodes and writes its frames on them.
//
// Tasks run in any order on any worker; whoever submits keeps the futures
// and consumes them in its own order (the layer export does so in list and
// frame order, which is what keeps parallel output identical to serial
// output).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kes {

class WorkPool {
public:
    // Starts up to `workers` threads (at most useful_threads(workers)): as
    // many as the system lets start.
    // When none can, tasks run on the thread that submits them.
    explicit WorkPool(unsigned workers);
    // Lets the queued tasks finish, then joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Threads working on tasks: those started, or the submitting one.
    unsigned size() const { return threads_.empty() ? 1u : unsigned(threads_.size()); }

    // Queues `task`; the future holds its result or its exception.
    template <typename Fn>
    auto submit(Fn task) -> std::future<decltype(task())> {
        auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
        std::future<decltype(task())> result = job->get_future();
        push([job] { (*job)(); });
        return result;
    }

    // Runs the oldest queued task on the calling thread; false when none is
    // queued. For a submitter waiting for its tasks, which would otherwise
    // leave its core idle.
    bool run_one();

private:
    void push(std::function<void()> job);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs `task` on `pool`, or right away on the calling thread without one.
template <typename Fn>
auto run_on(WorkPool* pool, Fn task) -> std::future<decltype(task())> {
    if (pool != nullptr) return pool->submit(std::move(task));
    std::packaged_task<decltype(task())()> job(std::move(task));
    std::future<decltype(task())> result = job.get_future();
    job();
    return result;
}

}  // namespace kes

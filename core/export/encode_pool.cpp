#include "export/encode_pool.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "container/thread_limit.hpp"

namespace kes {

EncodePool::EncodePool(unsigned workers) {
    workers = useful_threads(std::max(1u, workers));
    for (unsigned i = 0; i < workers; ++i) {
        // A thread the system cannot start (no memory for its stack, too
        // many threads) leaves the work to those already running.
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

EncodePool::~EncodePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void EncodePool::push(std::function<void()> job) {
    if (threads_.empty()) {
        job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void EncodePool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to do
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();  // a packaged task: its exception goes to its future
    }
}

}  // namespace kes

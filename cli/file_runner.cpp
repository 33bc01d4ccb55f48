#include "file_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "container/diagnostics.hpp"
#include "container/start_threads.hpp"
#include "container/thread_limit.hpp"
#include "exit_status.hpp"
#include "terminal_output.hpp"

namespace kesp {

namespace {

// Runs `work` and turns an escaping exception into a failure of that file.
FileOutcome guarded(const FileWork& work, size_t index, const std::string& path, unsigned threads) {
    try {
        return work(index, path, threads);
    } catch (const std::exception& e) {
        return FileOutcome{fail(kUnexpected, "{}: {}", path, e.what()), {}};
    }
}

struct Collected {
    FileOutcome outcome;
    std::vector<kes::DiagCapture::Line> lines;
};

}  // namespace

std::vector<int> run_files(const std::vector<std::string>& files, unsigned jobs, const FileWork& work) {
    std::vector<int> statuses(files.size(), kOk);
    if (files.size() == 1) {
        // Set before the file's threads start, cleared after they end.
        set_line_source(files[0]);
        const FileOutcome o = guarded(work, 0, files[0], std::max(1u, jobs));
        set_line_source({});
        write_stdout(o.stdout_text);
        statuses[0] = o.status;
        return statuses;
    }
    if (files.empty()) return statuses;

    const unsigned workers = unsigned(std::min<size_t>(kes::useful_threads(std::max(1u, jobs)), files.size()));
    const unsigned threads_each = std::max(1u, jobs / workers);
    std::vector<std::optional<Collected>> done(files.size());
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};

    const auto work_on_files = [&] {
        for (size_t i = next++; i < files.size(); i = next++) {
            Collected c;
            {
                kes::DiagCapture capture;
                c.outcome = guarded(work, i, files[i], threads_each);
                c.lines = capture.take();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done[i] = std::move(c);
            finished.notify_all();
        }
    };
    // As many workers as the system lets start; without any, this thread
    // does all the files first.
    std::vector<std::thread> pool;
    if (kes::start_threads(pool, workers, work_on_files) == 0) work_on_files();

    // Writes each file's lines out once every file before it is written.
    for (size_t i = 0; i < files.size(); ++i) {
        Collected c;
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return done[i].has_value(); });
            c = std::move(*done[i]);
            done[i].reset();
        }
        set_line_source(files[i]);
        kes::diag_replay(c.lines);
        set_line_source({});
        write_stdout(c.outcome.stdout_text);
        statuses[i] = c.outcome.status;
    }
    for (std::thread& t : pool) t.join();
    return statuses;
}

int summarize(const std::vector<std::string>& files, const std::vector<int>& statuses) {
    const auto first_failure = std::find_if(statuses.begin(), statuses.end(), [](int s) { return s != kOk; });
    if (files.size() > 1) {
        const size_t failed = size_t(std::count_if(statuses.begin(), statuses.end(), [](int s) { return s != kOk; }));
        kes::diag_print(kes::DiagStream::Err, "kesp: {} files, {} succeeded, {} failed\n", files.size(),
                        files.size() - failed, failed);
    }
    return first_failure == statuses.end() ? kOk : *first_failure;
}

}  // namespace kesp

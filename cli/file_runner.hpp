// Working on several project files at once.
//
// One budget of threads (--jobs) is shared by files and frames: up to that
// many files are worked on at a time, and each gets an equal share of the
// threads for its own frames (at least one). Every file's lines are
// collected while it runs and written out in command-line order, one file's
// lines together, as soon as the files before it are done; a single file
// writes its lines as they come.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kesp {

// What a file's work leaves: its exit status, and text for standard output
// written after its lines (JSON documents).
struct FileOutcome {
    int status = 0;
    std::string stdout_text;
};

// The work for one file, given the number of threads it may use.
using FileWork = std::function<FileOutcome(size_t index, const std::string& path, unsigned threads)>;

// Runs `work` for every file; returns their exit statuses in order.
std::vector<int> run_files(const std::vector<std::string>& files, unsigned jobs, const FileWork& work);

// The status kesp ends with: that of the first file that failed, else 0;
// with several files, after a summary line on the error stream.
int summarize(const std::vector<std::string>& files, const std::vector<int>& statuses);

}  // namespace kesp

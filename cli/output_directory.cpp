/*
 * Picks the directory one export writes into and, when overwriting, swaps the finished result in.
 * prepare must succeed before anything is written to export_dir, and finish comes last. In the
 * other two modes nothing is staged, so finish only hands its status back.
 */
#include "output_directory.hpp"

#include <unistd.h>

#include <system_error>

#include "exit_status.hpp"

namespace kesp {

namespace fs = std::filesystem;

namespace {

// A name beside `dir` that no export gives out (export names never start
// with a point).
fs::path beside(const fs::path& dir, const char* what) {
    // A sibling keeps the later renames within one parent directory, and the process id keeps runs
    // apart: "dump_a" gives ".dump_a.new-123".
    return dir.parent_path() / ("." + dir.filename().string() + "." + what + "-" + std::to_string(::getpid()));
}

}  // namespace

FileOutputDirectory::FileOutputDirectory(fs::path final_dir, Mode mode)
    : final_(std::move(final_dir)), staging_(beside(final_, "new")), mode_(mode),
      overwrite_(mode == overwrite_earlier) {}

FileOutputDirectory::~FileOutputDirectory() {
    if (!staged_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

int FileOutputDirectory::prepare(const std::string& path) {
    std::error_code ec;
    if (!overwrite_) {
        if (mode_ == refuse_earlier && fs::is_directory(final_, ec) && !fs::is_empty(final_, ec))
            return fail(kBadOutput,
                        "{}: {} is not empty (an earlier export?); remove it, or pass --overwrite to replace it",
                        path, final_.string());
        return kOk;
    }
    fs::remove_all(staging_, ec);
    if (!fs::create_directory(staging_, ec))
        return fail(kBadOutput, "{}: cannot create {}: {}", path, staging_.string(), ec.message());
    staged_ = true;
    return kOk;
}

int FileOutputDirectory::finish(const std::string& path, int status) {
    if (!staged_) return status;
    std::error_code ignored;
    const fs::path old = beside(final_, "old");
    fs::remove_all(old, ignored);
    // symlink_status looks at a link itself, so even a dangling link is moved aside.
    const bool had_old = fs::exists(fs::symlink_status(final_, ignored));
    std::error_code ec;
    if (had_old) fs::rename(final_, old, ec);
    if (!ec) fs::rename(staging_, final_, ec);
    // staged_ stays true here, so the destructor removes the new directory.
    if (ec) return fail(kBadOutput, "{}: cannot put the export in place of {}: {}", path, final_.string(), ec.message());
    staged_ = false;
    if (had_old) fs::remove_all(old, ignored);
    return status;
}

}  // namespace kesp

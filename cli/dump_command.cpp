#include "dump_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "buffers/memory_budget.hpp"
#include "container/file_source.hpp"
#include "exit_status.hpp"
#include "export/directory_names.hpp"
#include "export/encode_pool.hpp"
#include "export/frame_errors.hpp"
#include "export/project_export.hpp"
#include "export/safe_name.hpp"
#include "file_discovery.hpp"
#include "file_runner.hpp"
#include "project_open.hpp"

namespace kesp {

namespace fs = std::filesystem;

namespace {

// Whether `dir` can take the export; prints why not.
int check_output_directory(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
        return fail(kBadOutput, "{}: output directory does not exist", dir);
    if (status.type() != fs::file_type::directory) return fail(kBadOutput, "{}: not a directory", dir);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail(kBadOutput, "{}: output directory is not writable: {}", dir,
                    std::generic_category().message(errno));
    return kOk;
}

// With several files, each is written into a directory of its own inside
// DIR, named after the file without ".kesp" (numbered like clip directories
// when two files share a name).
std::vector<std::string> file_directories(const std::vector<std::string>& files) {
    kes::DirectoryNames names;
    std::vector<std::string> dirs;
    for (const std::string& f : files) {
        std::string stem = kes::safe_path_component(fs::path(f).stem().string());
        if (stem.empty()) stem = "_";
        dirs.push_back(names.claim(stem));
    }
    return dirs;
}

int export_file(const std::string& path, const fs::path& root, const Options& options, unsigned threads,
                ProgressLine& progress) {
    Project project;
    if (const int status = open_project(path, project); status != kOk) return status;
    try {
        kes::create_export_directory(root);
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "{}: cannot create the output directory: {}", path, e.what());
    }

    const kes::ExportRange range = options.mark ? kes::ExportRange::marked_frames : kes::ExportRange::all_frames;
    std::unique_ptr<kes::EncodePool> pool;
    if (threads > 1) pool = std::make_unique<kes::EncodePool>(threads);
    kes::ExportOptions export_options;
    export_options.root = root;
    export_options.pool = pool.get();
    export_options.frame_written = [&progress] { progress.frame_done(); };

    uint64_t failures = 0;
    try {
        progress.add_total(kes::planned_frames(*project.file, range));
        failures = kes::export_project(*project.file, range, export_options);
    } catch (const kes::FrameError& e) {
        return fail(kFrameNotDecoded, "{}: export stopped: {}", path, e.message());
    } catch (const kes::MemoryLimitExceeded& e) {
        return fail(kFrameNotDecoded, "{}: export stopped: {}", path, e.what());
    } catch (const kes::FileChangedError& e) {
        return fail(kDamaged, "{}: export stopped: {}", path, e.what());
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "{}: export stopped: {}", path, e.what());
    } catch (const std::length_error& e) {
        return fail(kDamaged, "{}: export stopped: {}", path, e.what());
    } catch (const std::exception& e) {
        return fail(kUnexpected, "{}: export stopped: {}", path, e.what());
    }
    if (failures > 0)
        return fail(kPngFailures, "{}: {} PNG file{} could not be written", path, failures, failures == 1 ? "" : "s");
    return kOk;
}

}  // namespace

int run_dump(const Options& options, ProgressLine& progress) {
    // DIR serves every file: checked, and reported, once.
    if (const int status = check_output_directory(options.dir); status != kOk) return status;
    const std::vector<std::string> files = find_project_files(options.inputs);
    const std::vector<std::string> dirs = file_directories(files);
    const bool several = files.size() > 1;
    const std::vector<int> statuses =
        run_files(files, options.jobs, [&](size_t index, const std::string& path, unsigned threads) {
            const fs::path root = several ? fs::path(options.dir) / dirs[index] : fs::path(options.dir);
            return FileOutcome{export_file(path, root, options, threads, progress), {}};
        });
    progress.finish();
    return summarize(files, statuses);
}

}  // namespace kesp

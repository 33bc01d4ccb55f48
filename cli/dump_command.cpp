#include "dump_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "container/memory_budget.hpp"
#include "container/file_source.hpp"
#include "exit_status.hpp"
#include "export/encode_pool.hpp"
#include "export/frame_errors.hpp"
#include "export/project_export.hpp"
#include "export/safe_name.hpp"
#include "file_discovery.hpp"
#include "file_runner.hpp"
#include "interrupt_signals.hpp"
#include "output_directory.hpp"
#include "output_index.hpp"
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

// The first file number of --number-from project: the project's start
// frame. A stored start frame that was negative counts as 0, so that no
// file number is negative.
uint64_t first_project_number(const kes::File& file) {
    const uint64_t start = file.info.start_frame;
    return start > uint64_t(std::numeric_limits<int32_t>::max()) ? 0 : start;
}

int export_file(const std::string& path, const fs::path& root, const Options& options, unsigned threads,
                ProgressLine& progress, kes::Cancellation& cancellation) {
    // Interrupted before this file's turn: nothing to say about it.
    if (cancellation.cancelled()) return kInterrupted;
    Project project;
    if (const int status = open_project(path, project, options.accept_damaged); status != kOk) return status;
    kes::diag_print(kes::DiagStream::Out, "{}", kes::problems_report(project.file->problems));
    if (const int status = refuse_damaged(path, *project.file, options.accept_damaged); status != kOk) return status;
    try {
        kes::create_export_directory(root);
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "{}: cannot create the output directory: {}", path, e.what());
    }

    const kes::ExportRange range = options.mark     ? kes::ExportRange::marked_frames
                                   : options.frames ? kes::ExportRange::chosen_frames
                                                    : kes::ExportRange::all_frames;
    std::unique_ptr<kes::EncodePool> pool;
    if (threads > 1) pool = std::make_unique<kes::EncodePool>(threads);
    kes::ExportOptions export_options;
    export_options.root = root;
    export_options.pool = pool.get();
    export_options.frame_written = [&progress](const kes::WrittenFrame&) { progress.frame_done(); };
    export_options.cancellation = &cancellation;
    if (options.frames) export_options.chosen_frames = *options.frames;
    if (options.number_from_project) export_options.number_from = first_project_number(*project.file);
    // What can be read of a damaged file read on purpose.
    export_options.skip_undecoded_frames = options.accept_damaged && kes::has_damage(project.file->problems);

    uint64_t failures = 0;
    try {
        progress.add_total(kes::planned_frames(*project.file, range, export_options));
        failures = kes::export_project(*project.file, range, export_options);
    } catch (const kes::Cancelled&) {
        return fail(kInterrupted, "{}: export interrupted", path);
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


// One of several files, into its own directory `name` inside DIR.
int export_one_of_several(const std::string& path, const std::string& name, const Options& options,
                          unsigned threads, ProgressLine& progress, kes::Cancellation& cancellation) {
    // Interrupted before this file's turn: nothing to say about it.
    if (cancellation.cancelled()) return kInterrupted;
    const fs::path dir = fs::path(options.dir) / name;
    kes::diag_write_tool_line(kes::DiagStream::Out, fmt::format("{} -> {}\n", path, dir.string()));
    FileOutputDirectory output(dir, options.overwrite);
    if (const int status = output.prepare(path); status != kOk) return status;
    return output.finish(path, export_file(path, output.export_dir(), options, threads, progress, cancellation));
}

// DIR/index.csv after several files: their directories and statuses.
int write_index(const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                const std::vector<int>& statuses, OutputIndex& index, const Options& options) {
    std::error_code ec;
    if (!fs::is_directory(options.dir, ec)) return kOk;  // every file has said why already
    for (size_t i = 0; i < files.size(); ++i) index.record(files[i], dirs[i], statuses[i]);
    try {
        index.write();
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "{}: cannot write the index: {}", (fs::path(options.dir) / "index.csv").string(),
                    e.what());
    }
    return kOk;
}

}  // namespace

int run_dump(const Options& options, ProgressLine& progress) {
    // DIR serves every file: checked, and reported, once.
    if (const int status = check_output_directory(options.dir); status != kOk) return status;
    const std::vector<std::string> files = find_project_files(options.inputs);
    kes::Cancellation cancellation;
    const InterruptSignals signals(cancellation);
    if (files.size() <= 1) {
        const std::vector<int> statuses =
            run_files(files, options.jobs, [&](size_t, const std::string& path, unsigned threads) {
                return FileOutcome{export_file(path, options.dir, options, threads, progress, cancellation), {}};
            });
        progress.finish();
        // An interrupted run ends by its signal (kesp.cpp), with no summary.
        if (cancellation.cancelled()) return kInterrupted;
        return summarize(files, statuses);
    }
    OutputIndex index(options.dir);
    const std::vector<std::string> dirs = index.assign(files);
    std::vector<int> statuses =
        run_files(files, options.jobs, [&](size_t i, const std::string& path, unsigned threads) {
            return FileOutcome{export_one_of_several(path, dirs[i], options, threads, progress, cancellation), {}};
        });
    progress.finish();
    const int index_status = write_index(files, dirs, statuses, index, options);
    if (cancellation.cancelled()) return kInterrupted;
    const int status = summarize(files, statuses);
    return status != kOk ? status : index_status;
}

}  // namespace kesp

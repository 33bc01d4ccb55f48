/*
 * Exports the frames of one or more project files as PNG files and turns every outcome into an
 * exit status. With at most one file found, frames go straight into the directory given in the
 * options; with several, each file gets a directory of its own inside it, listed in an index. That
 * index is written twice: before the exports, to claim the directories, and after them, to record
 * the statuses. One cancellation object, tied to the interrupt signals, is shared by all exports,
 * and one progress line counts the frames of all of them. Exceptions from an export become a
 * status for that file, so they do not leave the per-file function.
 */
#include "dump_command.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "container/memory_budget.hpp"
#include "container/file_source.hpp"
#include "exit_status.hpp"
#include "container/work_pool.hpp"
#include "export/export_names.hpp"
#include "export/frame_errors.hpp"
#include "export/output_directory_check.hpp"
#include "export/project_export.hpp"
#include "export/resumable_export.hpp"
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
    const kes::OutputDirectoryCheck check = kes::check_output_directory(dir);
    switch (check.outcome) {
        case kes::OutputDirectoryCheck::Usable: return kOk;
        case kes::OutputDirectoryCheck::Missing: return fail(kBadOutput, "{}: output directory does not exist", dir);
        case kes::OutputDirectoryCheck::NotADirectory: return fail(kBadOutput, "{}: not a directory", dir);
        case kes::OutputDirectoryCheck::NotWritable:
            return fail(kBadOutput, "{}: output directory is not writable: {}", dir,
                        std::generic_category().message(check.error));
    }
    return kOk;
}

// Returns the exit status of this one file. The order matters: the file is opened, its problems
// are printed and a damaged one is refused before `root` is created, so a refused file does not
// cause a directory to be made here.
int export_file(const std::string& path, const fs::path& root, const Options& options, unsigned threads,
                ProgressLine& progress, kes::Cancellation& cancellation) {
    // Interrupted before this file's turn: nothing to say about it.
    if (cancellation.cancelled()) return kInterrupted;
    Project project;
    if (const int status = open_project(path, project, options.accept_damaged); status != kOk) return status;
    // Printed before the refusal below, so the problems are shown even when the file is then
    // turned down.
    kes::diag_print(kes::DiagStream::Report, "{}", kes::problems_report(project.file->problems));
    if (const int status = refuse_damaged(path, *project.file, options.accept_damaged); status != kOk) return status;
    try {
        kes::create_export_directory(root);
    } catch (const fs::filesystem_error& e) {
        return fail(kBadOutput, "{}: cannot create the output directory: {}", path, e.what());
    }

    // `mark` takes precedence: with both `mark` and `frames` set the range is marked_frames,
    // although the chosen frames are still filled in below.
    const kes::ExportRange range = options.mark     ? kes::ExportRange::marked_frames
                                   : options.frames ? kes::ExportRange::chosen_frames
                                                    : kes::ExportRange::all_frames;
    // Stays null for a single thread, and export_options then carries a null pool. The options
    // hold only a raw pointer, so this owner has to outlive the export.
    std::unique_ptr<kes::WorkPool> pool;
    if (threads > 1) pool = std::make_unique<kes::WorkPool>(threads);
    kes::ExportOptions export_options;
    export_options.root = root;
    export_options.pool = pool.get();
    export_options.frame_written = [&progress](const kes::WrittenFrame&) { progress.frame_done(); };
    export_options.cancellation = &cancellation;
    if (options.frames) export_options.chosen_frames = *options.frames;
    if (options.number_from_project) export_options.naming.number_offset = kes::project_number_offset(*project.file);
    export_options.naming.name_template = options.name_template;
    export_options.naming.windows_names = options.windows_names;
    // A damaged file read on purpose: every frame that decodes. Damage
    // inside a frame's data (one wrong byte) shows only when it is decoded.
    export_options.skip_undecoded_frames = options.accept_damaged;

    uint64_t failures = 0;
    uint64_t kept = 0;
    try {
        // Declared outside the `if` so that the object is still alive while export_project runs,
        // not just while `kept` is read.
        std::optional<kes::ResumableExport> resume;
        if (options.skip_existing) {
            const kes::FileView bytes = project.source->view();
            resume.emplace(*project.file, kes::project_identity(bytes.data, bytes.size), range, export_options);
            kept = resume->kept();
        }
        // Only the work still to do is added: with 100 planned frames and 30 kept, the total grows
        // by 70.
        progress.add_total(kes::planned_frames(*project.file, range, export_options) - kept);
        failures = kes::export_project(*project.file, range, export_options);
        if (kept > 0 && !options.quiet)
            kes::diag_print(kes::DiagStream::Report, "Kept {} file{} of an earlier export\n", kept, kept == 1 ? "" : "s");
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
        // Has to stay the last handler: filesystem_error and length_error derive from
        // std::exception too and would lose their own statuses if this came first.
        return fail(kUnexpected, "{}: export stopped: {}", path, e.what());
    }
    // Failed PNG writes arrive as a count from a call that returned normally, unlike the errors
    // above, which end the export by an exception.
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
    kes::diag_write_tool_line(kes::DiagStream::Report, fmt::format("{} -> {}\n", path, dir.string()));
    // `overwrite` wins over the other options. Without it, chosen frames or skip_existing add to
    // what an earlier export left, and a plain run refuses it.
    FileOutputDirectory output(dir, options.overwrite                              ? FileOutputDirectory::overwrite_earlier
                                    : options.frames || options.skip_existing ? FileOutputDirectory::add_to_earlier
                                                                              : FileOutputDirectory::refuse_earlier);
    if (const int status = output.prepare(path); status != kOk) return status;
    // The export runs first, as an argument, and its status is handed to finish, whose result is
    // what the caller gets. A failed prepare skips both.
    return output.finish(path, export_file(path, output.export_dir(), options, threads, progress, cancellation));
}

int index_not_written(const Options& options, const fs::filesystem_error& e) {
    return fail(kBadOutput, "{}: cannot write the index: {}", (fs::path(options.dir) / "index.csv").string(), e.what());
}

// The directories of several files inside DIR, listed in DIR/index.csv at
// once (a file new to it with status 130 until it is done), so that another
// run into DIR at the same time gives them to no other file.
std::vector<std::string> claim_directories(const std::vector<std::string>& files, const Options& options,
                                           int& status) {
    // Held until the function returns, so assigning, claiming and writing happen under one lock
    // and no other holder can slip in between.
    const DirectoryLock lock(options.dir);
    OutputIndex index(options.dir);
    const std::vector<std::string> dirs = index.assign(files);
    for (size_t i = 0; i < files.size(); ++i) index.claim(files[i], dirs[i], kInterrupted);
    try {
        index.write();
    } catch (const fs::filesystem_error& e) {
        // `status` is touched only on failure, so the caller must set it to kOk beforehand and
        // test it before using the returned names.
        status = index_not_written(options, e);
    }
    return dirs;
}

// DIR/index.csv after several files: their directories and statuses, into
// the index as it is now (another run may have changed it meanwhile).
int write_index(const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                const std::vector<int>& statuses, const Options& options) {
    // The error_code overload makes a failed lookup yield false instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(options.dir, ec)) return kOk;  // every file has said why already
    const DirectoryLock lock(options.dir);
    OutputIndex index(options.dir);
    // The three vectors run in parallel: entry i of each belongs to the same file, so they must
    // have equal lengths and order.
    for (size_t i = 0; i < files.size(); ++i) index.record(files[i], dirs[i], statuses[i]);
    try {
        index.write();
    } catch (const fs::filesystem_error& e) {
        return index_not_written(options, e);
    }
    return kOk;
}

}  // namespace

int run_dump(const Options& options, ProgressLine& progress) {
    // DIR serves every file: checked, and reported, once.
    if (const int status = check_output_directory(options.dir); status != kOk) return status;
    const std::vector<std::string> files = find_project_files(options.inputs);
    kes::Cancellation cancellation;
    // Declared after `cancellation`, which it refers to, and therefore destroyed before it.
    const InterruptSignals signals(cancellation);
    // No subdirectory and no index here: the frames land directly in the given directory. An empty
    // list takes this branch as well.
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
    int claim_status = kOk;
    const std::vector<std::string> dirs = claim_directories(files, options, claim_status);
    // Stops before any export, since the directories could not be recorded as taken.
    if (claim_status != kOk) return claim_status;
    std::vector<int> statuses =
        run_files(files, options.jobs, [&](size_t i, const std::string& path, unsigned threads) {
            return FileOutcome{export_one_of_several(path, dirs[i], options, threads, progress, cancellation), {}};
        });
    progress.finish();
    // Comes before the cancellation check, so an interrupted run still records its results; a file
    // whose turn came after the interrupt is entered as kInterrupted.
    const int index_status = write_index(files, dirs, statuses, options);
    if (cancellation.cancelled()) return kInterrupted;
    const int status = summarize(files, statuses);
    // A file's failure outranks an index failure: 7 from the files and 5 from the index give 7,
    // while 0 and 5 give 5.
    return status != kOk ? status : index_status;
}

}  // namespace kesp

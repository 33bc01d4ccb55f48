// KesFile.export: every frame of every layer as PNG files, the tree and the
// files `kesp dump` writes, and the ExportSummary it returns.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bindings.hpp"
#include "container/work_pool.hpp"
#include "export/export_names.hpp"
#include "export/frame_ranges.hpp"
#include "export/output_directory_check.hpp"
#include "export/resumable_export.hpp"
#include "export/project_export.hpp"
#include "model/integrity_report.hpp"
#include "interruptible.hpp"

namespace kes {

namespace {

// A file name as Python shows it: bytes that are not UTF-8 become lone
// surrogates, as os.fsdecode makes them.
py::str file_name_text(const std::string& name) {
    // The decoder returns a new reference, so it is stolen rather than borrowed and the py::str
    // becomes its owner. Where file names are UTF-8, a stray byte 0xFF shows as the surrogate
    // U+DCFF.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Raises the OSError subclass for `error` (FileNotFoundError,
// PermissionError, ...), naming `path`.
[[noreturn]] void raise_os_error(int error, const std::string& path) {
    const py::str name = file_name_text(path);
    // Set only after the name is built, because that conversion may itself change errno. The next
    // call reads errno to pick the class: ENOENT gives FileNotFoundError, EACCES gives
    // PermissionError.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// The directory must exist and take new entries, as for kesp: the OSError
// of the failed check (FileNotFoundError, NotADirectoryError,
// PermissionError, ...).
void require_output_directory(const std::string& dir) {
    const OutputDirectoryCheck check = kes::check_output_directory(dir);
    // export_frames calls this before it plans or decodes, so an unusable directory costs no work.
    if (check.outcome != OutputDirectoryCheck::Usable) raise_os_error(check.error, dir);
}

// A damaged file is refused, as kesp dump refuses it, unless it is
// exported on purpose.
void refuse_damaged(const File& file, const std::string& path) {
    // has_damage gives the verdict; a non-empty list of problems does not decide it by itself.
    if (!has_damage(file.problems)) return;
    throw py::value_error(
        damaged_file_message(path, file.problems, "accept_damaged=True exports what can be read"));
}

// The list of failed paths goes through Python's own repr, so names are quoted and escaped as
// Python does it, for example ExportSummary(files=2, bytes=300, failed=[]).
std::string summary_repr(const ExportSummary& s) {
    return fmt::format("ExportSummary(files={}, bytes={}, failed={})", s.files, s.bytes,
                       py::repr(py::cast(s.failed)).cast<std::string>());
}

}  // namespace

// frames=: None, a frame-range text as kesp dump --frames takes it, or
// frame numbers.
std::optional<std::vector<int64_t>> chosen_frames(const py::object& frames) {
    // An empty optional means that no frames were chosen, which the callers turn into all_frames
    // or marked_frames. It differs from an empty list, which is refused below.
    if (frames.is_none()) return std::nullopt;
    // Tested before the loop because a str is iterable too: "1-10" would otherwise be taken
    // character by character.
    if (py::isinstance<py::str>(frames)) {
        FrameRanges ranges = parse_frame_ranges(frames.cast<std::string>());
        if (ranges.error) throw py::value_error("frames: " + *ranges.error);
        return std::move(ranges.frames);
    }
    std::vector<int64_t> list;
    for (const py::handle item : frames) {
        // Checked before each append, so exactly kMaxRangeFrames numbers pass and the next one
        // raises. This also ends an endless generator. Duplicates count here, since they are
        // removed only after the loop.
        if (list.size() >= kMaxRangeFrames)
            throw py::value_error(fmt::format("frames names more than {} frames", kMaxRangeFrames));
        list.push_back(item.cast<int64_t>());
    }
    if (list.empty()) throw py::value_error("frames names no frame");
    // std::unique drops only neighbouring duplicates, so the sort has to come first: [5, 3, 5]
    // becomes [3, 5, 5] and then [3, 5].
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Shared with export_files, so both build names by the same rule. It reads only number_from, name
// and windows_names from the arguments.
FileNaming file_naming(const ExportArguments& a, const File& file) {
    FileNaming naming;
    if (a.number_from != "timeline" && a.number_from != "project")
        throw py::value_error("number_from takes 'timeline' or 'project'");
    // With 'timeline' the offset keeps its default, and the project is not asked for one.
    if (a.number_from == "project") naming.number_offset = project_number_offset(file);
    if (a.name) {
        std::string error;
        // A bad template gives an empty result and its reason in `error`. Without name= the
        // template stays unset.
        naming.name_template = NameTemplate::parse(*a.name, error);
        // The template errors speak of kesp's option; here it is name=.
        if (!naming.name_template) throw py::value_error("name" + error.substr(error.find(':')));
    }
    naming.windows_names = a.windows_names;
    return naming;
}

// Works in three stages. Arguments, damage and directory are checked with the interpreter lock
// held; the export runs without it, under the file's FramesLock; then errors are raised and the
// summary returned with the interpreter lock held again.
ExportSummary PyKestraneFile::export_frames(const py::object& directory, const ExportArguments& arguments) {
    const std::optional<int> jobs = arguments.jobs;
    const py::object& progress = arguments.progress;
    if (jobs && *jobs < 1) throw py::value_error("jobs must be at least 1.");
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) throw py::type_error("progress must be callable.");
    const std::optional<std::vector<int64_t>> frames = chosen_frames(arguments.frames);
    // Each of the two selects a range of its own, and ExportOptions goes with a single
    // ExportRange. Since both together are refused here, the order of the choice below does not
    // matter.
    if (arguments.mark && frames) throw py::value_error("mark and frames cannot be used together");
    const FileNaming naming = file_naming(arguments, *file);
    if (!arguments.accept_damaged) refuse_damaged(*file, path);
    // str, bytes or any os.PathLike; the bytes the file system knows it by.
    const std::string dir = py::bytes(py::module_::import("os").attr("fsencode")(directory));
    require_output_directory(dir);

    const ExportRange range = arguments.mark ? ExportRange::marked_frames
                              : frames       ? ExportRange::chosen_frames
                                             : ExportRange::all_frames;
    ExportOptions options;
    if (frames) options.chosen_frames = *frames;
    options.naming = naming;
    options.skip_undecoded_frames = arguments.accept_damaged;
    // Counted after the chosen frames, the naming and the skip flag are in place, since the plan
    // is made from them. This is the total that progress reports, less the frames a resumed export
    // keeps.
    uint64_t total = planned_frames(*file, range, options);
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    const unsigned threads = jobs ? unsigned(*jobs) : std::max(1u, std::thread::hardware_concurrency());

    ExportSummary summary;
    uint64_t done = 0;
    // Progress is told when it moved, at most at every poll.
    uint64_t told = UINT64_MAX;
    // Captures by reference, so each poll sees the current counts. `told` starts at UINT64_MAX,
    // which `done` does not equal at the start, so the first poll reports even 0 frames; a later
    // poll without a new frame stays silent.
    Interruptible interruptible([&] {
        if (progress.is_none() || done == told) return;
        told = done;
        progress(done, total);
    });
    std::exception_ptr failure;
    bool open = false;
    {
        // The interpreter lock is given up before the frames lock is taken, and destruction in
        // reverse order frees the frames lock before the interpreter lock is taken back. Otherwise
        // two threads could each hold one lock and wait for the other.
        py::gil_scoped_release release;
        const FramesLock lock(*this);
        const DiagnosticSource source(path);
        // Asked under the lock, because close() takes the same lock: a close on another thread has
        // either finished by now or waits until the export is done.
        open = is_open();
        try {
            if (open) {
                std::unique_ptr<WorkPool> pool;
                // A single thread needs no pool; options.pool is then null. The pool is declared
                // ahead of `resume` and lives until export_project has returned.
                if (threads > 1) pool = std::make_unique<WorkPool>(threads);
                options.root = dir;
                options.pool = pool.get();
                std::optional<ResumableExport> resume;
                if (arguments.skip_existing) {
                    const FileView bytes = file_source->view();
                    // Built once the root is set and before frame_written is replaced below, so
                    // that a callback held by the options at that point is kept as `then`.
                    resume.emplace(*file, project_identity(bytes.data, bytes.size), range, options);
                    // Kept frames are not written again and so never reach `done`. With 100 frames
                    // planned and 40 kept, progress counts towards 60.
                    total -= resume->kept();
                }
                options.cancellation = &interruptible.cancellation();
                options.print_progress = false;
                // The earlier callback is moved into the lambda before the assignment replaces it,
                // and it runs first for every frame.
                options.frame_written = [&, then = std::move(options.frame_written)](const WrittenFrame& written) {
                    if (then) then(written);
                    // Counts failed frames too, so progress moves past them. Ten frames with one
                    // failure give done 10, files 9 and one path in failed.
                    ++done;
                    if (written.bytes) {
                        ++summary.files;
                        summary.bytes += *written.bytes;
                    } else {
                        summary.failed.emplace_back(written.path);
                    }
                };
                export_project(*file, range, options);
            }
        } catch (...) {
            // Kept until the interpreter lock is back, so that an exception caught from Python can
            // be raised ahead of it.
            failure = std::current_exception();
        }
    }
    // Comes before `failure`: when a signal handler or the progress callback raised, that
    // exception is what the caller should see, not the error with which the stopped export ended.
    interruptible.raise_caught();
    // Only file system errors are turned into OSError here; any other exception passes through the
    // rethrow unchanged.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::filesystem::filesystem_error& e) {
            // A directory of the export could not be created.
            raise_os_error(e.code().value(), e.path1().string());
        }
    }
    // A closed file skipped the whole export block, so nothing was written and there is no failure
    // to report.
    if (!open) throw py::value_error(kFileClosedMessage);
    // The closing call is made even if the last poll already told the same numbers, so a caller
    // can rely on it after a successful export.
    if (!progress.is_none()) progress(done, total);
    return summary;
}

void bind_export(KesFileClass& file_cls, ExportSummaryClass& summary_cls) {
    summary_cls.def_readonly("files", &ExportSummary::files, "PNG files written (int).");
    summary_cls.def_readonly("bytes", &ExportSummary::bytes, "Bytes of those files in all (int).");
    summary_cls.def_readonly("failed", &ExportSummary::failed,
                             "Frames whose PNG file could not be written (a file system error, or a\n"
                             "canvas too large for PNG), as paths relative to the export's directory\n"
                             "(list of str); the export went on with the next frame.");
    summary_cls.def("__repr__", &summary_repr);

    file_cls.def(
        "export",
        [](PyKestraneFile& self, const py::object& directory, bool mark, const py::object& frames,
           std::optional<std::string> name, std::string number_from, bool windows_names, bool accept_damaged,
           bool skip_existing, std::optional<int> jobs, const py::object& progress) {
            // Gathers the keyword arguments into one struct, which chosen_frames and file_naming
            // also serve in export_files. No check is made here; export_frames does them all.
            ExportArguments a;
            a.mark = mark;
            a.frames = frames;
            a.name = std::move(name);
            a.number_from = std::move(number_from);
            a.windows_names = windows_names;
            a.accept_damaged = accept_damaged;
            a.skip_existing = skip_existing;
            a.jobs = jobs;
            a.progress = progress;
            return self.export_frames(directory, a);
        },
        py::arg("directory"), py::kw_only(), py::arg("mark") = false, py::arg("frames") = py::none(),
        py::arg("name") = py::none(), py::arg("number_from") = "timeline", py::arg("windows_names") = false,
        py::arg("accept_damaged") = false, py::arg("skip_existing") = false, py::arg("jobs") = py::none(),
        py::arg("progress") = py::none(),
                 "Writes every frame of every layer as a PNG file into `directory` (str, bytes\n"
                 "or os.PathLike; it must exist), exactly the tree and the files that\n"
                 "`kesp dump FILE -C directory` writes: one directory per clip (dump_<clip>),\n"
                 "one per layer inside it, <layer>_filedump_<frame>.png in that. With\n"
                 "mark=True, the frames from each clip's mark-in to its mark-out position,\n"
                 "into markin_markout_<clip> directories (as `kesp dump --mark`). Nothing is\n"
                 "printed but the decoders' messages. Returns an ExportSummary.\n\n"
                 "The options of kesp dump: `frames` (a range text as --frames takes it,\n"
                 "such as \"1-100x10,150\", or frame numbers), `name` (a template as --name\n"
                 "takes it, such as \"{clip}/{layer}.####.png\"), `number_from` ('timeline'\n"
                 "or 'project'), `windows_names`, `accept_damaged`, `skip_existing` (files\n"
                 "the directory's manifest shows to hold their frame are left alone and\n"
                 "counted in no field of the summary). A damaged file raises\n"
                 "ValueError unless accept_damaged=True; then every frame that decodes is\n"
                 "written and each one that does not is skipped with a line naming it.\n\n"
                 "`jobs`: threads that decode and encode (None: one per processor); the files\n"
                 "are the same for any number. `progress`: called as progress(done, total)\n"
                 "with the frames written so far and the frames in all, on the calling\n"
                 "thread, at most about ten times a second, and once at the end.\n\n"
                 "The interpreter lock is released while the export runs; other calls on this\n"
                 "file's frames wait for it. Ctrl-C (any signal handler that raises), or an\n"
                 "exception from `progress`, stops it within about a second and is raised;\n"
                 "every file written by then is complete, and no PNG file is ever left half\n"
                 "written under a frame's name (files are written under a temporary name and\n"
                 "renamed).\n\n"
                 "Raises OSError (FileNotFoundError, NotADirectoryError, PermissionError, ...)\n"
                 "when `directory` or a directory of the export cannot be used or created;\n"
                 "MemoryLimitError when a layer would pass the memory limit; FileChangedError\n"
                 "when the file changed on disk; RuntimeError naming the clip, layer and frame\n"
                 "for a frame that could not be decoded, IndexError for a frame a repeat\n"
                 "mode cannot show (the files before it stay written, as with kesp);\n"
                 "ValueError for jobs below 1, a refused frames, name or number_from, a\n"
                 "damaged file, a marked range of over 1000000 frames, or after the KesFile\n"
                 "was closed.");
}

}  // namespace kes

#include "project_open.hpp"

#include <exception>
#include <system_error>

#include "container/file_open_error.hpp"
#include "container/memory_budget.hpp"
#include "container/project_path.hpp"
#include "exit_status.hpp"
#include "model/integrity_report.hpp"

namespace kesp {

namespace {

// The checks a project path must pass before it is opened.
int check_path(const std::string& path) {
    const kes::PathCheck check = kes::check_project_path(path);
    switch (check.found) {
        case kes::PathFound::NotFound:
        case kes::PathFound::Inaccessible:
            if (check.error && check.error != std::errc::no_such_file_or_directory)
                return fail(kBadInput, "{}: cannot access the file: {}", path, check.error.message());
            return fail(kBadInput, "{}: file does not exist", path);
        // Directories are searched before this; one that reaches here held
        // no project file.
        case kes::PathFound::Directory: return fail(kBadInput, "{}: a directory without any *.kesp file", path);
        case kes::PathFound::NotRegularFile: return fail(kBadInput, "{}: not a regular file", path);
        case kes::PathFound::NotNamedKesp:
            return fail(kBadInput, "{}: not a project file (the name must end in .kesp)", path);
        case kes::PathFound::ProjectFile: break;
    }
    return kOk;
}

// A limit too small to open the file is no fault of the file: the status
// of a limit too small for a frame, naming the limit that would do.
int refuse_limit(const std::string& path, const kes::MemoryLimitExceeded& e) {
    return fail(kFrameNotDecoded, "{}: the memory limit is too small to open the project: it needs a limit of at least {} bytes ({})",
                path, e.limit_needed(), e.what());
}

}  // namespace

int open_project(const std::string& path, Project& project, bool accept_damaged) {
    if (const int status = check_path(path); status != kOk) return status;
    try {
        project.source = std::make_unique<kes::FileSource>(path);
    } catch (const kes::MemoryLimitExceeded& e) {
        return refuse_limit(path, e);
    } catch (const kes::FileOpenError& e) {
        return fail(kBadInput, "{}: {}", path, e.reason());
    } catch (const std::exception& e) {
        return fail(kBadInput, "{}: cannot read the file: {}", path, e.what());
    }
    try {
        project.file.emplace(project.source->view());
    } catch (const kes::MemoryLimitExceeded& e) {
        return refuse_limit(path, e);
    } catch (const std::exception& e) {
        return fail(kDamaged, "{}: cannot open the project: {}", path, e.what());
    }
    // The Python module opens such bytes as a project with empty records;
    // for the tool a file without any project information is no project.
    if (!project.file->info_found && !accept_damaged)
        return fail(kDamaged,
                    "{}: the file holds no project (no project-information block found; --accept-damaged "
                    "reads it anyway)",
                    path);
    return kOk;
}

int refuse_damaged(const std::string& path, const kes::File& file, bool accept_damaged) {
    if (accept_damaged || !kes::has_damage(file.problems)) return kOk;
    return fail(kDamaged, "{}", kes::damaged_file_message(path, file.problems, "--accept-damaged reads the file anyway"));
}

}  // namespace kesp

#include "file_discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "container/project_path.hpp"

namespace kesp {

namespace fs = std::filesystem;

namespace {

// Every *.kesp entry below `dir` that is, or links to, a regular file;
// empty when the directory cannot be read.
std::vector<std::string> projects_below(const std::string& dir, bool& readable) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    readable = !ec;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (kes::check_project_path(p).found == kes::PathFound::ProjectFile) found.push_back(p);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::vector<std::string> find_project_files(const std::vector<std::string>& inputs) {
    std::vector<std::string> files;
    std::set<std::string> seen;
    // Each file once, where it first comes: the same file given twice, or
    // given and found below a directory, would be exported twice.
    auto add = [&](const std::string& file) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(file, ec);
        if (ec) key = fs::absolute(file, ec).lexically_normal();
        if (seen.insert(key.string()).second) files.push_back(file);
    };
    for (const std::string& input : inputs) {
        if (kes::check_project_path(input).found != kes::PathFound::Directory) {
            add(input);
            continue;
        }
        bool readable = false;
        const std::vector<std::string> found = projects_below(input, readable);
        // A directory that cannot be read or holds no project stands for
        // itself, so that opening it says so.
        if (!readable || found.empty()) add(input);
        for (const std::string& file : found) add(file);
    }
    return files;
}

}  // namespace kesp

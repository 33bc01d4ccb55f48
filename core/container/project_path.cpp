#include "container/project_path.hpp"

#include <filesystem>

namespace kes {

const char* const kProjectExtension = ".kesp";

PathCheck check_project_path(const std::string& path) {
    namespace fs = std::filesystem;
    PathCheck check;
    // The operating system would see only the text before a NUL byte, and
    // so some other file.
    if (path.find('\0') != std::string::npos) return check;
    const fs::path p(path);
    const fs::file_status status = fs::status(p, check.error);
    switch (status.type()) {
        case fs::file_type::not_found: check.found = PathFound::NotFound; break;
        case fs::file_type::none: check.found = PathFound::Inaccessible; break;
        case fs::file_type::directory: check.found = PathFound::Directory; break;
        case fs::file_type::regular:
            check.found = p.extension() == kProjectExtension ? PathFound::ProjectFile : PathFound::NotNamedKesp;
            break;
        default: check.found = PathFound::NotRegularFile; break;
    }
    return check;
}

}  // namespace kes

/*
 * Runs its checks in order and reports the first that fails, with an errno value.
 */
#include "export/output_directory_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kes {

OutputDirectoryCheck check_output_directory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {OutputDirectoryCheck::Missing, errno};
    // stat succeeded here, so errno says nothing; the code is supplied.
    if (!S_ISDIR(st.st_mode)) return {OutputDirectoryCheck::NotADirectory, ENOTDIR};
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return {OutputDirectoryCheck::NotWritable, errno};
    return {};
}

}  // namespace kes

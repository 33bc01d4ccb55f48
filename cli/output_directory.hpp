// The directory of one of several files exported by kesp dump, which never
// holds frames of an earlier export.
//
// Without --overwrite, an existing directory that is not empty is refused
// (it holds an earlier export, or something else), and an empty or new one
// is written into. With --overwrite, the export is written into a new
// directory beside it, which takes its place when the file is done, however
// it went; the earlier directory is removed.
#pragma once

#include <filesystem>
#include <string>

namespace kesp {

class FileOutputDirectory {
public:
    FileOutputDirectory(std::filesystem::path final_dir, bool overwrite);
    // Removes a new directory that never took its place.
    ~FileOutputDirectory();
    FileOutputDirectory(const FileOutputDirectory&) = delete;
    FileOutputDirectory& operator=(const FileOutputDirectory&) = delete;

    // Checks the directory and, with --overwrite, makes the new one. Returns
    // kOk, or kBadOutput after a message naming `path`.
    int prepare(const std::string& path);
    // Where the export writes.
    const std::filesystem::path& export_dir() const { return overwrite_ ? staging_ : final_; }
    // With --overwrite: the new directory takes the place of the old one.
    // Returns `status`, or kBadOutput after a message when that fails.
    int finish(const std::string& path, int status);

private:
    std::filesystem::path final_;
    std::filesystem::path staging_;
    bool overwrite_;
    bool staged_ = false;
};

}  // namespace kesp

// The directory of one of several files exported by kesp dump, which never
// holds frames of an earlier export.
//
// Without --overwrite, an existing directory that is not empty is refused
// (it holds an earlier export, or something else), and an empty or new one
// is written into; with --frames or --skip-existing (chunks of one shot,
// retried tasks) it is written into as it is, adding to what it holds. With
// --overwrite, the export is written into a new directory beside it, which
// takes its place when the file is done, however it went; the earlier
// directory is removed.
#pragma once

#include <filesystem>
#include <string>

namespace kesp {

class FileOutputDirectory {
public:
    enum Mode { refuse_earlier, add_to_earlier, overwrite_earlier };
    FileOutputDirectory(std::filesystem::path final_dir, Mode mode);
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
    Mode mode_;
    bool overwrite_;
    bool staged_ = false;
};

}  // namespace kesp

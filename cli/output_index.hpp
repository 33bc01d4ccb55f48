// Where kesp dump puts each of several files, and DIR/index.csv, which says
// so.
//
// index.csv holds the header line "file,output,status" and one row per
// project file: its absolute path, its directory inside DIR and the exit
// status of its export, each field quoted as CSV quotes ("" stands for a
// quote inside one). A later run into the same DIR gives a file listed there
// the same directory again and updates its row; the rows of files it does
// not run are kept, and their directories are not given to other files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kesp {

class OutputIndex {
public:
    // Reads DIR/index.csv when there is one (rows that do not read are
    // dropped).
    explicit OutputIndex(std::filesystem::path dir);

    // One directory name inside DIR per file, in order: the one the index
    // lists for the file, else one named after the file without ".kesp",
    // numbered like clip directories when taken (scene, scene_2, ...).
    std::vector<std::string> assign(const std::vector<std::string>& files);

    // The row of `file` becomes (file, output, status).
    void record(const std::string& file, const std::string& output, int status);
    // The row of `file` gets `output`, keeping its status; a file not
    // listed yet gets `status`.
    void claim(const std::string& file, const std::string& output, int status);

    // Writes DIR/index.csv: a new file renamed over the old one. Throws
    // std::filesystem::filesystem_error when it cannot be written.
    void write() const;

private:
    struct Row {
        std::string file;
        std::string output;
        int status = 0;
    };

    std::filesystem::path dir_;
    std::vector<Row> rows_;
};

// Holds an exclusive lock on the directory DIR while it lives, so that runs
// into one DIR at once read, change and write index.csv one after the
// other. (A lock on the directory itself: index.csv is replaced, not
// changed in place, and no lock file could share DIR's names.)
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// The key a file is listed under: its absolute path, lexically normal.
std::string index_key(const std::string& file);

}  // namespace kesp

// The check of the directory an export writes into: what each kind of path
// is taken for, and the errno each caller words its answer from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "export/output_directory_check.hpp"
#include "export_scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Check = kes::OutputDirectoryCheck;

class OutputDirectoryCheckTest : public exptest::ScratchDirTest {};

TEST_F(OutputDirectoryCheckTest, EachKindOfPath) {
    fs::create_directory(work / "dir");
    std::ofstream(work / "plain") << "x";
    fs::create_directory_symlink(work / "dir", work / "link_to_dir");
    fs::create_symlink(work / "gone", work / "dangling");
    fs::create_symlink(work / "plain", work / "link_to_plain");

    const struct {
        std::string path;
        Check::Outcome outcome;
        int error;
    } cases[] = {
        {"dir", Check::Usable, 0},
        {(work / "dir").string(), Check::Usable, 0},
        {"link_to_dir", Check::Usable, 0},  // followed, as opening a file in it is
        {"missing", Check::Missing, ENOENT},
        {"", Check::Missing, ENOENT},
        {"dangling", Check::Missing, ENOENT},
        {"plain/below", Check::Missing, ENOTDIR},  // cannot be looked up: a file on the way
        {"plain", Check::NotADirectory, ENOTDIR},
        {"link_to_plain", Check::NotADirectory, ENOTDIR},
    };
    for (const auto& c : cases) {
        const Check got = kes::check_output_directory(c.path);
        EXPECT_EQ(got.outcome, c.outcome) << "'" << c.path << "'";
        EXPECT_EQ(got.error, c.error) << "'" << c.path << "'";
    }
}

TEST_F(OutputDirectoryCheckTest, ADirectoryThatTakesNoNewEntries) {
    fs::create_directory(work / "locked");
    ASSERT_EQ(::chmod((work / "locked").c_str(), 0500), 0);
    const bool writable_anyway = ::access((work / "locked").c_str(), W_OK | X_OK) == 0;  // as root
    const Check got = kes::check_output_directory("locked");
    ::chmod((work / "locked").c_str(), 0700);
    if (writable_anyway) GTEST_SKIP() << "permissions do not bind this user";
    EXPECT_EQ(got.outcome, Check::NotWritable);
    EXPECT_EQ(got.error, EACCES);
}

}  // namespace

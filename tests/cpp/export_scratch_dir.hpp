// A fresh directory under the system's temporary directory for one test,
// made the working directory while the test runs; removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace exptest {

namespace fs = std::filesystem;

class ScratchDirTest : public ::testing::Test {
protected:
    fs::path root;     // the temporary directory
    fs::path work;     // root/work, the working directory during the test
    fs::path previous;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kespy_export_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        work = root / "work";
        fs::create_directory(work);
        previous = fs::current_path();
        fs::current_path(work);
    }
    void TearDown() override {
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Every entry below `dir`, as paths relative to it ("a", "a/b.png", ...).
    static std::set<std::string> tree(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
        return out;
    }
};

}  // namespace exptest

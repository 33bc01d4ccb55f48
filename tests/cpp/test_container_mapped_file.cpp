// Read-only mapping of a whole file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "container/mapped_file.hpp"

namespace {

namespace fs = std::filesystem;

// A file in a fresh temporary directory, removed with the fixture.
class MappedFileTest : public ::testing::Test {
protected:
    // The process id and test name in the path keep tests running in parallel from sharing a
    // directory.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("kespy_map_" + std::to_string(::getpid()) + "_" + info->name());
        fs::create_directories(dir_);
    }
    // The error_code overload reports a failed removal without throwing, so cleanup cannot fail a
    // test.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The stream is flushed and closed when the function returns, so the caller can map the file
    // at once. An empty vector still creates the file, with size 0.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.string();
    }
    fs::path dir_;
};

// 10000 bytes span several 4 KiB pages and end inside one, so the size must come from the file and
// not be rounded to pages.
TEST_F(MappedFileTest, MapsTheWholeFile) {
    std::vector<uint8_t> bytes(10000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    kes::MappedFile m(write("a.kesp", bytes));
    ASSERT_TRUE(m.is_open());
    // This has to stop the test on a mismatch, or memcmp could read past the mapping.
    ASSERT_EQ(m.size(), bytes.size());
    EXPECT_EQ(std::memcmp(m.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(m.view().data, m.data());
    EXPECT_EQ(m.view().size, m.size());
}

TEST_F(MappedFileTest, MissingFileThrowsTheSystemDescription) {
    try {
        kes::MappedFile m((dir_ / "missing.kesp").string());
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        // The text must be the bare system description, with no file name or other prefix.
        EXPECT_STREQ(e.what(), std::strerror(ENOENT));
    }
}

// mmap itself rejects a length of 0 with EINVAL, and an empty file is reported with that same code
// instead of as an open mapping of size 0.
TEST_F(MappedFileTest, EmptyFileIsAnInvalidArgument) {
    const std::string path = write("empty.kesp", {});
    try {
        kes::MappedFile m(path);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
        EXPECT_STREQ(e.what(), "Invalid argument");
    }
}

// Reading the moved-from objects is deliberate: they must look as if nothing had been opened.
TEST_F(MappedFileTest, MoveLeavesTheSourceEmpty) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    kes::MappedFile a(write("a.kesp", bytes));
    const uint8_t* data = a.data();

    kes::MappedFile b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_TRUE(b.is_open());
    // The same address shows that the mapping was handed over, not made again. Pointers taken
    // before the move stay usable.
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.data()[4], 5);

    kes::MappedFile c(write("c.kesp", {9}));
    // The target already holds a one-byte mapping here, so assignment has to replace an open one.
    c = std::move(b);
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(b.size(), 0u);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c.data()[0], 1);
}

// Pointer and size are cleared by the first call, so the second finds nothing to unmap. An object
// that never opened a file takes the same path.
TEST_F(MappedFileTest, UnmapIsIdempotent) {
    kes::MappedFile m(write("a.kesp", {1, 2, 3}));
    m.unmap();
    EXPECT_FALSE(m.is_open());
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(m.size(), 0u);
    m.unmap();
    EXPECT_FALSE(m.is_open());
    kes::MappedFile never;
    never.unmap();
    EXPECT_FALSE(never.is_open());
}

}  // namespace

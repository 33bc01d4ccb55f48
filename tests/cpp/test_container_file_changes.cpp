// A mapped file that shrinks on disk: reads past the new end see zeros
// instead of ending the process with SIGBUS, and the change is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/mapped_file.hpp"

namespace {

namespace fs = std::filesystem;

const size_t kPage = size_t(::sysconf(_SC_PAGE_SIZE));

class FileChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = (fs::temp_directory_path() /
                 ("kespy_change_" + std::to_string(::getpid()) + "_" + info->name() + ".kesp"))
                    .string();
        std::ofstream out(path_, std::ios::binary);
        const std::vector<char> bytes(3 * kPage, char(0x5A));
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    void TearDown() override { fs::remove(path_); }
    void resize(size_t bytes) const { ASSERT_EQ(::truncate(path_.c_str(), off_t(bytes)), 0); }
    std::string path_;
};

// Reads every byte, as a decoder would; the sum keeps the reads.
unsigned sum(const uint8_t* p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<const volatile uint8_t*>(p)[i];
    return s;
}

std::string changed_message(const void* address) {
    try {
        kes::check_mapping_unchanged(address);
    } catch (const kes::FileChangedError& e) {
        return e.what();
    }
    return "";
}

TEST_F(FileChangeTest, UnchangedFileAndUnmappedMemoryPass) {
    kes::MappedFile m(path_);
    EXPECT_NO_THROW(kes::check_mapping_unchanged(m.data() + 5));
    const std::vector<uint8_t> held(10);
    EXPECT_NO_THROW(kes::check_mapping_unchanged(held.data()));
    EXPECT_NO_THROW(kes::check_mapping_unchanged(nullptr));
}

TEST_F(FileChangeTest, ShrunkFileIsSeenBeforeAnyRead) {
    kes::MappedFile m(path_);
    resize(kPage);
    const std::string message = changed_message(m.data());
    EXPECT_NE(message.find("changed on disk"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(kPage) + " bytes now"), std::string::npos) << message;
}

TEST_F(FileChangeTest, ReadsPastTheNewEndSeeZerosAndMarkTheMapping) {
    kes::MappedFile m(path_);
    kes::MappedFile other(path_);
    resize(kPage + 10);
    // The page holding the new end still reads the file (zeros after it);
    // the page wholly past the end faults and reads as zeros.
    EXPECT_EQ(sum(m.data(), kPage), 0x5Au * kPage);
    EXPECT_EQ(sum(m.data() + 2 * kPage, kPage), 0u);
    // Even once the file has its old size again, the mapping that faulted
    // stays changed; the other mapping of the same file did not fault.
    resize(3 * kPage);
    EXPECT_NE(changed_message(m.data()).find("could no longer be read"), std::string::npos);
    EXPECT_EQ(changed_message(other.data()), "");
    // Unmapping frees the slot: a new mapping at any address starts clean.
    m.unmap();
    kes::MappedFile again(path_);
    EXPECT_EQ(changed_message(again.data()), "");
}

TEST_F(FileChangeTest, MovedMappingKeepsItsGuard) {
    kes::MappedFile m(path_);
    kes::MappedFile moved(std::move(m));
    resize(kPage);
    EXPECT_EQ(sum(moved.data() + 2 * kPage, 16), 0u);
    EXPECT_NE(changed_message(moved.data()).find("changed on disk"), std::string::npos);
}

// Faults outside every guarded mapping keep the action they had: here the
// default, which ends the process with SIGBUS.
TEST_F(FileChangeTest, FaultsElsewhereStillEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kes::MappedFile guarded(path_);  // the handler is installed
    EXPECT_EXIT(
        {
            const int fd = ::open(path_.c_str(), O_RDONLY);
            void* p = ::mmap(nullptr, 3 * kPage, PROT_READ, MAP_SHARED, fd, 0);
            if (::ftruncate(::open(path_.c_str(), O_RDWR), off_t(kPage)) != 0) _exit(3);
            sum(static_cast<const uint8_t*>(p) + 2 * kPage, 1);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace

// A project file read from disk that changes while it is open: opening and
// decoding raise FileChangedError from the call that notices (shrunk,
// grown, or written in place, with a new modification time or with the
// old one set back), nothing
// decoded stays, no signal handler is ever installed, and bytes are read
// only when looked at and given back after decoding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "container/file_open_error.hpp"
#include "container/file_source.hpp"
#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

// Pixels that do not compress, so that the file spans many read units.
Bytes noise_frame(uint64_t width, uint64_t height, uint32_t seed) {
    Bytes f(size_t(width * height * 4));
    uint32_t state = 2463534242u + seed;
    for (uint8_t& b : f) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = uint8_t(state);
    }
    return f;
}

// Two layers of four 64 x 64 frames of noise each (some 16 KiB apiece).
Bytes project() {
    fx::ProjectPlan p;
    p.info = {"Width", "64", "Height", "64"};
    fx::ClipPlan clip{{"Name", "c"}, {}};
    for (const char* name : {"first", "second"}) {
        fx::LayerPlan layer;
        layer.name = name;
        for (uint8_t k = 0; k < 4; ++k) layer.frames.push_back(fx::dbod_frame(noise_frame(64, 64, k)));
        clip.layers.push_back(layer);
    }
    p.clips.push_back(clip);
    return fx::project_bytes(p);
}

class FileChanges : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = ::testing::TempDir() + "kespy_changes_" + std::to_string(::getpid()) + "_" + info->name() + ".kesp";
        bytes_ = project();
        write(bytes_);
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void write(const Bytes& bytes) const {
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::string path_;
    Bytes bytes_;
};

// The ways a file changes on disk. Each leaves a file that a fresh open
// would read without complaint, except the cut one.
struct Change {
    const char* name;
    std::function<void(const std::string& path, const Bytes& bytes)> apply;
    // Whether the change shows without any byte read before it: the size
    // or the modification time tells. A rewrite that keeps both shows only
    // in bytes read (and held) before it; before them, it is simply the
    // file that is read.
    bool seen_unread = true;
};

void set_mtime_seconds_ahead(const std::string& path, int seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Waits until the clock is well past `t`, so that what is done next gets
// a later time stamp even on a file system that keeps coarse ones.
void wait_past(const struct timespec& t) {
    const int64_t until = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec + 50000000;
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec > until) return;
        ::usleep(5000);
    }
}

// Other bytes written in place at the start of the file, among the header
// blocks (which stay held while the file is open); then the modification
// time it had before, so that only the status change time (which nobody
// can set) and the held bytes tell.
void rewrite_keeping_size_and_time(const std::string& path, const Bytes& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    wait_past(before.st_ctim);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Bytes junk(std::min<size_t>(64, bytes.size() - 8), 0x22);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 8), ssize_t(junk.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

const Change kChanges[] = {
    {"shrunk", [](const std::string& path, const Bytes& bytes) { ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() / 3)), 0); }},
    {"grown", [](const std::string& path, const Bytes& bytes) { ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() + 100)), 0); }},
    {"rewritten",
     [](const std::string& path, const Bytes& bytes) {
         // Same size, other bytes in the frame data, and (as every write
         // gives, here made certain) a new modification time.
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const Bytes junk(4096, 0x11);
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t(bytes.size() / 2)), ssize_t(junk.size()));
         ::close(fd);
         set_mtime_seconds_ahead(path, 5);
     }},
    {"rewritten keeping size and modification time", rewrite_keeping_size_and_time, false},
};

TEST_F(FileChanges, FileReadFromDiskOpensAndDecodesAsTheBytesInMemory) {
    const kes::File in_memory(kes::FileView{bytes_.data(), bytes_.size()});
    kes::FileSource source(path_);
    kes::File from_disk(source.view());
    EXPECT_EQ(from_disk.layers_report(), in_memory.layers_report());
    // Opening read the headers only, not the frames.
    const uint64_t after_open = source.loaded_bytes();
    EXPECT_LT(after_open, bytes_.size() / 4);
    for (size_t l = 0; l < 2; ++l) {
        kes::Layer& disk = *from_disk.clips[0]->layers[l];
        kes::Layer& memory = *in_memory.clips[0]->layers[l];
        disk.cache_layer_contents(2);
        memory.cache_layer_contents(1);
        for (uint64_t i = 0; i < disk.buffers.size(); ++i) {
            ASSERT_TRUE(*disk.in_range_cache(i));
            EXPECT_EQ(**disk.in_range_cache(i), **memory.in_range_cache(i));
        }
    }
    // The data pieces were given back after decoding, but for the units
    // at their ends, which they share with chunk headers: at most two for
    // each of the 8 pieces.
    EXPECT_LE(source.loaded_bytes(), after_open + 16 * kes::FileSource::kUnit);
}

TEST_F(FileChanges, ChangeBeforeOrDuringOpeningIsSeenByTheOpening) {
    for (const Change& change : kChanges) {
        if (!change.seen_unread) continue;
        SCOPED_TRACE(change.name);
        write(bytes_);
        // The file is open (nothing read yet) when it changes: the open
        // sequence reads old and new bytes alike and must not return.
        kes::FileSource source(path_);
        change.apply(path_, bytes_);
        try {
            kes::File file(source.view());
            FAIL() << "opened";
        } catch (const kes::FileChangedError& e) {
            EXPECT_NE(std::string(e.what()).find("changed on disk"), std::string::npos) << e.what();
        }
    }
}

TEST_F(FileChanges, ChangeAfterOpeningIsSeenByTheDecodingAndLeavesNothing) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        write(bytes_);
        kes::FileSource source(path_);
        kes::File file(source.view());
        kes::Layer& first = *file.clips[0]->layers[0];
        first.cache_layer_contents(1);
        change.apply(path_, bytes_);
        kes::Layer& second = *file.clips[0]->layers[1];
        for (unsigned threads : {1u, 3u}) {
            try {
                second.cache_layer_contents(threads);
                FAIL() << "decoded";
            } catch (const kes::FileChangedError& e) {
                EXPECT_NE(std::string(e.what()).find("layer \"second\" (clip 0, layer 1)"), std::string::npos)
                    << e.what();
            }
            for (uint64_t i = 0; i < second.buffers.size(); ++i) EXPECT_FALSE(*second.in_range_cache(i));
            EXPECT_EQ(second.frame_memory.bytes(), 0u);
        }
        // A layer decoded before the change keeps its frames until asked
        // again; asking again sees the change and drops them.
        EXPECT_TRUE(*first.in_range_cache(0));
        first.clear_layer_contents();
        EXPECT_THROW(first.cache_layer_contents(1), kes::FileChangedError);
    }
}

// Changes of the file's status that leave its bytes alone. Each moves the
// status change time, as a rewrite does.
const Change kMetadataChanges[] = {
    {"new permissions", [](const std::string& path, const Bytes&) { ASSERT_EQ(::chmod(path.c_str(), 0400), 0); }},
    {"chmod to the mode it has", [](const std::string& path, const Bytes&) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
     }},
    {"new access time only", [](const std::string& path, const Bytes&) {
         struct timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
         ::clock_gettime(CLOCK_REALTIME, &times[0]);
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
    {"a hard link made", [](const std::string& path, const Bytes&) {
         const std::string link = path + ".link";
         ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
         std::remove(link.c_str());
     }},
    {"renamed and renamed back", [](const std::string& path, const Bytes&) {
         const std::string other = path + ".moved";
         ASSERT_EQ(::rename(path.c_str(), other.c_str()), 0);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
     }},
};

// Each metadata change, during the open and after it, is no change: the
// frames decode (on several threads) as those of the bytes in memory.
TEST_F(FileChanges, MetadataChangesLeavingTheBytesAloneAreNoChange) {
    const kes::File in_memory(kes::FileView{bytes_.data(), bytes_.size()});
    kes::Layer& expected = *in_memory.clips[0]->layers[0];
    expected.cache_layer_contents(1);
    for (const Change& change : kMetadataChanges) {
        SCOPED_TRACE(change.name);
        ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
        write(bytes_);
        kes::FileSource source(path_);
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        wait_past(st.st_ctim);
        change.apply(path_, bytes_);
        kes::File from_disk(source.view());
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        wait_past(st.st_ctim);
        change.apply(path_, bytes_);
        kes::Layer& first = *from_disk.clips[0]->layers[0];
        ASSERT_NO_THROW(first.cache_layer_contents(2));
        for (uint64_t i = 0; i < first.buffers.size(); ++i) {
            ASSERT_TRUE(*first.in_range_cache(i));
            EXPECT_EQ(**first.in_range_cache(i), **expected.in_range_cache(i));
        }
        EXPECT_NO_THROW(source.check_unchanged());
    }
}

// A rewrite that keeps the size and sets the modification time back is
// seen after any metadata change too: a new mode does not excuse the
// status change time's move.
TEST_F(FileChanges, RewriteHiddenBehindAMetadataChangeIsSeen) {
    for (const Change& change : kMetadataChanges) {
        SCOPED_TRACE(change.name);
        ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
        write(bytes_);
        kes::FileSource source(path_);
        kes::File from_disk(source.view());
        rewrite_keeping_size_and_time(path_, bytes_);
        change.apply(path_, bytes_);
        EXPECT_THROW(from_disk.clips[0]->layers[1]->cache_layer_contents(1), kes::FileChangedError);
        EXPECT_THROW(source.check_unchanged(), kes::FileChangedError);  // and stays seen
    }
}

TEST_F(FileChanges, NoSignalHandlerIsInstalled) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
    {
        kes::FileSource source(path_);
        kes::File file(source.view());
        ASSERT_EQ(::truncate(path_.c_str(), 100), 0);
        EXPECT_THROW(file.clips[0]->layers[1]->cache_layer_contents(2), kes::FileChangedError);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

TEST_F(FileChanges, SourceReadsLoadsAndDropsWholeUnits) {
    kes::FileSource source(path_);
    const uint64_t unit = kes::FileSource::kUnit;
    ASSERT_GT(bytes_.size(), 4 * unit);
    EXPECT_EQ(source.loaded_bytes(), 0u);
    EXPECT_EQ(source.unloaded_bytes(unit - 1, 2), 2 * unit);  // straddles two units
    source.load(unit - 1, 2);
    EXPECT_EQ(source.loaded_bytes(), 2 * unit);
    EXPECT_EQ(source.view().data[unit - 1], bytes_[unit - 1]);
    EXPECT_EQ(source.view().data[unit], bytes_[unit]);
    uint8_t peeked[8];
    source.peek(3 * unit + 5, 8, peeked);
    EXPECT_EQ(Bytes(peeked, peeked + 8), Bytes(bytes_.begin() + 3 * unit + 5, bytes_.begin() + 3 * unit + 13));
    // Only units wholly inside the range are dropped.
    source.drop(unit - 1, unit + 2);
    EXPECT_EQ(source.loaded_bytes(), unit);
    // The last unit of the file counts as whole.
    source.load(bytes_.size() - 1, 1);
    const uint64_t tail = bytes_.size() - (bytes_.size() - 1) / unit * unit;
    EXPECT_EQ(source.loaded_bytes(), unit + tail);
    source.drop((bytes_.size() - 1) / unit * unit, tail);
    EXPECT_EQ(source.loaded_bytes(), unit);
    EXPECT_NO_THROW(source.check_unchanged());
    source.close();
    source.close();
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.view().size, 0u);
}

TEST_F(FileChanges, OpeningFailuresCarryTheSystemDescription) {
    // The message is the system's description; the reason says what is
    // wrong, for messages that name the path.
    write({});
    try {
        kes::FileSource source(path_);
        FAIL() << "opened an empty file";
    } catch (const kes::FileOpenError& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
        EXPECT_STREQ(e.what(), "Invalid argument");
        EXPECT_STREQ(e.reason(), "the file is empty");
    }
    try {
        kes::FileSource source(path_ + ".missing");
        FAIL() << "opened a missing file";
    } catch (const kes::FileOpenError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
        EXPECT_STREQ(e.reason(), "cannot read the file: No such file or directory");
    }
}

}  // namespace

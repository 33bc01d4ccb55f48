/*
 * Opens a file and reserves a page-aligned anonymous address range as long as the file, then fills
 * it with pread one 4096-byte unit at a time. load() finds the missing units in the loaded_ bitmap
 * and hands each run to read_units(), which reads first and sets the bits after; drop() clears
 * bits and gives the pages back. peek() serves short looks from a separate window buffer, and
 * copy() goes straight to the disk. read_mutex_ serialises loading, dropping and the comparison
 * with the disk. check_unchanged() measures the open descriptor against the size and times
 * recorded by the constructor.
 */
#include "container/file_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "container/file_open_error.hpp"

namespace kes {

namespace {

[[noreturn]] void throw_open_error(int err) {
    throw FileOpenError(err, fmt::format("cannot read the file: {}", std::generic_category().message(err)));
}

constexpr uint64_t kBitsPerWord = 64;

// Nanoseconds count too, so two writes within one second still give different times.
bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string changed_message(const std::string& what) {
    return fmt::format("The project file changed on disk while it was open: {}; open it again", what);
}

}  // namespace

FileSource::FileSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) throw_open_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) == -1) {
        // close() may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        throw_open_error(err);
    }
    // An empty file holds no project; it fails with EINVAL, the error its
    // opening has always carried.
    if (st.st_size == 0) {
        ::close(fd);
        throw FileOpenError(EINVAL, "the file is empty");
    }
    const uint64_t size = uint64_t(st.st_size);
    // Rounds up without the sum size + kUnit - 1, which could overflow: 4096 bytes give 1 unit,
    // 4097 give 2. Size 0 would wrap around here, so it has to be turned away above.
    const uint64_t units = (size - 1) / kUnit + 1;
    void* p = ::mmap(nullptr, size_t(units * kUnit), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        throw_open_error(err);
    }
    // A constructor that throws never runs the destructor, so until the members are set below, the
    // range and the descriptor must be released by hand.
    try {
        // One bit per unit, rounded up to whole words (65 units take 2), all starting at zero:
        // nothing is loaded.
        loaded_.reset(new std::atomic<uint64_t>[(units + kBitsPerWord - 1) / kBitsPerWord]());
        window_.reset(new uint8_t[size_t(std::min(size, kMaxWindow))]);
    } catch (...) {
        ::munmap(p, size_t(units * kUnit));
        ::close(fd);
        throw;
    }
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    reserved_ = units * kUnit;
    fd_ = fd;
    status_.mtime = st.st_mtim;
    status_.ctime = st.st_ctim;
}

FileSource::~FileSource() { close(); }

void FileSource::close() noexcept {
    // Makes a second call harmless, such as the destructor's after an explicit close().
    if (fd_ == -1) return;
    ::munmap(data_, size_t(reserved_));
    ::close(fd_);
    data_ = nullptr;
    // With size 0, load(), unloaded_bytes() and drop() return before they touch the bitmap freed
    // below.
    size_ = 0;
    reserved_ = 0;
    fd_ = -1;
    loaded_.reset();
    loaded_bytes_.store(0);
    kept_.release();
    window_.reset();
    window_len_ = 0;
}

bool FileSource::unit_loaded(uint64_t unit) const noexcept {
    // Unit 70 is bit 6 of word 1. The acquire pairs with the release in read_units(), so a thread
    // that sees the bit also sees the unit's bytes.
    return (loaded_[unit / kBitsPerWord].load(std::memory_order_acquire) >> (unit % kBitsPerWord)) & 1u;
}

uint64_t FileSource::unloaded_bytes(uint64_t pos, uint64_t len) const {
    if (pos >= size_ || len == 0) return 0;
    // Written as a subtraction because pos + len could overflow.
    if (len > size_ - pos) len = size_ - pos;
    uint64_t bytes = 0;
    // Bytes 5000 to 14999 touch units 1 to 3. A last unit cut short by the end of the file still
    // counts as 4096.
    for (uint64_t unit = pos / kUnit, last = (pos + len - 1) / kUnit; unit <= last; ++unit)
        if (!unit_loaded(unit)) bytes += kUnit;
    return bytes;
}

void FileSource::load(uint64_t pos, uint64_t len) {
    if (pos >= size_ || len == 0) return;
    if (len > size_ - pos) len = size_ - pos;
    const uint64_t first = pos / kUnit;
    const uint64_t last = (pos + len - 1) / kUnit;
    // This first pass takes no lock, so ranges already loaded cost only bit tests.
    uint64_t unit = first;
    while (unit <= last && unit_loaded(unit)) ++unit;
    if (unit > last) return;
    std::lock_guard<std::mutex> lock(read_mutex_);
    // Each run of units not read yet is read with one call.
    while (unit <= last) {
        // Tested again under the lock, since another thread may have read the unit while this one
        // waited.
        if (unit_loaded(unit)) {
            ++unit;
            continue;
        }
        uint64_t end = unit;
        while (end < last && !unit_loaded(end + 1)) ++end;
        read_units(unit, end);
        unit = end + 1;
    }
}

void FileSource::load_kept(uint64_t pos, uint64_t len) {
    const uint64_t bytes = unloaded_bytes(pos, len);
    // Counted before reading, so a refusal by the budget leaves the file unread. A load from
    // another thread between these steps could make the count too high.
    kept_.grow(bytes, fmt::format("reading {} bytes of the file's header blocks", bytes));
    load(pos, len);
}

void FileSource::read_exactly(uint64_t pos, uint64_t n, uint8_t* out) {
    uint64_t done = 0;
    while (done < n) {
        // pread may return fewer bytes than asked, hence the loop. It takes its own offset and
        // leaves the descriptor's position alone, so threads can share fd_.
        const ssize_t got = ::pread(fd_, out + done, size_t(n - done), off_t(pos + done));
        if (got > 0) {
            done += uint64_t(got);
        } else if (got == 0) {
            struct stat st {};
            if (::fstat(fd_, &st) == 0) check_size(st);  // names the new size
            // Reached when fstat fails or reports the original size again; the message then gives
            // the place where reading stopped.
            throw FileChangedError(changed_message(fmt::format("it ended at byte {}", pos + done)));
        } else if (errno != EINTR) {
            throw FileChangedError(changed_message(fmt::format("part of it could no longer be read ({})",
                                                               std::generic_category().message(errno))));
        }
    }
}

void FileSource::peek(uint64_t pos, uint64_t n, uint8_t* out) {
    if (n == 0) return;
    if (pos < window_pos_ || pos + n > window_pos_ + window_len_) {
        // Testing the first and last unit is enough: n is at most 512, so the bytes touch no more
        // than two units.
        if (unit_loaded(pos / kUnit) && unit_loaded((pos + n - 1) / kUnit)) {
            std::memcpy(out, data_ + pos, size_t(n));
            return;
        }
        // A look just behind the window continues a run of short chunks.
        const uint64_t window_end = window_pos_ + window_len_;
        // After a 256-byte window at 0, a look at 300 lies 44 bytes past its end, less than the
        // window's length, so the next window is 512. A look at 600 goes back to 256.
        const bool follows = window_len_ > 0 && pos >= window_end && pos - window_end < window_len_;
        next_window_ = follows ? std::min(next_window_ * 2, kMaxWindow) : kMinWindow;
        // Emptied before the read, so that if it throws, later calls don't take a half-overwritten
        // buffer for valid bytes.
        window_len_ = 0;
        const uint64_t len = std::min(std::max(next_window_, n), size_ - pos);
        read_exactly(pos, len, window_.get());
        window_pos_ = pos;
        window_len_ = len;
    }
    std::memcpy(out, window_.get() + (pos - window_pos_), size_t(n));
}

void FileSource::copy(uint64_t pos, uint64_t n, uint8_t* out) { read_exactly(pos, n, out); }

void FileSource::read_units(uint64_t first, uint64_t last) {
    const uint64_t begin = first * kUnit;
    const uint64_t end = std::min(size_, (last + 1) * kUnit);
    // Must come before the bits are set: if it throws, the units stay marked unread and the next
    // load reads them again.
    read_exactly(begin, end - begin, data_ + begin);
    for (uint64_t unit = first; unit <= last; ++unit)
        loaded_[unit / kBitsPerWord].fetch_or(uint64_t(1) << (unit % kBitsPerWord), std::memory_order_release);
    loaded_bytes_.fetch_add(end - begin);
}

void FileSource::drop(uint64_t pos, uint64_t len) noexcept {
    if (pos >= size_ || len == 0) return;
    if (len > size_ - pos) len = size_ - pos;
    // Rounds the start up and the end down, so units shared with neighbouring ranges stay loaded.
    // For pos 5000 and len 10000 only unit 2 goes; if the file ends at 15000, unit 3 goes as well.
    const uint64_t first = (pos + kUnit - 1) / kUnit;
    // The last unit of the file counts as whole when the range reaches the end.
    const uint64_t end_unit = pos + len == size_ ? reserved_ / kUnit : (pos + len) / kUnit;
    if (first >= end_unit) return;
    std::lock_guard<std::mutex> lock(read_mutex_);
    uint64_t freed = 0;
    for (uint64_t unit = first; unit < end_unit; ++unit) {
        if (!unit_loaded(unit)) continue;
        loaded_[unit / kBitsPerWord].fetch_and(~(uint64_t(1) << (unit % kBitsPerWord)), std::memory_order_relaxed);
        freed += std::min(kUnit, size_ - unit * kUnit);
    }
    // Zero pages again: the memory goes back to the system. Where that
    // fails the units are simply read again over what they hold.
    ::madvise(data_ + first * kUnit, size_t((end_unit - first) * kUnit), MADV_DONTNEED);
    loaded_bytes_.fetch_sub(freed);
}

uint64_t FileSource::hold(uint64_t pos, uint64_t len) {
    const std::lock_guard<std::mutex> lock(holders_mutex_);
    Holders& h = holders_[{pos, len}];
    // Entries are keyed by the exact pair, so let_go() must be given the same pos and len.
    if (h.readers++ == 0) h.bytes = unloaded_bytes(pos, len);
    return h.bytes;
}

void FileSource::let_go(uint64_t pos, uint64_t len) noexcept {
    // Dropped with the lock held, so that a reader coming meanwhile loads
    // the range again after the drop, not before it.
    const std::lock_guard<std::mutex> lock(holders_mutex_);
    const auto it = holders_.find({pos, len});
    if (it != holders_.end() && --it->second.readers != 0) return;
    if (it != holders_.end()) holders_.erase(it);
    drop(pos, len);
}

void FileSource::check_size(const struct stat& st) const {
    if (uint64_t(st.st_size) != size_)
        throw FileChangedError(changed_message(
            fmt::format("it holds {} bytes now, {} when it was opened", uint64_t(st.st_size), size_)));
}

bool FileSource::held_bytes_unchanged() const {
    std::lock_guard<std::mutex> lock(read_mutex_);
    std::vector<uint8_t> disk(size_t(std::min(size_, kMaxWindow)));
    const uint64_t units = reserved_ / kUnit;
    // A full 64 KiB buffer takes 16 units per read. A file shorter than one unit would give 0,
    // hence the minimum of 1.
    const uint64_t units_per_read = std::max<uint64_t>(1, disk.size() / kUnit);
    for (uint64_t unit = 0; unit < units;) {
        if (!unit_loaded(unit)) {
            ++unit;
            continue;
        }
        uint64_t end = unit + 1;  // a run of held units, one buffer at a time
        while (end < units && end - unit < units_per_read && unit_loaded(end)) ++end;
        const uint64_t begin = unit * kUnit;
        const uint64_t n = std::min(size_, end * kUnit) - begin;
        uint64_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, disk.data() + done, size_t(n - done), off_t(begin + done));
            // A read that fails or ends early counts as a change, since the held bytes can't be
            // confirmed.
            if (got > 0) done += uint64_t(got);
            else if (got == 0 || errno != EINTR) return false;
        }
        if (std::memcmp(disk.data(), data_ + begin, size_t(n)) != 0) return false;
        unit = end;
    }
    return true;
}

void FileSource::check_unchanged() const {
    if (fd_ == -1) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw FileChangedError(changed_message(
            fmt::format("its size could no longer be read ({})", std::generic_category().message(errno))));
    check_size(st);
    std::lock_guard<std::mutex> lock(status_mutex_);
    // The byte comparison comes last because it rereads all held units; it runs only when the
    // modification time matches and the status change time doesn't.
    if (!same_time(st.st_mtim, status_.mtime) || (!same_time(st.st_ctim, status_.ctime) && !held_bytes_unchanged()))
        throw FileChangedError(changed_message("it was written since it was opened"));
    // Remembered so the same move isn't compared again. The time was taken before the comparison,
    // so a write during it shows up as a new move at the next call.
    status_.ctime = st.st_ctim;
}

}  // namespace kes

#include "container/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kes {

namespace {
[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }
}  // namespace

MappedFile::MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) throw_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) == -1) {
        int err = errno;
        ::close(fd);
        throw_errno(err);
    }
    // A length of 0 is refused by mmap itself (EINVAL), as for any empty file.
    size_t len = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw_errno(err);
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = len;
    fd_ = fd;
}

MappedFile::~MappedFile() { unmap(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void MappedFile::unmap() noexcept {
    if (fd_ == -1) return;
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    ::close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

}  // namespace kes

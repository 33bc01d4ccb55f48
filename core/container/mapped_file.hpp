// Read-only memory map of a whole file (POSIX open/fstat/mmap).
#pragma once

#include <cstdint>
#include <string>

#include "container/byte_span.hpp"

namespace kes {

class MappedFile {
public:
    MappedFile() = default;
    // Opens `path` read-only and maps all of it (PROT_READ, MAP_SHARED).
    // Throws std::system_error carrying errno; its message is the operating
    // system's description (an empty file fails with "Invalid argument").
    explicit MappedFile(const std::string& path);
    ~MappedFile();

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Unmaps and closes; afterwards the object is empty (fd -1, size 0).
    void unmap() noexcept;

    bool is_open() const noexcept { return fd_ != -1; }
    const uint8_t* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return size_; }
    MapView view() const noexcept { return MapView{data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
};

}  // namespace kes

// Read-only memory map of a whole file (POSIX open/fstat/mmap), guarded
// against the file shrinking while it is mapped.
//
// Reading a page of a shared file mapping that lies past the file's current
// end raises SIGBUS. Every live MappedFile registers its address range; a
// process-wide SIGBUS handler maps zero pages over a faulting page inside a
// registered range and marks that mapping as changed, so the read that
// faulted goes on (with zeros) and the code that ordered the reading finds
// out afterwards through check_mapping_unchanged(). Faults anywhere else get
// the action that was installed before (by default: the process ends).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "container/byte_span.hpp"

namespace kes {

// The mapped file is no longer what was opened: it shrank (or grew) on
// disk, or a page of it could not be read. Decoded data from it is unusable.
class FileChangedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    int slot_ = -1;  // registry slot of the SIGBUS guard, -1 when unguarded
};

// Throws FileChangedError ("... changed on disk ...") when `address` lies in
// a registered mapping whose file no longer has the size it was mapped with,
// or in which a read faulted. Addresses outside every registered mapping
// (bytes held in memory) always pass. Call it before reading a mapping's
// pages in bulk and again afterwards: a fault in between is only seen then.
void check_mapping_unchanged(const void* address);

}  // namespace kes

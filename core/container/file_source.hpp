// The project file's bytes, read with pread when they are needed.
//
// A memory map of the file itself cannot be read safely: once the file
// shrinks on disk, touching a page past its new end raises SIGBUS, and only
// a process-wide signal handler could turn that into an error. So the file
// is never mapped. Its bytes get an address range of their own (anonymous
// memory, reserved for the whole file, taking memory only where written),
// and a byte is read into it before it is read there: the open sequence
// loads the header blocks it parses, the layers load their data pieces
// before decoding them. The open sequence's small looks at chunk headers
// are copied out of a short read-ahead window instead (peek). A read that
// finds the file shorter than when it was opened, and a file whose size or
// modification time differs from then, or whose held bytes differ from the
// disk once its status change time moved (check_unchanged), raise
// FileChangedError; bytes already read stay what they were.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "container/byte_span.hpp"
#include "container/memory_budget.hpp"

namespace kes {

// The file is no longer what was opened: it shrank, grew or was written on
// disk, or part of it could not be read. Decoded data from it is unusable.
class FileChangedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileSource {
public:
    // Opens `path` read-only and reserves an address range for its bytes;
    // reads none of them. Throws FileOpenError (file_open_error.hpp), whose
    // message is the operating system's description (an empty file fails
    // with "Invalid argument") and whose reason() names what is wrong.
    explicit FileSource(const std::string& path);
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Closes the file and frees every byte read; afterwards the object is
    // empty (size 0) and its view holds nothing.
    void close() noexcept;

    bool is_open() const noexcept { return fd_ != -1; }
    uint64_t size() const noexcept { return size_; }
    // The file's bytes at their offsets; only loaded ones may be read.
    FileView view() noexcept { return FileView{data_, size_, this}; }

    // Makes bytes [pos, pos + len) of the file (the part of them inside it)
    // readable in the view, reading whatever is not read yet. Safe from
    // several threads. Throws FileChangedError when the file ends early or
    // a read fails.
    void load(uint64_t pos, uint64_t len);
    // load(), for bytes that stay loaded while the file is open (the header
    // blocks the open sequence parses): what it reads is counted against
    // the memory budget first, until the file is closed. Throws
    // MemoryLimitExceeded when it does not fit. From one thread at a time.
    void load_kept(uint64_t pos, uint64_t len);
    // Bytes that load(pos, len) would read now (whole units of kUnit).
    uint64_t unloaded_bytes(uint64_t pos, uint64_t len) const;
    // Frees the memory of the loaded units lying wholly inside [pos, pos +
    // len); they are read again when next loaded. The caller makes sure no
    // other thread reads them meanwhile.
    void drop(uint64_t pos, uint64_t len) noexcept;
    // A range several readers may load at once (two decodings reading the
    // same frame's data): hold() counts a reader of [pos, pos + len) in,
    // before it loads the range, and let_go() counts it out, dropping the
    // range once its last reader is gone. hold() returns the bytes loading
    // the range reads (unloaded_bytes) as the range's first reader found
    // them: every reader counts that much, for the first may go before the
    // others.
    uint64_t hold(uint64_t pos, uint64_t len);
    void let_go(uint64_t pos, uint64_t len) noexcept;
    // Bytes read and held now.
    uint64_t loaded_bytes() const noexcept { return loaded_bytes_.load(); }

    // Copies bytes [pos, pos + n) of the file, which must lie inside it
    // (n at most kPeekMax), into `out`. For the small looks of the open
    // sequence (a tag, a length, a chunk header): they come from a
    // read-ahead window read from the first byte asked for, so the looks at
    // one chunk header cost one read and nothing is held. The window is
    // short (kMinWindow), as a chunk header is mostly followed by data that
    // opening does not look at; while each look falls just behind the
    // window (small chunks one after another), each next window is twice as
    // long, up to kMaxWindow. The window belongs to the one thread that
    // opens the file: peek is not to be called from several threads at once.
    void peek(uint64_t pos, uint64_t n, uint8_t* out);
    // Reads bytes [pos, pos + n), which must lie inside the file, into
    // `out`, bypassing the view. For searches over long stretches. Safe
    // from several threads.
    void copy(uint64_t pos, uint64_t n, uint8_t* out);

    // Throws FileChangedError ("... changed on disk ...") when the file is
    // no longer what was opened: its size or modification time differ, or
    // its status change time moved and the bytes held in the view (the
    // header blocks, and data pieces while they are decoded) are no longer
    // those on disk. Every write moves the status change time, and nobody
    // can set it; but so do chmod, chown, links, renames, extended
    // attributes and new access times (touch -a, a backup restoring times),
    // which leave the bytes alone, so the time alone cannot tell and the
    // held bytes are read again and compared (once per move). A rewrite
    // that keeps the size, sets the modification time back and changes
    // only bytes not held is therefore not seen. The file is read through
    // the descriptor opened, so another file put in its place under its
    // name changes nothing read and is not looked at.
    void check_unchanged() const;

    // Bytes are read, held and dropped in units of this size.
    static constexpr uint64_t kUnit = 4096;
    // The longest peek, and the read-ahead window's bounds. The window's
    // memory is kMaxWindow bytes whatever the file's size.
    static constexpr uint64_t kPeekMax = 512;
    static constexpr uint64_t kMinWindow = 256;
    static constexpr uint64_t kMaxWindow = uint64_t(64) << 10;

private:
    // Throws FileChangedError when `st` gives another size than opened.
    void check_size(const struct stat& st) const;
    // Whether the bytes held in the view are those on disk now.
    bool held_bytes_unchanged() const;
    bool unit_loaded(uint64_t unit) const noexcept;
    void read_units(uint64_t first, uint64_t last);
    // pread of exactly n bytes at pos, or FileChangedError.
    void read_exactly(uint64_t pos, uint64_t n, uint8_t* out);

    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t reserved_ = 0;  // length of the address range
    int fd_ = -1;
    // What check_unchanged compares with (guarded by status_mutex_).
    struct Status {
        struct timespec mtime {};
        struct timespec ctime {};
    };
    mutable std::mutex status_mutex_;
    mutable Status status_;
    // One bit per unit, set once the unit is read (release) and tested
    // without the lock (acquire).
    std::unique_ptr<std::atomic<uint64_t>[]> loaded_;
    std::atomic<uint64_t> loaded_bytes_{0};
    MemoryReservation kept_{MemoryReservation::Held};  // what load_kept read
    mutable std::mutex read_mutex_;
    // Readers of the ranges held (hold, let_go), taken before read_mutex_.
    std::mutex holders_mutex_;
    struct Holders {
        uint64_t readers = 0;
        uint64_t bytes = 0;  // what the first reader found unloaded
    };
    std::map<std::pair<uint64_t, uint64_t>, Holders> holders_;
    // The last window peek() read and the length of the next one (used by
    // peek's one thread only).
    std::unique_ptr<uint8_t[]> window_;
    uint64_t window_pos_ = 0;
    uint64_t window_len_ = 0;
    uint64_t next_window_ = kMinWindow;
};

// Makes bytes [pos, pos + len) of `map` readable for as long as the file is
// open: loads them, counted (FileSource::load_kept), when the view reads a
// file; does nothing for bytes held in memory.
inline void load_bytes(const FileView& map, uint64_t pos, uint64_t len) {
    if (map.source != nullptr) map.source->load_kept(pos, len);
}

// Bytes [pos, pos + n) of `map` (inside it, n at most FileSource::kPeekMax):
// in place for bytes held in memory, else peeked into `scratch`.
inline const uint8_t* peek_bytes(const FileView& map, uint64_t pos, uint64_t n, uint8_t* scratch) {
    if (map.source == nullptr) return map.data + pos;
    map.source->peek(pos, n, scratch);
    return scratch;
}

// The bytes of `span` (inside `map`), for a caller that reads them at once
// and keeps no pointer into them: in place for bytes held in memory; a
// short span (at most FileSource::kPeekMax bytes) of a file peeked into
// this object, a longer one loaded in place and dropped again when this
// object goes.
class BytesToRead {
public:
    BytesToRead(const FileView& map, const ByteSpan& span) : map_(map), span_(span), bytes_(span) {
        if (map.source == nullptr || span.ptr == nullptr || span.len == 0) return;
        const uint64_t pos = uint64_t(span.ptr - map.data);
        if (span.len <= FileSource::kPeekMax) {
            bytes_.ptr = peek_bytes(map, pos, span.len, scratch_);
            return;
        }
        map.source->hold(pos, span.len);
        try {
            map.source->load(pos, span.len);
        } catch (...) {
            map.source->let_go(pos, span.len);
            throw;
        }
        loaded_ = true;
    }
    ~BytesToRead() {
        if (loaded_) map_.source->let_go(uint64_t(span_.ptr - map_.data), span_.len);
    }
    BytesToRead(const BytesToRead&) = delete;
    BytesToRead& operator=(const BytesToRead&) = delete;

    const ByteSpan& bytes() const { return bytes_; }

private:
    FileView map_;
    ByteSpan span_;
    ByteSpan bytes_;
    bool loaded_ = false;
    uint8_t scratch_[FileSource::kPeekMax];
};

// Throws FileChangedError when the file `map` reads has changed on disk;
// bytes held in memory never change.
inline void check_unchanged(const FileView& map) {
    if (map.source != nullptr) map.source->check_unchanged();
}

}  // namespace kes

#include "container/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace kes {

namespace {

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

// The registry the SIGBUS handler reads. Fixed size and lock-free, so the
// handler can walk it at any moment: a slot is claimed (kClaiming), filled,
// then published (kLive); the handler only reads live slots. A process with
// more live mappings than slots maps the rest unguarded.
constexpr int kSlots = 1024;
constexpr int kFree = 0, kClaiming = 1, kLive = 2;

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<int> fd{-1};
    std::atomic<bool> faulted{false};
};

Slot g_slots[kSlots];
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler needs lock-free atomics");

struct sigaction g_previous {};
std::mutex g_install_mutex;
std::atomic<uintptr_t> g_page_size{4096};

void handle_sigbus(int sig, siginfo_t* info, void* context);

// Puts the handler on top unless it is there already (another library may
// have installed its own since), keeping what it replaces for faults that
// are not ours.
void install_handler() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (page > 0) g_page_size.store(uintptr_t(page), std::memory_order_relaxed);
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == handle_sigbus) return;
    struct sigaction action {};
    action.sa_sigaction = handle_sigbus;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) g_previous = current;
}

// Async-signal-safe: atomics, mmap, signal and raise only.
void handle_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    const bool fault = info != nullptr && info->si_code > 0;  // not sent by kill or raise
    if (fault) {
        for (Slot& slot : g_slots) {
            if (slot.state.load(std::memory_order_acquire) != kLive) continue;
            const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
            const uintptr_t end = slot.end.load(std::memory_order_relaxed);
            if (at < begin || at >= end) continue;
            // The mapping starts on a page boundary and mmap rounds its
            // length up to whole pages, so the faulting page is all ours.
            const uintptr_t page_size = g_page_size.load(std::memory_order_relaxed);
            const uintptr_t page = at & ~(page_size - 1);
            void* p = ::mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (p != MAP_FAILED) {
                slot.faulted.store(true, std::memory_order_relaxed);
                errno = saved_errno;
                return;  // the read runs again and sees zeros
            }
            break;
        }
    }
    // Not ours: whatever was there before takes the signal.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != SIG_DFL &&
               g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
    } else {
        ::signal(SIGBUS, SIG_DFL);
        if (!fault) ::raise(SIGBUS);  // a fault recurs by itself when the read runs again
    }
    errno = saved_errno;
}

int register_mapping(const uint8_t* data, uint64_t size, int fd) {
    install_handler();
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kClaiming)) continue;
        Slot& slot = g_slots[i];
        slot.begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_relaxed);
        slot.end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_relaxed);
        slot.fd.store(fd, std::memory_order_relaxed);
        slot.faulted.store(false, std::memory_order_relaxed);
        slot.state.store(kLive, std::memory_order_release);
        return i;
    }
    return -1;
}

void unregister_mapping(int index) {
    if (index < 0) return;
    Slot& slot = g_slots[index];
    slot.state.store(kClaiming, std::memory_order_release);
    slot.begin.store(0, std::memory_order_relaxed);
    slot.end.store(0, std::memory_order_relaxed);
    slot.fd.store(-1, std::memory_order_relaxed);
    slot.state.store(kFree, std::memory_order_release);
}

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
    slot_ = register_mapping(data_, size_, fd_);
}

MappedFile::~MappedFile() { unmap(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void MappedFile::unmap() noexcept {
    if (fd_ == -1) return;
    unregister_mapping(slot_);
    slot_ = -1;
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    ::close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

void check_mapping_unchanged(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) != kLive) continue;
        const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
        const uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (at < begin || at >= end) continue;
        const uint64_t mapped = end - begin;
        struct stat st {};
        if (::fstat(slot.fd.load(std::memory_order_relaxed), &st) == 0 && uint64_t(st.st_size) != mapped)
            throw FileChangedError(fmt::format(
                "The project file changed on disk while it was open: it holds {} bytes now, {} when it was "
                "opened; open it again",
                uint64_t(st.st_size), mapped));
        if (slot.faulted.load(std::memory_order_relaxed))
            throw FileChangedError(
                "The project file changed on disk while it was open: part of it could no longer be read; "
                "open it again");
        return;
    }
}

}  // namespace kes

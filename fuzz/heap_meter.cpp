// Counts the heap the fuzz targets use, to check that decoding a hostile
// input never holds far more than the memory budget lets it.
//
// Under AddressSanitizer (the libFuzzer build) every malloc and free is
// seen through the allocator's hooks, the sizes told by the allocator.
// Elsewhere (the replay builds that CTest runs) the program's operator new
// and delete are replaced, which sees every C++ allocation.
#include "heap_meter.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESPY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESPY_ASAN 1
#endif
// Where the sanitizer's interface header is missing (GCC's sanitized test
// build), operator new is replaced as in a plain build.
#if defined(KESPY_ASAN) && __has_include(<sanitizer/allocator_interface.h>)
#define KESPY_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif

namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};

void counted(uint64_t bytes) {
    const uint64_t now = g_live.fetch_add(bytes) + bytes;
    uint64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(uint64_t bytes) { g_live.fetch_sub(bytes); }

}  // namespace

namespace kes_fuzz {

uint64_t heap_in_use() { return g_live.load(); }
uint64_t heap_peak() { return g_peak.load(); }
void reset_heap_peak() { g_peak.store(g_live.load()); }

}  // namespace kes_fuzz

#ifdef KESPY_HEAP_HOOKS

namespace {

void on_malloc(const volatile void*, size_t size) { counted(size); }
void on_free(const volatile void* p) {
    if (p != nullptr) uncounted(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

// Installed before main, so that every allocation freed later was counted.
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

namespace {

void* allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    counted(malloc_usable_size(p));
    return p;
}

void* allocate_aligned(size_t size, std::align_val_t align) {
    void* p = nullptr;
    if (::posix_memalign(&p, std::max(sizeof(void*), size_t(align)), size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    counted(malloc_usable_size(p));
    return p;
}

void deallocate(void* p) noexcept {
    if (p == nullptr) return;
    uncounted(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, size_t) noexcept { deallocate(p); }
void operator delete[](void* p, size_t) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }

#endif

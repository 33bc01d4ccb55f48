// An object each thread keeps from one use to the next (a decoding
// thread's scratch memory, an encoder's tables), freed when the thread ends.
//
// It is kept under a thread-specific key whose destructor deletes it: a
// thread_local object with a destructor would make the C library allocate
// at first use, and abort the process when that fails.
#pragma once

#include <pthread.h>

#include <new>

namespace kes {

// This thread's T, default-made at its first call on the thread; null when
// the memory for it (or for the key, once per T) cannot be had.
template <typename T>
T* thread_kept() {
    static pthread_key_t key;
    static const bool have_key =
        ::pthread_key_create(&key, [](void* p) { delete static_cast<T*>(p); }) == 0;
    if (!have_key) return nullptr;
    auto* kept = static_cast<T*>(::pthread_getspecific(key));
    if (kept != nullptr) return kept;
    kept = new (std::nothrow) T;
    if (kept == nullptr) return nullptr;
    if (::pthread_setspecific(key, kept) != 0) {
        delete kept;
        return nullptr;
    }
    return kept;
}

}  // namespace kes

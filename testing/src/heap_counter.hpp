// Test and benchmark helper: counts heap allocations made while `counting` is set.
//
// Replaces the global operator new and delete and, outside sanitizer builds (where the
// sanitizer owns them), malloc, calloc and realloc.  The replacements are ordinary
// definitions: include this header from exactly one source file of an executable.
// The counters are atomics, safe to read and set from any thread.
#ifndef ORV_TESTING_HEAP_COUNTER_HPP
#define ORV_TESTING_HEAP_COUNTER_HPP

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_HEAP_COUNTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_HEAP_COUNTER_SANITIZED 1
#endif
#endif

namespace orv_testing {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

inline void count_allocation()
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace orv_testing

#ifndef ORV_HEAP_COUNTER_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size)
{
    orv_testing::count_allocation();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    orv_testing::count_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size)
{
    orv_testing::count_allocation();
    return __libc_realloc(p, size);
}
}
#endif

// Out of line, so that the compiler does not pair an inlined free with this new.
__attribute__((noinline)) void* operator new(size_t n)
{
    orv_testing::count_allocation();
#ifdef ORV_HEAP_COUNTER_SANITIZED
    void* const p = std::malloc(n != 0 ? n : 1);
#else
    void* const p = __libc_malloc(n != 0 ? n : 1);
#endif
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// The nothrow form too, so that every new pairs with the delete below.
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    orv_testing::count_allocation();
#ifdef ORV_HEAP_COUNTER_SANITIZED
    return std::malloc(n != 0 ? n : 1);
#else
    return __libc_malloc(n != 0 ? n : 1);
#endif
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

#endif

// Test stand-in for the write-set cache behind the service's cache table: heap buffers,
// counted, with allocation failures on demand and a lowest seqno to report.
//
// Installing a FakeCache replaces the process-wide table until it is destroyed; only one
// may be alive at a time.  Its handle() is what the code under test takes as its cache.
// Safe to use from any thread (counters and the buffer set are under a mutex).
#ifndef VEXA_TESTS_FAKE_CACHE_HPP
#define VEXA_TESTS_FAKE_CACHE_HPP

#include <cstddef>
#include <cstdint>

#include "trovel.h"

namespace vexa_test {

class FakeCache {
public:
    FakeCache();
    ~FakeCache();
    FakeCache(const FakeCache&)            = delete;
    FakeCache& operator=(const FakeCache&) = delete;

    trovel_t* handle() const;

    // The next `n` allocations fail.
    void fail_next(int n);
    void set_seqno_min(int64_t s);

    long   allocations() const;
    long   frees() const;
    // Buffers handed out and not yet freed.
    size_t outstanding() const;
    // True when ptr is a live buffer of this cache.
    bool   owns(const void* ptr) const;
};

} // namespace vexa_test

#endif

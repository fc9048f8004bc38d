/*
 * Implements a cache operations table on top of malloc and free and keeps the books on it. The
 * table's functions and the FakeCache methods meet in one process-wide State, because the
 * functions receive just a handle and no object. Constructing a FakeCache resets the counters and
 * installs the table; destroying it removes the table and then releases what is left. The mutex
 * guards every access to the shared state.
 */
#include "fake_cache.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "vexa_cache.hpp"

namespace vexa_test {
namespace {

struct State {
    std::mutex            mutex;
    std::set<const void*> live;
    long                  allocations = 0;
    long                  frees       = 0;
    int                   fail        = 0;
    int64_t               seqno_min   = -1;
    bool                  installed   = false;
};

// Built on first use, so it is ready even if a static object elsewhere needs it during start-up.
State& state()
{
    static State s;
    return s;
}

// Any non-null value serves as the handle: the code under test only passes it back.
char      handle_byte;
trovel_t* const fake_handle = reinterpret_cast<trovel_t*>(&handle_byte);

void* fake_malloc(trovel_t*, int size)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (size <= 0) return nullptr;
    // Checked after the size, so a request for zero or fewer bytes returns null without using up a
    // planned failure.
    if (s.fail > 0) {
        --s.fail;
        return nullptr;
    }
    void* const p = std::malloc(static_cast<size_t>(size));
    if (p == nullptr) return nullptr;
    s.live.insert(p);
    ++s.allocations;
    return p;
}

void fake_free(trovel_t*, const void* ptr)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.live.erase(ptr) == 0) std::abort(); // not ours, or freed twice
    ++s.frees;
    std::free(const_cast<void*>(ptr));
}

int64_t fake_seqno_min(trovel_t*)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.seqno_min;
}

const vexa_cache_ops fake_ops = {fake_malloc, fake_free, fake_seqno_min};

} // namespace

FakeCache::FakeCache()
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) std::abort();
    s.installed   = true;
    s.allocations = 0;
    s.frees       = 0;
    s.fail        = 0;
    s.seqno_min   = -1;
    vexa_cache_ops_set(&fake_ops);
}

FakeCache::~FakeCache()
{
    // The table goes first, so that new calls no longer arrive here while the leftover buffers are
    // released.
    vexa_cache_ops_set(nullptr);
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Frees what the code under test still held; a test that cares about leaks must look at
    // outstanding() before this point.
    for (const void* p : s.live) std::free(const_cast<void*>(p));
    s.live.clear();
    s.installed = false;
}

trovel_t* FakeCache::handle() const { return fake_handle; }

void FakeCache::fail_next(int n)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().fail = n;
}

void FakeCache::set_seqno_min(int64_t v)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().seqno_min = v;
}

long FakeCache::allocations() const
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().allocations;
}

long FakeCache::frees() const
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().frees;
}

size_t FakeCache::outstanding() const
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().live.size();
}

bool FakeCache::owns(const void* ptr) const
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().live.count(ptr) != 0;
}

} // namespace vexa_test

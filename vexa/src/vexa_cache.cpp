/*
 * Sends write-set buffer requests to the heap when the cache handle is null and otherwise through
 * a function table that is swapped atomically, so a buffer has to be freed with the same handle,
 * and under the same table, that allocated it.
 */
#include "vexa_cache.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>

namespace {

const vexa_cache_ops default_ops = {trovel_malloc, trovel_free, trovel_seqno_min};

std::atomic<const vexa_cache_ops*> current_ops{&default_ops};

} // namespace

const vexa_cache_ops* vexa_cache_ops_get() { return current_ops.load(std::memory_order_acquire); }

const vexa_cache_ops* vexa_cache_ops_set(const vexa_cache_ops* ops)
{
    return current_ops.exchange(ops != nullptr ? ops : &default_ops, std::memory_order_acq_rel);
}

void* vexa_cache_malloc(trovel_t* cache, size_t size)
{
    if (size == 0) return nullptr;
    if (cache == nullptr) return std::malloc(size);
    // The table's malloc takes an int, so a larger size is refused before the cast could change
    // its value.
    if (size > static_cast<size_t>(INT_MAX)) return nullptr;
    return vexa_cache_ops_get()->malloc(cache, static_cast<int>(size));
}

void vexa_cache_free(trovel_t* cache, const void* ptr)
{
    if (ptr == nullptr) return;
    if (cache == nullptr) {
        std::free(const_cast<void*>(ptr));
        return;
    }
    vexa_cache_ops_get()->free(cache, ptr);
}

int64_t vexa_cache_seqno_min(trovel_t* cache)
{
    if (cache == nullptr) return -1;
    return vexa_cache_ops_get()->seqno_min(cache);
}

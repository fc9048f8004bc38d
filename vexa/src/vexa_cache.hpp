// The three write-set cache calls the service makes, behind one table so that tests can
// put a fake cache in place (counting, failing on demand).  A null cache handle means
// the heap: malloc, free, and no lowest seqno (-1).
//
// The table is process-wide; replace it only while no service code runs (tests set it
// up before and restore it after).  The calls themselves are as thread-safe as the
// cache behind them.
#ifndef VEXA_CACHE_HPP
#define VEXA_CACHE_HPP

#include <cstddef>
#include <cstdint>

#include "trovel.h"

struct vexa_cache_ops {
    void* (*malloc)(trovel_t* cache, int size);
    void (*free)(trovel_t* cache, const void* ptr);
    int64_t (*seqno_min)(trovel_t* cache);
};

// The table in force; the default one calls the write-set cache's C interface.
const vexa_cache_ops* vexa_cache_ops_get();
// Installs `ops` (null restores the default) and returns the previous table.
const vexa_cache_ops* vexa_cache_ops_set(const vexa_cache_ops* ops);

// Null for size 0 or when no memory can be had.
void*   vexa_cache_malloc(trovel_t* cache, size_t size);
void    vexa_cache_free(trovel_t* cache, const void* ptr);
int64_t vexa_cache_seqno_min(trovel_t* cache);

#endif // VEXA_CACHE_HPP

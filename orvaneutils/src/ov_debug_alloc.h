/*
 * Tracing replacements for malloc, calloc, realloc and free: every block carries a
 * header (mem_head_t, right before the caller's memory) recording where it was last
 * allocated, and process-wide counters track bytes held and calls made.  Misuse is
 * reported through ov_log and the block concerned is then left alone.  The caller owns
 * each block until it hands it to ov_free_dbg or ov_realloc_dbg.
 * Thread safety: safe for concurrent use on distinct blocks; the counters are updated
 * without ordering, so concurrent use gives approximate counts.
 */
#ifndef OV_DEBUG_ALLOC_H
#define OV_DEBUG_ALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#define OV_MEM_HEAD_ALIGN alignas(max_align_t)
extern "C" {
#else
#define OV_MEM_HEAD_ALIGN _Alignas(max_align_t)
#endif

/* Marks the blocks of these functions. */
#define OV_MEM_SIGNATURE 0x6F766D68u

/* Aligned like malloc's own blocks, so that the memory after it is too. */
typedef struct mem_head {
    OV_MEM_HEAD_ALIGN const char* file; /* source of the allocating (or last resizing) call */
    unsigned int line;
    size_t       used;      /* requested size; 0 once freed */
    size_t       allocated; /* bytes obtained from the system, header included */
    uint32_t     signature; /* OV_MEM_SIGNATURE */
} mem_head_t;

/* Null for size 0 or when memory runs out (nothing counted then). */
void* ov_malloc_dbg(size_t size, const char* file, unsigned int line);
/* Zeroed; null when either argument is 0, their product overflows, or memory runs out. */
void* ov_calloc_dbg(size_t nmemb, size_t size, const char* file, unsigned int line);
/* A null ptr allocates; size 0 frees and returns null.  Null, with the old block
 * untouched and still valid, when memory runs out or ptr is not a live block of these
 * functions (the latter is reported). */
void* ov_realloc_dbg(void* ptr, size_t size, const char* file, unsigned int line);
/* Reports a pointer that is not a live block of these functions and leaves it alone. */
void ov_free_dbg(void* ptr, const char* file, unsigned int line);
/* Copies the counters: bytes held (headers included), allocations, reallocations, frees. */
void ov_mem_stats(ssize_t* total, ssize_t* allocs, ssize_t* reallocs, ssize_t* deallocs);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_DEBUG_ALLOC_H */

// Debug allocators: a header before every block and process-wide counters.

#include "ov_debug_alloc.h"

#include "ov_log.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

static_assert(sizeof(mem_head_t) % alignof(max_align_t) == 0,
              "the caller's memory must keep malloc's alignment");
static_assert(alignof(mem_head_t) == alignof(max_align_t), "header alignment");

namespace {

// Relaxed atomics: approximate under concurrency, as documented, but never a data race.
std::atomic<ssize_t> ov_mem_total{0};
std::atomic<ssize_t> ov_mem_allocs{0};
std::atomic<ssize_t> ov_mem_reallocs{0};
std::atomic<ssize_t> ov_mem_frees{0};

// With a 16-byte max_align_t on a 64-bit platform this is 48, so a request for 100 bytes takes 148
// from the system.
constexpr size_t head_size = sizeof(mem_head_t);

void add(std::atomic<ssize_t>& counter, ssize_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// Inverse of the head + 1 that hand_out and ov_realloc_dbg return: steps back one whole header
// from the caller's pointer.
mem_head_t* head_of(void* ptr) { return static_cast<mem_head_t*>(ptr) - 1; }

// The block size for `size` caller bytes, or 0 when it does not fit in size_t.
size_t block_size(size_t size) { return size > SIZE_MAX - head_size ? 0 : size + head_size; }

// Shared tail of ov_malloc_dbg and ov_calloc_dbg, reached only once the system has supplied a
// block. Both reject size 0 first, so used is never 0 in a live block and can serve as the freed
// mark.
void* hand_out(void* block, size_t size, size_t allocated, const char* file,
               unsigned int line)
{
    mem_head_t* const head = static_cast<mem_head_t*>(block);
    head->file      = file;
    head->line      = line;
    head->used      = size;
    head->allocated = allocated;
    head->signature = OV_MEM_SIGNATURE;
    add(ov_mem_total, static_cast<ssize_t>(allocated));
    add(ov_mem_allocs, 1);
    return head + 1;
}

} // namespace

extern "C" {

void* ov_malloc_dbg(size_t size, const char* file, unsigned int line)
{
    if (size == 0) return nullptr;
    size_t const total = block_size(size);
    // 0 means that adding the header would wrap around size_t and yield a block far too small for
    // the caller.
    if (total == 0) return nullptr;
    void* const block = std::malloc(total);
    if (!block) return nullptr;
    return hand_out(block, size, total, file, line);
}

void* ov_calloc_dbg(size_t nmemb, size_t size, const char* file, unsigned int line)
{
    if (nmemb == 0 || size == 0) return nullptr;
    // Tests by division because the product itself could wrap: with a 64-bit size_t, 2^33 elements
    // of 2^31 bytes would multiply to 0. The check above keeps the divisor nonzero.
    if (nmemb > SIZE_MAX / size) return nullptr;
    size_t const total = block_size(nmemb * size);
    if (total == 0) return nullptr;
    // One element covering header and data; hand_out then writes only the header, so the caller's
    // bytes stay zero.
    void* const block = std::calloc(1, total);
    if (!block) return nullptr;
    return hand_out(block, nmemb * size, total, file, line);
}

void ov_free_dbg(void* ptr, const char* file, unsigned int line)
{
    if (!ptr) {
        ov_debug("Attempt to free NULL pointer at file: %s, line: %d", file, line);
        return;
    }
    mem_head_t* const head = head_of(ptr);
    // Giving a foreign or freed block to free() would corrupt the heap: report only.
    if (head->signature != OV_MEM_SIGNATURE) {
        ov_error("Attempt to free uninitialized pointer at file: %s, line: %d", file, line);
        return;
    }
    if (head->used == 0) {
        ov_error("Attempt to free pointer the second time at file: %s, line: %d. "
                 "Was allocated at file: %s, line: %d.",
                 file, line, head->file, head->line);
        return;
    }
    // Must come before allocated is cleared, or the total would never go down.
    add(ov_mem_total, -static_cast<ssize_t>(head->allocated));
    head->allocated = 0;
    head->used      = 0;
    add(ov_mem_frees, 1);
    // The system knows the block by its header address, not by ptr.
    std::free(head);
}

void* ov_realloc_dbg(void* ptr, size_t size, const char* file, unsigned int line)
{
    // Counted as an allocation, not as a reallocation.
    if (!ptr) return ov_malloc_dbg(size, file, line);
    if (size == 0) {
        ov_free_dbg(ptr, file, line);
        return nullptr;
    }
    mem_head_t* const head = head_of(ptr);
    if (head->signature != OV_MEM_SIGNATURE) {
        ov_error("Attempt to realloc uninitialized pointer at file: %s, line: %d", file, line);
        return nullptr;
    }
    if (head->used == 0) {
        ov_error("Attempt to realloc pointer after it was freed at file: %s, line: %d. "
                 "Was allocated at file: %s, line: %d.",
                 file, line, head->file, head->line);
        return nullptr;
    }
    size_t const total = block_size(size);
    if (total == 0) return nullptr;
    // Read before std::realloc, which may release the old header.
    size_t const old_allocated = head->allocated;
    mem_head_t* const moved = static_cast<mem_head_t*>(std::realloc(head, total));
    // The old block and its header are still unchanged here, so the counters remain right.
    if (!moved) return nullptr;

    // The signature needs no rewrite: realloc keeps the leading bytes, and total always covers the
    // header.
    moved->used      = size;
    moved->file      = file;
    moved->line      = line;
    moved->allocated = total;
    add(ov_mem_reallocs, 1);
    // Signed, since a block may shrink: with a 48-byte header, going from 100 to 20 bytes adds 68
    // - 148 = -80.
    add(ov_mem_total, static_cast<ssize_t>(total) - static_cast<ssize_t>(old_allocated));
    return moved + 1;
}

void ov_mem_stats(ssize_t* total, ssize_t* allocs, ssize_t* reallocs, ssize_t* deallocs)
{
    // A null argument skips that counter. The four loads are separate, so concurrent calls can
    // make the figures disagree.
    if (total) *total = ov_mem_total.load(std::memory_order_relaxed);
    if (allocs) *allocs = ov_mem_allocs.load(std::memory_order_relaxed);
    if (reallocs) *reallocs = ov_mem_reallocs.load(std::memory_order_relaxed);
    if (deallocs) *deallocs = ov_mem_frees.load(std::memory_order_relaxed);
}

} // extern "C"

// The memory store: cache buffers as C heap blocks, up to a byte limit.  When a request
// would pass the limit it evicts released buffers from the front of the cache's index,
// oldest seqno first, whichever store holds them.
//
// The store owns every block it hands out (kept in allocd_) until the block is
// discarded, reset or the store is destroyed.  It borrows the cache's index and the
// cache's locked seqno, which must outlive it.  Thread safety: none; every call is made
// under the cache mutex, held by the caller.
#ifndef TROVEL_MEM_STORE_HPP
#define TROVEL_MEM_STORE_HPP

#include "trovel_memops.hpp"

#include <cstddef>
#include <set>

namespace trovel {

class MemStore : public MemOps {
public:
    static constexpr int DEBUG = 1;

    // `seqno_locked` is the cache's lowest pinned seqno (SEQNO_MAX when none): the
    // eviction never discards a buffer at or above it.
    MemStore(size_t max_size, seqno2ptr_t& seqno2ptr, int dbg, const seqno_t& seqno_locked);
    ~MemStore() override;

    void* malloc(size_type size) override;
    // Discards a buffer that was never ordered; an ordered one stays until it is
    // discarded through the index, evicted or dropped by seqno_reset.
    void  free(BufferHeader* bh) override;
    // Resizes an unordered buffer of this store.
    void* realloc(void* ptr, size_type size) override;
    void  discard(BufferHeader* bh) override;
    void  reset() override;

    // Frees every ordered block, released or not (the cache's history reset).
    void   seqno_reset();
    size_t allocated_pool_size() const { return size_; }
    // Blocks already held stay even above a lowered limit.
    void   set_max_size(size_t size) { max_size_ = size; }
    // Evicts released buffers from the index front until `size` more bytes fit or the
    // eviction has to stop; true when they fit.  Callers refuse a size above the limit
    // first.
    bool   have_free_space(size_type size);

private:
    size_t          max_size_;
    size_t          size_;
    std::set<void*> allocd_;
    seqno2ptr_t&    seqno2ptr_;
    const seqno_t&  seqno_locked_;
};

} // namespace trovel

#endif // TROVEL_MEM_STORE_HPP

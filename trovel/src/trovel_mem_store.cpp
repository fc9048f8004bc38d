// Heap buffers of the write-set cache and their eviction from the index front.

#include "trovel_mem_store.hpp"

#include "trovel_discard.hpp"

#include <cstdlib>
#include <new>

namespace trovel {

MemStore::MemStore(size_t const max_size, seqno2ptr_t& seqno2ptr,
                   int /* dbg: nothing here depends on it */, const seqno_t& seqno_locked)
    : max_size_(max_size),
      size_(0),
      allocd_(),
      seqno2ptr_(seqno2ptr),
      seqno_locked_(seqno_locked)
{}

MemStore::~MemStore() { reset(); }

// With a limit of 1000, 900 bytes held and 200 wanted, evicting a 128-byte heap buffer leaves 772,
// and 972 fits. An empty index ends the walk as well.
bool MemStore::have_free_space(size_type const size)
{
    while (size_ + size > max_size_ && !seqno2ptr_.empty()) {
        BufferHeader* const bh = ptr2BH(seqno2ptr_.front());
        // One unreleased buffer stops the walk even if later ones are released, so entries leave
        // the index only from its front, in seqno order.
        if (!BH_is_released(bh)) break;
        if (seqno2ptr_.index_begin() >= seqno_locked_) break;

        // The entry goes first: discarding may free the block, and the index must not keep a
        // pointer to it.
        seqno2ptr_.pop_front();
        bh->seqno_g = SEQNO_ILL;
        // Buffers of other stores free nothing here; the walk goes on past them.
        discard_to_store(bh);
    }
    return size_ + size <= max_size_;
}

void* MemStore::malloc(size_type const size)
{
    // Without this test an oversized request would evict buffers and still fail.
    if (size > max_size_) return nullptr;
    if (!have_free_space(size)) return nullptr;

    BufferHeader* const bh = static_cast<BufferHeader*>(std::malloc(size));
    if (bh == nullptr) return nullptr;
    // The set allocates a node and may throw. size_ has not grown yet, so freeing the block undoes
    // everything.
    try {
        allocd_.insert(bh);
    } catch (const std::bad_alloc&) {
        std::free(bh);
        return nullptr;
    }
    size_ += size;

    bh->size    = size;
    bh->ctx     = this;
    bh->seqno_g = SEQNO_NONE;
    bh->seqno_d = SEQNO_ILL;
    bh->flags   = 0;
    bh->store   = BUFFER_IN_MEM;
    return bh + 1;
}

void MemStore::free(BufferHeader* const bh)
{
    // An ordered buffer keeps its block and its index entry; the released flag set by the caller
    // lets have_free_space evict it later.
    if (bh->seqno_g == SEQNO_NONE) discard(bh);
}

void MemStore::discard(BufferHeader* const bh)
{
    size_ -= bh->size;
    allocd_.erase(bh);
    std::free(bh);
}

void* MemStore::realloc(void* const ptr, size_type const size)
{
    BufferHeader* const bh = ptr2BH(ptr);
    // The unsigned difference wraps and the cast makes it signed: from 128 to 64 bytes gives -64,
    // so size_ shrinks below.
    diff_type const diff = static_cast<diff_type>(size - static_cast<size_type>(bh->size));

    if (size > max_size_) return nullptr;
    if (diff > 0 && !have_free_space(static_cast<size_type>(diff))) return nullptr;

    // Re-keying a node allocates nothing, so the set cannot lose track of the block.
    auto node = allocd_.extract(static_cast<void*>(bh));
    void* const moved = std::realloc(bh, size);
    if (moved != nullptr) node.value() = moved;
    allocd_.insert(std::move(node));
    // A failed std::realloc leaves the old block valid, and the node went back under its old
    // address.
    if (moved == nullptr) return nullptr;

    BufferHeader* const nbh = static_cast<BufferHeader*>(moved);
    nbh->size = size;
    size_ += diff;
    return nbh + 1;
}

void MemStore::reset()
{
    for (void* const block : allocd_) std::free(block);
    allocd_.clear();
    size_ = 0;
}

void MemStore::seqno_reset()
{
    // Unordered buffers survive, as their owners still hold them. The index is not touched here,
    // so its entries for freed blocks must be dropped by the caller.
    for (auto it = allocd_.begin(); it != allocd_.end();) {
        BufferHeader* const bh = static_cast<BufferHeader*>(*it);
        if (bh->seqno_g != SEQNO_NONE) {
            size_ -= bh->size;
            it = allocd_.erase(it);
            std::free(bh);
        } else {
            ++it;
        }
    }
}

} // namespace trovel

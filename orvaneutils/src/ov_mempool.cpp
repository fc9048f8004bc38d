// Buffer pools: retention rule, counters and the printed form.

#include "ov_mempool.hpp"

#include "ov_lock.hpp"

#include <new>

namespace ov {

// A negative reserve asks the vector for no capacity up front. Reserving here means that keeping
// up to that many buffers later does not make the vector grow.
MemPool<false>::MemPool(int const buf_size, int const reserve, const char* const name)
    : pool_(), hits_(0), misses_(0), allocd_(0), name_(name), buf_size_(buf_size),
      reserve_(reserve)
{
    pool_.reserve(reserve > 0 ? static_cast<size_t>(reserve) : 0);
}

MemPool<false>::~MemPool()
{
    for (void* const buf : pool_) free(buf);
}

void* MemPool<false>::from_pool()
{
    if (!pool_.empty()) {
        // Taking from the back reuses the buffer returned most recently, the one most likely still
        // in cache.
        void* const buf = pool_.back();
        pool_.pop_back();
        ++hits_;
        return buf;
    }
    ++misses_;
    // Counted before the buffer exists, so the allocation can happen outside the lock in the
    // locking pool; whoever allocates must undo the count on failure.
    ++allocd_;
    return nullptr;
}

bool MemPool<false>::to_pool(void* const buf)
{
    // allocd_ counts buffers that exist, pooled or handed out. With reserve 2 and 10 existing, a
    // buffer is kept while fewer than 7 are pooled; with reserve 0 and 1 existing the limit is 0
    // and it is deleted.
    if (pool_.size() < static_cast<size_t>(reserve_) + allocd_ / 2) {
        // Within the capacity reserved at construction this does not allocate.
        pool_.push_back(buf);
        return true;
    }
    --allocd_;
    return false;
}

void* MemPool<false>::alloc_counted()
{
    try {
        return alloc();
    } catch (const std::bad_alloc&) {
        --allocd_; // the miss stays counted, but no buffer exists
        throw;
    }
}

void MemPool<false>::print(std::ostream& os) const
{
    double const ratio =
        hits_ > 0 ? static_cast<double>(hits_) / static_cast<double>(hits_ + misses_) : 0.0;
    os << "MemPool(" << (name_ != nullptr ? name_ : "(null)") << "): hit ratio: " << ratio
       << ", misses: " << misses_ << ", in use: " << (allocd_ - pool_.size())
       << ", in pool: " << pool_.size();
}

void* MemPool<true>::acquire()
{
    void* buf;
    {
        Lock lock(mtx_);
        buf = base_.from_pool();
    }
    if (buf != nullptr) return buf;
    try {
        return ::operator new(static_cast<size_t>(buf_size_)); // outside the lock
    } catch (const std::bad_alloc&) {
        Lock lock(mtx_);
        --base_.allocd_;
        throw;
    }
}

void MemPool<true>::recycle(void* const buf)
{
    bool kept;
    {
        Lock lock(mtx_);
        kept = base_.to_pool(buf);
    }
    if (!kept) ::operator delete(buf); // outside the lock
}

void MemPool<true>::print(std::ostream& os) const
{
    // Held for the whole output so that the counters printed belong to one moment.
    Lock lock(mtx_);
    base_.print(os);
}

} // namespace ov

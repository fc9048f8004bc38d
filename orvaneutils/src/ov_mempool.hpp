// Pools of equal-size raw buffers with hit and miss counters.
//
// ov::MemPool<false> keeps returned buffers for reuse: at least `reserve` of them and
// otherwise about half of those ever allocated.  ov::MemPool<true> is the same pool
// behind an instrumented mutex.  The pool owns the buffers it keeps; a buffer handed
// out belongs to its holder until recycled, and must be back (or deleted by the holder)
// before the pool is destroyed.  MemPool<false> is externally synchronized;
// MemPool<true> is safe for concurrent use (counters and kept buffers under `mtx_`).
#ifndef OV_MEMPOOL_HPP
#define OV_MEMPOOL_HPP

#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"

#include <cstddef>
#include <ostream>
#include <vector>

namespace ov {

typedef std::vector<void*> MemPoolVector;

template <bool thread_safe> class MemPool;

template <> class MemPool<false> {
public:
    // `name` must stay valid for the pool's life.
    MemPool(int buf_size, int reserve, const char* name);
    ~MemPool();

    MemPool(const MemPool&)            = delete;
    MemPool& operator=(const MemPool&) = delete;

    // A buffer of buf_size() bytes: a kept one (a hit) or a new one (a miss).
    void* acquire()
    {
        void* buf = from_pool();
        if (buf == nullptr) buf = alloc_counted();
        return buf;
    }

    // Keeps `buf` for reuse or deletes it.
    void recycle(void* buf)
    {
        if (!to_pool(buf)) free(buf);
    }

    void print(std::ostream& os) const;
    int  buf_size() const { return buf_size_; }

    size_t hits() const { return hits_; }
    size_t misses() const { return misses_; }
    size_t allocd() const { return allocd_; }
    size_t pooled() const { return pool_.size(); }

protected:
    friend class MemPool<true>;

    // Pops a kept buffer (a hit), or counts a miss and a new allocation and returns null.
    void* from_pool();
    // Keeps buf and returns true, or counts it as gone and returns false.
    bool  to_pool(void* buf);
    void* alloc() const { return ::operator new(static_cast<size_t>(buf_size_)); }
    void  free(void* buf) const { ::operator delete(buf); }

private:
    // alloc() after a counted miss; a failed allocation takes its count back.
    void* alloc_counted();

    MemPoolVector pool_;
    size_t        hits_;
    size_t        misses_;
    size_t        allocd_;
    const char*   name_;
    int           buf_size_;
    int           reserve_;
};

template <> class MemPool<true> {
public:
    MemPool(int buf_size, int reserve, const char* name)
        : base_(buf_size, reserve, name), mtx_(XELT_PFS_INSTR_TAG_MEMPOOL_MUTEX),
          buf_size_(buf_size)
    {}

    MemPool(const MemPool&)            = delete;
    MemPool& operator=(const MemPool&) = delete;

    void* acquire();
    void  recycle(void* buf);
    void  print(std::ostream& os) const;
    int   buf_size() const { return buf_size_; }

private:
    MemPool<false> base_ OV_GUARDED_BY(mtx_);
    MutexWithPFS   mtx_; // destroyed before base_
    const int      buf_size_; // base_'s, read without the mutex
};

template <bool thread_safe>
std::ostream& operator<<(std::ostream& os, const MemPool<thread_safe>& pool)
{
    pool.print(os);
    return os;
}

} // namespace ov

#endif // OV_MEMPOOL_HPP

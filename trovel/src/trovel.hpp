// The write-set cache: one object that allocates every replicated action's buffer from
// the memory store, the ring-buffer file or a page file, indexes ordered buffers by
// global seqno, releases them up to the commit cut, pins ranges for state transfer and
// resets the index for a new history.
//
// The cache owns its three stores and the index; a buffer handed out by malloc belongs
// to the caller until it is freed or, for an ordered write set, entered in the index by
// seqno_assign (then to the index).  Thread safety: safe for concurrent use, every
// member under `mtx`, except reset(), which must run while no other thread uses the
// cache, and cleanup_required(), which reads atomics only.
#ifndef TROVEL_HPP
#define TROVEL_HPP

#include "trovel_bufhead.hpp"
#include "trovel_mem_store.hpp"
#include "trovel_memops.hpp"
#include "trovel_page_store.hpp"
#include "trovel_params.hpp"
#include "trovel_rb_store.hpp"

#include "ov_config.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "ov_uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trovel {

class Trovel {
public:
    typedef TrovelParams       Params;
    typedef MemOps::size_type  size_type;
    typedef MemOps::ssize_type ssize_type;

    // One cached action as incremental state transfer reads it.  The payload pointer
    // stays valid while the seqno is pinned (seqno_lock).
    class Buffer {
    public:
        Buffer() : seqno_g_(0), seqno_d_(0), ptr_(nullptr), size_(0) {}

        seqno_t        seqno_g() const { return seqno_g_; }
        seqno_t        seqno_d() const { return seqno_d_; }
        const uint8_t* ptr() const { return ptr_; }
        // The buffer's payload: up to 7 bytes more than the action itself.
        ssize_type     size() const { return size_; }

    protected:
        void set_ptr(const void* ptr) { ptr_ = static_cast<const uint8_t*>(ptr); }
        void set_other(seqno_t g, seqno_t d, ssize_type s)
        {
            seqno_g_ = g;
            seqno_d_ = d;
            size_    = s;
        }

    private:
        friend class Trovel;

        seqno_t        seqno_g_;
        seqno_t        seqno_d_;
        const uint8_t* ptr_;
        ssize_type     size_;
    };

    // Reads the parameters (the keys must be registered, see Params::register_params),
    // opens or creates the ring-buffer file and takes over its history UUID and, when
    // "trovel.recover" is on, its cached write sets.  Throws what the parameters or the
    // stores throw; nothing is left behind then.
    Trovel(ov::Config& config, const std::string& data_dir);
    // Logs the counters at DEBUG; the ring-buffer file records a clean close.
    virtual ~Trovel();

    Trovel(const Trovel&)            = delete;
    Trovel& operator=(const Trovel&) = delete;

    // Empties every store and the index and forgets the history.  Takes no lock: no
    // other thread may use the cache meanwhile.
    void reset() OV_NO_THREAD_SAFETY_ANALYSIS;

    // A buffer of at least `size` payload bytes, or null when size <= 0 or no store
    // can serve it.
    void* malloc(int size);
    // Releases a buffer; an ordered one is only marked released and discarded later.
    // Null logs a warning and does nothing.
    void  free(const void* ptr);
    // Resizes an unordered buffer: null `ptr` is malloc, size 0 is free (null result),
    // a negative size is refused (null, buffer unchanged), and a failed resize returns
    // null with the old buffer intact.  Resizing an ordered buffer stops the process.
    void* realloc(void* ptr, int size);

    // Memory store bytes in use + the ring buffer's and the page store's high-water marks.
    size_t allocated_pool_size();
    // Whether the page files exceed their keep limits; a slightly stale answer only
    // moves a purge request.
    bool   cleanup_required() const OV_NO_THREAD_SAFETY_ANALYSIS; // atomics of params, ps
    // The lowest indexed seqno, SEQNO_ILL when the index is empty.
    seqno_t seqno_min();

    // Enters an allocated buffer in the index.  A seqno already indexed is a fatal
    // ov::Exception (ENOTRECOVERABLE); a null `ptr` throws std::invalid_argument; in
    // both cases nothing changes.
    void seqno_assign(const void* ptr, seqno_t seqno_g, seqno_t seqno_d);
    // Releases every indexed buffer up to `seqno`, in batches with the mutex dropped in
    // between.  A pin in the range ends the call at once on its first pass and makes it
    // wait for the pin's removal on later passes.
    void seqno_release(seqno_t seqno);
    // Pins `seqno_g` and everything above it against release and discard; throws
    // ov::NotFound when `seqno_g` is not cached.  Pins count; the lowest holds until
    // every pin is gone.
    void seqno_lock(seqno_t seqno_g);
    void seqno_unlock();
    // The payload of `seqno_g` with its dependency and payload size; ov::NotFound when
    // not cached.  The caller must hold a pin for the pointer to stay valid.
    const void* seqno_get_ptr(seqno_t seqno_g, seqno_t& seqno_d, int64_t& size);
    // Fills `v` with consecutive cached actions from `start` on, up to v.size(), and
    // returns how many it filled (0 when `start` is not cached or `v` is empty).
    size_t seqno_get_buffers(std::vector<Buffer>& v, seqno_t start);
    // A new history: another UUID, -1 or a seqno above the highest assigned clears the
    // index; a lower seqno of the same history drops everything above it.
    void seqno_reset(const ov::UUID& gid, seqno_t seqno);

    // A run-time change of one "trovel." key.  ov::NotFound for a key that is not the
    // cache's (or a freeze point outside the index); ov::Exception for a refused key or
    // a value that does not convert.  Nothing changes when it throws.
    void param_set(const std::string& key, const std::string& value);

private:
    friend class TrovelInspector; // white-box view for tests

    // The callers of these hold `mtx`.
    void* malloc_locked(size_type size) OV_REQUIRES(mtx);
    void  free_common(BufferHeader* bh) OV_REQUIRES(mtx);
    void  discard_buffer(BufferHeader* bh) OV_REQUIRES(mtx);
    bool  discard_seqno(seqno_t seqno) OV_REQUIRES(mtx);
    void  discard_tail(seqno_t seqno) OV_REQUIRES(mtx);
    void  discard_page_buffers() OV_REQUIRES(mtx);
    bool  seqno_present(seqno_t seqno) const OV_REQUIRES(mtx);

    ov::Config&  config;
    Params       params OV_GUARDED_BY(mtx);
    ov::MutexWithPFS mtx;
    seqno2ptr_t  seqno2ptr OV_GUARDED_BY(mtx);
    ov::UUID     gid OV_GUARDED_BY(mtx);
    // The stores read the pins while they are built (recovery), so the pins come first.
    seqno_t      seqno_locked OV_GUARDED_BY(mtx);
    int32_t      seqno_locked_count OV_GUARDED_BY(mtx);
    MemStore     mem OV_GUARDED_BY(mtx);
    RingBuffer   rb OV_GUARDED_BY(mtx);
    PageStore    ps OV_GUARDED_BY(mtx);
    int64_t      mallocs OV_GUARDED_BY(mtx);
    int64_t      reallocs OV_GUARDED_BY(mtx);
    int64_t      frees OV_GUARDED_BY(mtx);
    seqno_t      seqno_max OV_GUARDED_BY(mtx);
    seqno_t      seqno_released OV_GUARDED_BY(mtx);
};

} // namespace trovel

#endif // TROVEL_HPP

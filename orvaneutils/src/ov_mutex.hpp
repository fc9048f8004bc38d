// Mutexes: ov::Mutex (a plain POSIX mutex), ov::MutexWithPFS (performed entirely by the
// server's instrumentation callback) and ov::RecursiveMutex (the network mutex).
// Each object owns its mutex; an instrumented one owns the handle its callback created
// and destroys it through that same callback.  None can be copied.
// Thread safety: lock/unlock are safe for concurrent use; construction and destruction
// are not (the owner must make sure nobody holds or waits on the mutex).  All three are
// capabilities of the thread-safety analysis (ov_thread_annotations.hpp).
#ifndef OV_MUTEX_HPP
#define OV_MUTEX_HPP

#include <pthread.h>

#include "ov_pfs.hpp"
#include "ov_thread_annotations.hpp"

typedef pthread_mutex_t ov_mutex_t;

namespace ov {

class Lock;

// Initialises a mutex that a thread finding it taken spins on briefly before it sleeps:
// for locks held for a few field updates at a time by threads of a busy hand-off chain,
// where a sleep and a wake-up cost more than the wait.  Without that type it is a
// default mutex.  The POSIX result of the initialisation, 0 on success.
int init_spinning_mutex(pthread_mutex_t* m);

class OV_CAPABILITY("mutex") Mutex {
public:
    // Default attributes; initialisation of a default mutex does not fail.
    Mutex();
    // Throws ov::Exception when the mutex cannot be destroyed (e.g. it is locked).
    ~Mutex() noexcept(false);

    Mutex(const Mutex&)            = delete;
    Mutex& operator=(const Mutex&) = delete;

    // The POSIX results, 0 on success.
    [[nodiscard]] int lock() OV_ACQUIRE();
    [[nodiscard]] int unlock() OV_RELEASE();

    ov_mutex_t& impl() const { return value_; }

private:
    mutable ov_mutex_t value_;
};

class OV_CAPABILITY("mutex") MutexWithPFS {
public:
    // INIT through the installed callback, which must be set: throws ov::Exception
    // (EINVAL) otherwise.
    explicit MutexWithPFS(xelt_pfs_instr_tag_t tag);
    ~MutexWithPFS();

    MutexWithPFS(const MutexWithPFS&)            = delete;
    MutexWithPFS& operator=(const MutexWithPFS&) = delete;

    void lock() const OV_ACQUIRE();
    void unlock() const OV_RELEASE();

    // The handle the callback stored: a POSIX mutex, so plain conditions can wait with it.
    ov_mutex_t& impl() const { return *static_cast<ov_mutex_t*>(value_); }
    xelt_pfs_instr_tag_t tag() const { return m_tag_; }

private:
    friend class Lock;
    // The slot the callback reads and writes the handle through.
    void** slot() const { return &value_; }
    void   call(xelt_pfs_instr_ops_t op) const;

    mutable void*              value_;
    const xelt_pfs_instr_tag_t m_tag_;
    const ov_pfs_instr_cb_t    cb_;
};

class OV_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();

    RecursiveMutex(const RecursiveMutex&)            = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Both throw a fatal ov::Exception (ENOTRECOVERABLE) when the system refuses.
    void lock() OV_ACQUIRE();
    void unlock() OV_RELEASE();
    // True when the mutex was free or this thread holds it already (then it is taken
    // once more); false, without waiting, when another thread holds it.
    bool try_lock() OV_TRY_ACQUIRE(true);

private:
    pthread_mutex_t mutex_;
};

} // namespace ov

#endif // OV_MUTEX_HPP

// Condition variables: ov::Cond (a plain POSIX condition) and ov::CondWithPFS (performed
// entirely by the server's instrumentation callback).  Both count their waiters and
// pass on a signal or broadcast only while somebody waits.  Waiting goes through
// ov::Lock (ov_lock.hpp).  Each object owns its condition; none can be copied.
// Thread safety: signal, broadcast and has_waiters must be called with the mutex the
// waiters use held (the waiter count is guarded by it); signal_unlocked needs no mutex;
// destruction needs no waiter left.
#ifndef OV_COND_HPP
#define OV_COND_HPP

#include <pthread.h>

#include <cstdint>

#include "ov_date.hpp"
#include "ov_pfs.hpp"

typedef pthread_cond_t ov_cond_t;

namespace ov {

// Waits on `cond` with `mtx` held until woken or `deadline` (a Date::calendar() date)
// has come.  Returns 0 when woken (possibly spuriously: recheck), ETIMEDOUT once the
// deadline has come, or another error number of the system's wait.  While the
// simulated clock is on the deadline is simulated time, and changes of the clock wake
// the wait (see SimClock).
[[nodiscard]] int cond_timed_wait(pthread_cond_t& cond, pthread_mutex_t& mtx,
                                  const datetime::Date& deadline);

class Lock;

class Cond {
public:
    Cond();
    // Retries while the condition is busy; any other failure stops the process.
    ~Cond();

    Cond(const Cond&)            = delete;
    Cond& operator=(const Cond&) = delete;

    // No-ops without waiters; a system failure throws ov::Exception.
    void signal() const;
    void broadcast() const;

    // For a wake-up passed on after the mutex is released, so that the woken thread
    // does not run into the mutex still held: has_waiters() is asked under the mutex,
    // signal_unlocked() afterwards wakes one waiter (none when it has gone meanwhile).
    [[nodiscard]] bool has_waiters() const { return ref_count_ > 0; }
    void signal_unlocked() const noexcept;

private:
    friend class Lock;

    mutable ov_cond_t cond_;
    mutable int       ref_count_; // threads waiting, guarded by the waiters' mutex
};

class CondWithPFS {
public:
    // INIT through the installed callback, which must be set: throws ov::Exception
    // (EINVAL) otherwise.
    explicit CondWithPFS(xelt_pfs_instr_tag_t tag);
    ~CondWithPFS();

    CondWithPFS(const CondWithPFS&)            = delete;
    CondWithPFS& operator=(const CondWithPFS&) = delete;

    // Each one callback call, issued only while a thread waits.
    void signal() const;
    void broadcast() const;

    xelt_pfs_instr_tag_t tag() const { return m_tag_; }

private:
    friend class Lock;
    void** slot() const { return &cond_; }
    void   call(xelt_pfs_instr_ops_t op, void** mutex_slot, const void* deadline) const;

    mutable void*              cond_;
    mutable int64_t            ref_count_; // threads waiting, guarded by the waiters' mutex
    const xelt_pfs_instr_tag_t m_tag_;
    const ov_pfs_instr_cb_t    cb_;
};

} // namespace ov

#endif // OV_COND_HPP

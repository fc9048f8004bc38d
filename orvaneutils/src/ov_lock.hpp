// ov::Lock: scoped lock over an ov::Mutex or an ov::MutexWithPFS, held from
// construction to destruction, with waits on either kind of condition:
//   ov::Lock lock(mutex_);  while (!ready_) lock.wait(cond_);
// The lock borrows its mutex, which must outlive it.  Deadlines are absolute real-time
// dates (ov::datetime::Date::calendar() + period); under the simulated clock they are
// simulated time and changes of the clock wake the wait (ov::datetime::SimClock).  A Lock belongs to the thread that
// made it and is not safe for concurrent use (its mutex protects the caller's data).
#ifndef OV_LOCK_HPP
#define OV_LOCK_HPP

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_mutex.hpp"

namespace ov {

class OV_SCOPED_CAPABILITY Lock {
public:
    // Throws ov::Exception "Mutex lock failed: <text>" with the system's error number.
    explicit Lock(const Mutex& mtx) OV_ACQUIRE(mtx);
    explicit Lock(const MutexWithPFS& mtx) OV_ACQUIRE(mtx);
    // A failed unlock of a plain mutex stops the process.
    virtual ~Lock() OV_RELEASE();

    Lock(const Lock&)            = delete;
    Lock& operator=(const Lock&) = delete;

    // Releases the mutex while waiting.  Wake-ups may be spurious: callers recheck
    // their condition.  Under an instrumented mutex the POSIX wait uses the handle the
    // callback created.
    void wait(const Cond& cond) const;
    // Throws ov::Exception with the wait's error number (ETIMEDOUT once the deadline
    // passes).
    void wait(const Cond& cond, const datetime::Date& deadline) const;

    // One WAIT call of the instrumentation callback; returns by the deadline without
    // telling whether it passed (under the simulated clock: an untimed WAIT that the
    // next change of the clock ends, or none once the deadline has come).  Needs a lock over an ov::MutexWithPFS: throws
    // ov::Exception (EINVAL) under a plain mutex.
    void wait(const CondWithPFS& cond) const;
    void wait(const CondWithPFS& cond, const datetime::Date& deadline) const;

private:
    class PfsSimWaiter;
    ov_mutex_t& posix_mutex() const;
    void        pfs_wait(const CondWithPFS& cond, const timespec* ts) const;

    const Mutex*        mtx_;
    const MutexWithPFS* pfs_mtx_;
};

} // namespace ov

#endif // OV_LOCK_HPP

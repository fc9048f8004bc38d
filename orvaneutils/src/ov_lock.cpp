#include "ov_lock.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace ov {

namespace {

timespec to_timespec(const datetime::Date& deadline)
{
    timespec ts;
    deadline._timespec(ts);
    return ts;
}

} // namespace

// The simulated clock's view of an instrumented wait.
class Lock::PfsSimWaiter : public datetime::SimClock::Waiter {
public:
    PfsSimWaiter(const MutexWithPFS& mtx, const CondWithPFS& cond) : mtx_(mtx), cond_(cond) {}
    // Taken and released for the clock's Waiter interface, which carries no annotation.
    void lock() override OV_NO_THREAD_SAFETY_ANALYSIS { mtx_.lock(); }
    void unlock() override OV_NO_THREAD_SAFETY_ANALYSIS { mtx_.unlock(); }
    void broadcast() override { cond_.call(XELT_PFS_INSTR_OPS_BROADCAST, nullptr, nullptr); }

private:
    const MutexWithPFS& mtx_;
    const CondWithPFS&  cond_;
};

Lock::Lock(const Mutex& mtx) : mtx_(&mtx), pfs_mtx_(nullptr)
{
    int const err = pthread_mutex_lock(&mtx.impl());
    if (err != 0) throw ov::Exception(std::string("Mutex lock failed: ") + ::strerror(err), err);
}

Lock::Lock(const MutexWithPFS& mtx) : mtx_(nullptr), pfs_mtx_(&mtx) { mtx.lock(); }

Lock::~Lock()
{
    if (pfs_mtx_ != nullptr) {
        pfs_mtx_->unlock();
        return;
    }
    int const err = pthread_mutex_unlock(&mtx_->impl());
    if (err != 0) {
        log_fatal << "Mutex unlock failed: " << err << " (" << ::strerror(err)
                  << "), Aborting.";
        ov_abort();
    }
}

ov_mutex_t& Lock::posix_mutex() const
{
    return pfs_mtx_ != nullptr ? pfs_mtx_->impl() : mtx_->impl();
}

void Lock::wait(const Cond& cond) const
{
    ++cond.ref_count_;
    // Nothing useful to do with a failure here: the caller rechecks its condition.
    (void)pthread_cond_wait(&cond.cond_, &posix_mutex());
    --cond.ref_count_;
}

void Lock::wait(const Cond& cond, const datetime::Date& deadline) const
{
    ++cond.ref_count_;
    int const err = cond_timed_wait(cond.cond_, posix_mutex(), deadline);
    --cond.ref_count_;
    if (err != 0) ov_throw_error(err);
}

void Lock::wait(const CondWithPFS& cond) const { pfs_wait(cond, nullptr); }

void Lock::wait(const CondWithPFS& cond, const datetime::Date& deadline) const
{
    using datetime::SimClock;
    if (!SimClock::initialized()) {
        timespec const ts = to_timespec(deadline);
        pfs_wait(cond, &ts);
        return;
    }
    if (pfs_mtx_ == nullptr)
        ov_throw_error(EINVAL) << "instrumented condition wait needs an instrumented mutex";

    // Simulated time: an untimed wait through the callback, which a change of the clock
    // ends by broadcasting through the callback too.
    PfsSimWaiter w(*pfs_mtx_, cond);
    switch (SimClock::enlist(w, deadline.get_utc())) {
    case SimClock::Enlisted::DeadlinePassed:
    case SimClock::Enlisted::ClockOff: return; // the caller rechecks, as after any wake-up
    case SimClock::Enlisted::Waiting: break;
    }
    pfs_wait(cond, nullptr);
    SimClock::delist(w);
}

void Lock::pfs_wait(const CondWithPFS& cond, const timespec* ts) const
{
    // The server's wait releases and retakes the mutex through its own handle; a plain
    // mutex has none.
    if (pfs_mtx_ == nullptr)
        ov_throw_error(EINVAL) << "instrumented condition wait needs an instrumented mutex";
    ++cond.ref_count_;
    cond.call(XELT_PFS_INSTR_OPS_WAIT, pfs_mtx_->slot(), ts);
    --cond.ref_count_;
}

} // namespace ov

/*
 * Implements waiting with a deadline in real or simulated time, and two condition variables: one
 * calls pthread directly, the other sends each operation to an instrumentation callback. Both skip
 * a wake-up when their waiter count is zero, which is reliable only while the waiters' mutex is
 * held. In simulated time a waiter is enlisted with the clock, sleeps without a system timeout and
 * takes itself off again afterwards.
 */
#include "ov_cond.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace ov {

namespace {

// Gives the simulated clock access to one waiter's mutex and condition. It holds references only,
// so it must be delisted before the wait's stack frame ends.
class PosixSimWaiter : public datetime::SimClock::Waiter {
public:
    PosixSimWaiter(pthread_cond_t& cond, pthread_mutex_t& mtx) : cond_(cond), mtx_(mtx) {}
    void lock() override { (void)pthread_mutex_lock(&mtx_); }
    void unlock() override { (void)pthread_mutex_unlock(&mtx_); }
    void broadcast() override { (void)pthread_cond_broadcast(&cond_); }

private:
    pthread_cond_t&  cond_;
    pthread_mutex_t& mtx_;
};

} // namespace

int cond_timed_wait(pthread_cond_t& cond, pthread_mutex_t& mtx, const datetime::Date& deadline)
{
    using datetime::SimClock;
    if (!SimClock::initialized()) {
        timespec ts;
        deadline._timespec(ts);
        return pthread_cond_timedwait(&cond, &mtx, &ts);
    }

    PosixSimWaiter w(cond, mtx);
    switch (SimClock::enlist(w, deadline.get_utc())) {
    case SimClock::Enlisted::DeadlinePassed: return ETIMEDOUT;
    case SimClock::Enlisted::ClockOff: return 0; // switched off meanwhile: recheck
    case SimClock::Enlisted::Waiting: break;
    }
    // No system timeout applies here, since simulated time is unrelated to the system clock; a
    // signal or a broadcast through the enlisted waiter ends the wait.
    int const err = pthread_cond_wait(&cond, &mtx);
    SimClock::delist(w);
    if (err != 0) return err;
    // A wake-up does not tell its cause, so the clock is read again. Once the deadline has come
    // the result is ETIMEDOUT, even if a signal arrived too; if the clock was switched off, 0
    // makes the caller recheck.
    if (SimClock::initialized() && SimClock::get_time() >= deadline.get_utc()) return ETIMEDOUT;
    return 0;
}

Cond::Cond() : cond_(), ref_count_(0) { pthread_cond_init(&cond_, nullptr); }

Cond::~Cond()
{
    int err;
    // Tries again every 0.1 ms for as long as the condition reports itself busy.
    while ((err = pthread_cond_destroy(&cond_)) == EBUSY) {
        // A waiter that was just woken may still be leaving the wait.
        timespec const pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
    if (err != 0) {
        log_fatal << "ov_cond_destroy() failed: " << err << " (" << ::strerror(err) << ")"
                  << ". Aborting.";
        ov_abort();
    }
}

void Cond::signal() const
{
    if (ref_count_ <= 0) return;
    int const err = pthread_cond_signal(&cond_);
    if (err != 0) throw ov::Exception("ov_cond_signal() failed", err);
}

void Cond::signal_unlocked() const noexcept
{
    // Fails only for a condition that is not one, which the constructor rules out.
    (void)pthread_cond_signal(&cond_);
}

void Cond::broadcast() const
{
    if (ref_count_ <= 0) return;
    int const err = pthread_cond_broadcast(&cond_);
    if (err != 0) throw ov::Exception("ov_cond_broadcast() failed", err);
}

// The callback is fetched once and kept, so INIT and DESTROY of one object reach the same
// function. INIT runs in the body because call() needs the tag and callback members already set.
CondWithPFS::CondWithPFS(xelt_pfs_instr_tag_t tag)
    : cond_(nullptr), ref_count_(0), m_tag_(tag), cb_(pfs_instr_callback_required())
{
    call(XELT_PFS_INSTR_OPS_INIT, nullptr, nullptr);
}

CondWithPFS::~CondWithPFS() { call(XELT_PFS_INSTR_OPS_DESTROY, nullptr, nullptr); }

void CondWithPFS::signal() const
{
    if (ref_count_ > 0) call(XELT_PFS_INSTR_OPS_SIGNAL, nullptr, nullptr);
}

void CondWithPFS::broadcast() const
{
    if (ref_count_ > 0) call(XELT_PFS_INSTR_OPS_BROADCAST, nullptr, nullptr);
}

// Passes the address of cond_ rather than its value, so the callback can store its own object
// there.
void CondWithPFS::call(xelt_pfs_instr_ops_t op, void** mutex_slot, const void* deadline) const
{
    cb_(XELT_PFS_INSTR_TYPE_CONDVAR, op, m_tag_, slot(), mutex_slot, deadline);
}

} // namespace ov

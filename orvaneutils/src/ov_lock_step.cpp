// Lock step over one plain POSIX mutex and one condition shared by both sides.
//
// A hand-over is a count (`wait_go`, `cont_go`) given by one side and taken by the
// other, so a thread acts on what it was given, never on having woken up.  Waiters and
// continuers share the condition, hence every hand-over is a broadcast: a signal could
// reach a thread of the wrong side, which would go back to sleep with the wake-up lost.

#include "ov_lock_step.h"

#include "ov_abort.h"
#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_log.h"

#include <cerrno>

namespace {

void lock_or_abort(ov_lock_step_t* ls)
{
    if (pthread_mutex_lock(&ls->mtx) != 0) {
        ov_fatal("Mutex lock failed");
        ov_abort();
    }
}

void unlock(ov_lock_step_t* ls) { pthread_mutex_unlock(&ls->mtx); }

// With `mtx` held; ignores `enabled` (destroy drains a disabled lock step too).
long cont_locked(ov_lock_step_t* ls, long timeout_ms)
{
    if (ls->wait > 0) {
        long const before = static_cast<long>(ls->wait);
        ls->wait--;
        ls->wait_go++;
        pthread_cond_broadcast(&ls->cond);
        return before;
    }
    if (timeout_ms == 0) return 0;

    using ov::datetime::Date;
    using ov::datetime::Period;
    Date const deadline =
        timeout_ms > 0 ? Date::calendar() + Period(timeout_ms * (Period::Sec / 1000)) : Date();
    ls->cont++;
    while (ls->cont_go == 0) {
        int const err = timeout_ms > 0 ? ov::cond_timed_wait(ls->cond, ls->mtx, deadline)
                                       : pthread_cond_wait(&ls->cond, &ls->mtx);
        if (err != 0 && err != EINTR) break;
    }
    // A waiter may have let this thread go just as the wait timed out.
    if (ls->cont_go > 0) {
        ls->cont_go--;
        return 1;
    }
    ls->cont--;
    return 0;
}

} // namespace

extern "C" {

void ov_lock_step_init(ov_lock_step_t* ls)
{
    pthread_mutex_init(&ls->mtx, nullptr);
    pthread_cond_init(&ls->cond, nullptr);
    ls->wait    = 0;
    ls->cont    = 0;
    ls->enabled = false;
    ls->wait_go = 0;
    ls->cont_go = 0;
}

void ov_lock_step_enable(ov_lock_step_t* ls, bool enable)
{
    lock_or_abort(ls);
    ls->enabled = enable;
    unlock(ls);
}

void ov_lock_step_wait(ov_lock_step_t* ls)
{
    lock_or_abort(ls);
    if (ls->enabled) {
        if (ls->cont > 0) {
            ls->cont--;
            ls->cont_go++;
            pthread_cond_broadcast(&ls->cond);
        } else {
            ls->wait++;
            while (ls->wait_go == 0) pthread_cond_wait(&ls->cond, &ls->mtx);
            ls->wait_go--;
        }
    }
    unlock(ls);
}

long ov_lock_step_cont(ov_lock_step_t* ls, long timeout_ms)
{
    lock_or_abort(ls);
    long const ret = ls->enabled ? cont_locked(ls, timeout_ms) : -1;
    unlock(ls);
    return ret;
}

void ov_lock_step_destroy(ov_lock_step_t* ls)
{
    lock_or_abort(ls);
    // Done once a quiet period has passed and every waiter let go has also left, so
    // nobody is inside the condition or the mutex any more.
    for (;;) {
        long const ret = cont_locked(ls, 10);
        if (ret == 0 && ls->wait_go == 0 && ls->cont_go == 0) break;
    }
    unlock(ls);
    pthread_cond_destroy(&ls->cond);
    pthread_mutex_destroy(&ls->mtx);
}

} // extern "C"

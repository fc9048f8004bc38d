// The send monitor.
#include "vexa_sm.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <sstream>
#include <string>

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_log.h"
#include "ov_mutex.hpp"
#include "ov_sleep.hpp"

namespace {

constexpr int64_t SEC = 1000000000LL;

void sm_unlock(vexa_sm_t* sm) { pthread_mutex_unlock(&sm->lock); }

int64_t mono_now() { return ov::datetime::Date::monotonic().get_utc(); }

// Lock held. A drop of the count goes together with one step of wait_q_head, which the callers
// make themselves; without it the count and the ring positions would disagree.
void users_dec(vexa_sm_t* sm)
{
    sm->users -= 1;
    if (sm->users < sm->users_min) sm->users_min = sm->users;
}

// The waiter chosen by next_to_wake, signalled by wake_send once the lock is released,
// so the woken sender does not at once block again on the lock its waker still holds.
struct Wake {
    pthread_cond_t* cond = nullptr;
    vexa_sm_user*   user = nullptr;
};

// The first waiter that was not interrupted, dropping the interrupted slots at the
// head; the signal is left to wake_send.  Lock held.
Wake next_to_wake(vexa_sm_t* sm)
{
    while (sm->users > 0) {
        vexa_sm_user& u = sm->wait_q[sm->wait_q_head];
        if (u.wait) {
            // The waiter does not return (and drop its condition) before this is done.
            __atomic_add_fetch(&u.signalling, 1, __ATOMIC_RELAXED);
            // The head stays on the chosen waiter and moves on only when that sender leaves or
            // gives up.
            return Wake{u.cond, &u};
        }
        ov_debug("Skipping interrupted: %lu", static_cast<unsigned long>(sm->wait_q_head));
        users_dec(sm);
        // The mask wraps the index: with 4 slots the mask is 3, and a head of 3 moves to (3 + 1) &
        // 3 = 0.
        sm->wait_q_head = (sm->wait_q_head + 1) & sm->wait_q_mask;
    }
    return Wake{};
}

// Best sent with the lock released.
void wake_send(Wake const& w)
{
    if (w.user == nullptr) return;
    pthread_cond_signal(w.cond);
    // Pairs with the acquire load in wake_settled: a waiter that reads 0 knows the signal call has
    // returned and its condition is no longer touched.
    __atomic_sub_fetch(&w.user->signalling, 1, __ATOMIC_RELEASE);
}

// Waits out a wake-up still being sent to this slot's condition, so the caller may
// reuse or destroy it.
void wake_settled(vexa_sm_user& u)
{
    while (__atomic_load_n(&u.signalling, __ATOMIC_ACQUIRE) != 0) sched_yield();
}

// Wakes the first waiter that was not interrupted, dropping the interrupted slots at
// the head.  Lock held.
void wake_up_next(vexa_sm_t* sm) { wake_send(next_to_wake(sm)); }

// Lock held. Tests what enter_wait also demands of the sender at the head, so nobody is woken just
// to sleep again.
void wake_if_free(vexa_sm_t* sm)
{
    if (!sm->pause && sm->entered <= 0 && sm->users > 0) wake_up_next(sm);
}

std::string period_text(int64_t ns)
{
    std::ostringstream os;
    os << ov::datetime::Period(ns);
    return os.str();
}

} // namespace

vexa_sm_t* vexa_sm_create(long len, long n)
{
    if (len < 2 || (len & (len - 1)) != 0) {
        ov_error("Monitor length parameter is not a power of 2: %ld", len);
        return nullptr;
    }
    if (n < 1) {
        ov_error("Invalid monitor concurrency parameter: %ld", n);
        return nullptr;
    }
    // One slot is already part of vexa_sm_t, so a ring of 4 adds 3 more.
    size_t const bytes = sizeof(vexa_sm_t) + (static_cast<size_t>(len) - 1) * sizeof(vexa_sm_user);
    // Zeroed memory leaves ret at 0, so the monitor is open from the start, with no users and no
    // pause.
    void* const  mem   = calloc(1, bytes);
    if (mem == nullptr) return nullptr;
    vexa_sm_t* const sm = static_cast<vexa_sm_t*>(mem);
    sm->stats.sample_start = mono_now();
    (void)ov::init_spinning_mutex(&sm->lock);
    sm->wait_q_len  = static_cast<uint64_t>(len);
    sm->wait_q_mask = static_cast<uint64_t>(len) - 1;
    // An empty ring has its head one past its tail: the first schedule moves the tail to 1, where
    // it meets the head.
    sm->wait_q_head = 1;
    sm->wait_q_tail = 0;
    sm->wait_time   = SEC;
    return sm;
}

long vexa_sm_open(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    long const r = sm->ret;
    // Only a closed monitor needs reopening; one that is already open also gives 0.
    if (r == -EBADFD) {
        sm->ret = 0;
        sm_unlock(sm);
        return 0;
    }
    sm_unlock(sm);
    if (r != 0) {
        ov_error("Can't open send monitor: wrong state %d", static_cast<int>(r));
        return r;
    }
    return 0;
}

// Setting ret first stops new schedules. Waiters then leave one by one: each finds ret set when
// woken at the head, gives up its slot and wakes the next. The closer queues behind them and
// returns once its own slot is the head and nobody is inside.
long vexa_sm_close(vexa_sm_t* sm)
{
    ov_info("Closing send monitor...");
    vexa_sm_lock(sm);
    sm->ret = -EBADFD;
    if (sm->pause) {
        sm->pause = false;
        wake_if_free(sm);
    }
    // A full ring has no slot for the closer, so it polls, releasing the lock while it sleeps so
    // that users can leave.
    while (sm->users >= static_cast<int64_t>(sm->wait_q_len)) {
        sm_unlock(sm);
        ov::sleep_for(ov::datetime::Period(1000000)); // 1 ms
        vexa_sm_lock(sm);
    }
    while (sm->users > 0) {
        pthread_cond_t cond;
        pthread_cond_init(&cond, nullptr);
        sm->users += 1;
        if (sm->users > sm->users_max) sm->users_max = sm->users;
        sm->wait_q_tail    = (sm->wait_q_tail + 1) & sm->wait_q_mask;
        uint64_t const slot = sm->wait_q_tail;
        // Only the head position releases the closer: a spurious wake-up must not move
        // the head past senders still queued.
        while (sm->wait_q_head != slot || sm->entered > 0) {
            sm->wait_q[slot].cond = &cond;
            // No work is offered, so take_next can never take over the closer's slot.
            sm->wait_q[slot].work = nullptr;
            sm->wait_q[slot].wait = true;
            pthread_cond_wait(&cond, &sm->lock);
        }
        sm->wait_q[slot].cond = nullptr;
        sm->wait_q[slot].wait = false;
        sm->wait_q_head       = (sm->wait_q_head + 1) & sm->wait_q_mask;
        users_dec(sm);
        // Waiting here with the lock held cannot deadlock, since a waker lowers the count without
        // the lock. It must come before the condition, which lives on this stack, is destroyed.
        wake_settled(sm->wait_q[slot]);
        pthread_cond_destroy(&cond);
    }
    sm_unlock(sm);
    ov_info("Closed send monitor.");
    return 0;
}

void vexa_sm_destroy(vexa_sm_t* sm)
{
    if (sm == nullptr) return;
    pthread_mutex_destroy(&sm->lock);
    free(sm);
}

long vexa_sm_enter_refused(long r)
{
    // A closed monitor is an ordinary answer and passes silently; other refusals, such as -EAGAIN
    // for a full ring, are logged.
    if (r != -EBADFD) {
        ov_warn("thread %ld failed to schedule for monitor: %ld (%s)", static_cast<long>(pthread_self()), r,
                strerror(static_cast<int>(-r)));
    }
    return r;
}

// Loops with the lock held, except inside the condition waits, until the sender is admitted (0),
// its work is taken (1) or it fails (negative). The slot is read from the tail before the first
// wait, because later senders move the tail while this one sleeps.
long vexa_sm_enter_wait(vexa_sm_t* sm, pthread_cond_t* cond, bool block, vexa_sm_work* work)
{
    // A take-over clears `wait`, which the timed branch below would read as an interruption, so
    // only blocking waiters offer work.
    if (!block) work = nullptr;
    uint64_t const slot = sm->wait_q_tail;
    vexa_sm_user&  u    = sm->wait_q[slot];
    long           ret  = 0;
    bool           have_deadline = false;
    ov::datetime::Date deadline;
    for (;;) {
        // Taken over by the sender inside: it stands in this slot now.
        if (work != nullptr && work->taken) {
            ret = 1;
            break;
        }
        // Tested after the take-over, so work already taken still reports 1 on a closing monitor,
        // and before admission, so a waiter at the head is refused.
        if (sm->ret != 0) {
            ret = sm->ret;
            break;
        }
        // Admitted only at the head, with nobody inside and no pause.
        if (sm->wait_q_head == slot && sm->entered <= 0 && !sm->pause) break;
        u.cond = cond;
        u.work = work;
        u.wait = true;
        if (block) {
            pthread_cond_wait(cond, &sm->lock);
            // This must be seen before the loop goes round, since `wait` is set again there and
            // the interruption would be lost.
            if (!u.wait && !(work != nullptr && work->taken)) {
                u.cond = nullptr;
                ret    = -EINTR;
                break;
            }
            continue;
        }
        if (!have_deadline) {
            // Fixed once per call, so spurious wake-ups do not lengthen the wait.
            deadline      = ov::datetime::Date::calendar() + ov::datetime::Period(sm->wait_time);
            have_deadline = true;
        }
        int const e = ov::cond_timed_wait(*cond, sm->lock, deadline);
        bool const interrupted = !u.wait;
        u.cond = nullptr;
        u.wait = false;
        if (e == 0) {
            // A wake-up in time shortens the shared timeout by a third, but not below one second:
            // 6 s becomes 4 s, and 1.2 s becomes 1 s.
            int64_t const t = 2 * sm->wait_time / 3;
            sm->wait_time   = t < SEC ? SEC : t;
            if (interrupted) {
                ret = -EINTR;
                break;
            }
            continue;
        }
        if (e == ETIMEDOUT) {
            std::string const w = period_text(sm->wait_time);
            if (sm->wait_time > 9999999999LL) {
                ov_warn("send monitor wait timed out, waited for %s", w.c_str());
            } else {
                ov_debug("send monitor wait timed out, waited for %s", w.c_str());
            }
            // Only odd slots lengthen the timeout, so if slots 4 to 7 all time out it grows by 2
            // s, not 4 s.
            if ((slot & 1) != 0) sm->wait_time += SEC;
            // The interrupting thread was already told 0, so its interruption wins over a timeout
            // at the same moment.
            ret = interrupted ? -EINTR : -ETIMEDOUT;
        } else {
            ov_error("send monitor timedwait failed with %d: %s", e, strerror(e));
            ret = -e;
        }
        break;
    }
    if (ret == 1) {
        // The slot is the taker's now; only this waiter's marks are cleared.
        sm_unlock(sm);
        wake_settled(u);
        return 1;
    }
    u.cond = nullptr;
    u.work = nullptr;
    u.wait = false;
    if (ret == 0) {
        sm->entered += 1;
        sm_unlock(sm);
        wake_settled(u);
        return 0;
    }
    // A waiter that fails behind the head leaves its slot counted with `wait` cleared, and
    // next_to_wake drops it later. At the head it must step aside itself and pass the turn on.
    if (sm->wait_q_head == slot) {
        users_dec(sm);
        sm->wait_q_head = (sm->wait_q_head + 1) & sm->wait_q_mask;
        wake_if_free(sm);
    }
    sm_unlock(sm);
    wake_settled(u);
    return ret;
}

void vexa_sm_leave_next(vexa_sm_t* sm)
{
    Wake const w = next_to_wake(sm);
    sm_unlock(sm);
    wake_send(w);
}

// Looks only at the slot right behind the caller, so order is kept; if that waiter was interrupted
// or brought no work, the result is null. No signal is sent, and with `cond` cleared the monitor
// will not send this waiter one later: waking it is left to the caller. `entered` stays as it is,
// so one leave covers all the work taken.
vexa_sm_work* vexa_sm_take_next(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    vexa_sm_work* w = nullptr;
    if (sm->ret == 0 && !sm->pause && sm->entered > 0 && sm->users > 1) {
        uint64_t const next = (sm->wait_q_head + 1) & sm->wait_q_mask;
        vexa_sm_user&  u    = sm->wait_q[next];
        if (u.wait && u.work != nullptr) {
            w        = u.work;
            w->taken = true;
            u.wait   = false;
            u.cond   = nullptr;
            u.work   = nullptr;
            // The caller gives up its own slot and stands in this one.
            users_dec(sm);
            sm->wait_q_head = next;
        }
    }
    sm_unlock(sm);
    return w;
}

void vexa_sm_pause(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    // A second pause is ignored, so pause_start keeps the time of the first.
    if (sm->ret == 0 && !sm->pause) {
        sm->pause             = true;
        sm->stats.pause_start = mono_now();
    }
    sm_unlock(sm);
}

void vexa_sm_continue(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    if (sm->pause) {
        sm->pause = false;
        wake_if_free(sm);
        sm->stats.paused_ns += mono_now() - sm->stats.pause_start;
    } else {
        ov_debug("Trying to continue unpaused monitor");
    }
    sm_unlock(sm);
}

long vexa_sm_interrupt(vexa_sm_t* sm, long handle)
{
    vexa_sm_lock(sm);
    long r = -ESRCH;
    if (handle >= 1 && static_cast<uint64_t>(handle) <= sm->wait_q_len) {
        // Handle 3 means slot 2; handle 0, given to a sender that need not wait, is refused above.
        uint64_t const slot = static_cast<uint64_t>(handle - 1);
        vexa_sm_user&  u    = sm->wait_q[slot];
        if (u.wait) {
            u.wait = false;
            pthread_cond_signal(u.cond);
            u.cond = nullptr;
            // The head may already have been signalled to enter. Its turn is passed on here, and
            // next_to_wake drops this slot because `wait` is now false.
            if (!sm->pause && slot == sm->wait_q_head && sm->entered <= 0) wake_up_next(sm);
            r = 0;
        }
    }
    sm_unlock(sm);
    return r;
}

void vexa_sm_stats_get(vexa_sm_t* sm, int* q_len, int* q_len_max, int* q_len_min,
                       double* q_len_avg, int64_t* paused_ns, double* paused_avg)
{
    vexa_sm_lock(sm);
    *q_len                    = static_cast<int>(sm->users);
    *q_len_max                = static_cast<int>(sm->users_max);
    *q_len_min                = static_cast<int>(sm->users_min);
    vexa_sm_stats const stats = sm->stats;
    int64_t const       now   = mono_now();
    bool const          pause = sm->pause;
    sm_unlock(sm);

    int64_t p = stats.paused_ns;
    // A pause still running counts up to now, without changing the record.
    if (pause) p += now - stats.pause_start;
    *paused_ns = p;
    int64_t const span = now - stats.sample_start;
    if (p >= 0) {
        *paused_avg = span > 0 ? static_cast<double>(p - stats.paused_sample) / span : 0.0;
    } else {
        *paused_avg = -1.0;
    }
    if (stats.send_q_samples < 0 || stats.send_q_len < 0) {
        *q_len_avg = -1.0;
    } else if (stats.send_q_samples == 0) {
        *q_len_avg = 0.0;
    } else {
        *q_len_avg = static_cast<double>(stats.send_q_len) / stats.send_q_samples;
    }
}

void vexa_sm_stats_flush(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    int64_t const now = mono_now();
    int64_t       p   = sm->stats.paused_ns;
    if (sm->pause) p += now - sm->stats.pause_start;
    // Includes the running pause so far, so the new sample counts only pause time after the flush;
    // the total in paused_ns is kept.
    sm->stats.paused_sample  = p;
    sm->stats.sample_start   = now;
    sm->stats.send_q_len     = 0;
    sm->stats.send_q_samples = 0;
    sm->users_max = sm->users_min = sm->users;
    sm_unlock(sm);
}

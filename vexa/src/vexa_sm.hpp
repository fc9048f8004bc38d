// The send monitor: admits one sender at a time, in arrival order, into the section
// where an action is queued and handed to the core.  Senders that cannot enter at once
// wait in a ring of slots, each on a condition variable the sender brings along, so a
// hand-off wakes exactly one thread.  Flow control pauses the monitor (no new sender
// enters), a waiting sender can be interrupted by its handle, and closing refuses new
// senders and waits until the queued ones have gone.
//
// A sender may also wait with a piece of work (a queued action) that the sender inside
// can take over: it then sends that action itself, in the waiter's turn, and the waiter
// returns from its enter without entering (result 1).  The queue order is kept; the
// waiter is spared the hand-off, and the monitor the wake-up of a sleeping thread
// between two sends.
//
// Handles: vexa_sm_schedule gives 0 when the caller may enter at once, else its slot
// index + 1 (1 .. N).  The record is one block with its ring; the caller owns it
// (vexa_sm_create / vexa_sm_destroy).  Thread safety: every field is under `lock`;
// all operations are safe for concurrent use.  Every wait re-checks its admission, so a
// spurious wake-up never lets a sender in out of turn, while paused or past the closer.
#ifndef VEXA_SM_HPP
#define VEXA_SM_HPP

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

struct vexa_sm_stats {
    int64_t sample_start;   // monotonic ns when the current sample began
    int64_t pause_start;    // when the current pause began
    int64_t paused_ns;      // total paused time
    int64_t paused_sample;  // paused_ns at the start of the sample
    int64_t send_q_samples; // schedules counted
    int64_t send_q_len;     // sum of senders found ahead
};

// A waiter's work: `taken` is set (under the monitor's lock) when the sender inside took
// it over; the waiter's own record, which outlives its enter.
struct vexa_sm_work {
    bool taken;
};

struct vexa_sm_user {
    pthread_cond_t* cond; // the waiter's condition, null when free
    vexa_sm_work*   work; // what the sender inside may take over, or null
    bool            wait; // waiting here and not interrupted
    int             signalling; // wake-ups sent to `cond` after the lock was released and
                                // not yet done (atomic); the waiter leaves once it is 0
};

struct vexa_sm {
    vexa_sm_stats   stats;
    pthread_mutex_t lock;
    uint64_t        wait_q_len;
    uint64_t        wait_q_mask;
    uint64_t        wait_q_head; // the one inside or next to enter
    uint64_t        wait_q_tail; // the last user
    int64_t         users;
    int64_t         users_min;
    int64_t         users_max;
    int64_t         entered;
    int64_t         ret;       // 0 open, -EBADFD closed
    bool            pause;
    int64_t         wait_time; // ns, timeout of a timed wait
    vexa_sm_user    wait_q[1]; // wait_q_len slots
};
typedef vexa_sm vexa_sm_t;

// `len` a power of two >= 2, `n` >= 1; null after an ERROR line.
[[nodiscard]] vexa_sm_t* vexa_sm_create(long len, long n);
[[nodiscard]] long       vexa_sm_open(vexa_sm_t* sm);
long                     vexa_sm_close(vexa_sm_t* sm);
void                     vexa_sm_destroy(vexa_sm_t* sm);

// A handle >= 0 with `lock` held (for the following vexa_sm_enter with `scheduled`), or
// -EAGAIN (ring full) / the closed monitor's -EBADFD with `lock` released.
[[nodiscard]] inline long vexa_sm_schedule(vexa_sm_t* sm);
// 0 when entered; -EINTR (interrupted), -EBADFD (closed), -ETIMEDOUT (timed mode, one
// wait of `wait_time`), -EAGAIN.  `cond` is the caller's and must outlive the call.
// With `work` (blocking mode only): 1 when the sender inside took the work over; the
// caller has not entered and must not leave.
[[nodiscard]] inline long vexa_sm_enter(vexa_sm_t* sm, pthread_cond_t* cond, bool scheduled, bool block,
                                        vexa_sm_work* work = nullptr);
// Called by the sender inside: takes over the work of the next waiter when it is the
// next to enter, is waiting with work, and the monitor is neither paused nor closed.
// The caller then stands in that waiter's place (it stays inside, and leaves once for
// all).  Null when there is nothing to take.
[[nodiscard]] vexa_sm_work* vexa_sm_take_next(vexa_sm_t* sm);
inline void               vexa_sm_leave(vexa_sm_t* sm);
void               vexa_sm_pause(vexa_sm_t* sm);
void               vexa_sm_continue(vexa_sm_t* sm);
// 0, or -ESRCH when that handle does not wait (or lies outside 1 .. N).
[[nodiscard]] long vexa_sm_interrupt(vexa_sm_t* sm, long handle);

void vexa_sm_stats_get(vexa_sm_t* sm, int* q_len, int* q_len_max, int* q_len_min,
                       double* q_len_avg, int64_t* paused_ns, double* paused_avg);
void vexa_sm_stats_flush(vexa_sm_t* sm);

// Schedule, enter and leave run inline: the way through an idle monitor takes the lock
// once in each of enter and leave and touches no wait slot (the ring is large, and
// walking it would cost a cache miss every few entries).  Waiting and waking the next
// sender run out of line.

// The parts out of line: a refused schedule's message; the wait of an enter (lock held,
// the caller's slot the tail; releases the lock); the hand-off of a leave (lock held;
// releases it and wakes the next waiter).
[[nodiscard]] long vexa_sm_enter_refused(long r);
[[nodiscard]] long vexa_sm_enter_wait(vexa_sm_t* sm, pthread_cond_t* cond, bool block, vexa_sm_work* work);
void               vexa_sm_leave_next(vexa_sm_t* sm);

inline void vexa_sm_lock(vexa_sm_t* sm)
{
    if (pthread_mutex_lock(&sm->lock) != 0) abort();
}

// Lock held; on refusal the lock is released.
[[nodiscard]] inline long vexa_sm_schedule_locked(vexa_sm_t* sm)
{
    if (sm->users >= static_cast<int64_t>(sm->wait_q_len)) {
        long const r = sm->ret != 0 ? sm->ret : -EAGAIN;
        pthread_mutex_unlock(&sm->lock);
        return r;
    }
    if (sm->ret != 0) {
        long const r = sm->ret;
        pthread_mutex_unlock(&sm->lock);
        return r;
    }
    sm->users += 1;
    if (sm->users > sm->users_max) sm->users_max = sm->users;
    sm->wait_q_tail = (sm->wait_q_tail + 1) & sm->wait_q_mask;
    sm->stats.send_q_samples += 1;
    if (sm->users > 1 || sm->entered > 0 || sm->pause) {
        sm->stats.send_q_len += sm->users - 1;
        return static_cast<long>(sm->wait_q_tail + 1);
    }
    return 0;
}

inline long vexa_sm_schedule(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    return vexa_sm_schedule_locked(sm);
}

inline long vexa_sm_enter(vexa_sm_t* sm, pthread_cond_t* cond, bool scheduled, bool block, vexa_sm_work* work)
{
    if (!scheduled) {
        vexa_sm_lock(sm);
        long const r = vexa_sm_schedule_locked(sm);
        if (r < 0) return vexa_sm_enter_refused(r);
    }
    // Admitted at once: at the head, nobody inside, no pause.
    if (sm->ret == 0 && sm->wait_q_head == sm->wait_q_tail && sm->entered <= 0 && !sm->pause) {
        sm->entered += 1;
        pthread_mutex_unlock(&sm->lock);
        return 0;
    }
    return vexa_sm_enter_wait(sm, cond, block, work);
}

inline void vexa_sm_leave(vexa_sm_t* sm)
{
    vexa_sm_lock(sm);
    sm->entered -= 1;
    sm->users -= 1;
    if (sm->users < sm->users_min) sm->users_min = sm->users;
    sm->wait_q_head = (sm->wait_q_head + 1) & sm->wait_q_mask;
    if (!sm->pause && sm->entered <= 0 && sm->users > 0) {
        vexa_sm_leave_next(sm);
        return;
    }
    pthread_mutex_unlock(&sm->lock);
}

#endif // VEXA_SM_HPP

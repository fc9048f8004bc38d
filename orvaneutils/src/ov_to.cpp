// Total-order window over plain POSIX mutex and per-slot conditions.

#include "ov_to.h"

#include "ov_abort.h"
#include "ov_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// `seqno` is written under the lock but read by ov_to_seqno without it.
ov_seqno_t load_seqno(const ov_to_t* to) { return __atomic_load_n(&to->seqno, __ATOMIC_RELAXED); }
void store_seqno(ov_to_t* to, ov_seqno_t s) { __atomic_store_n(&to->seqno, s, __ATOMIC_RELAXED); }

// Callers go on to change shared slots, which they cannot do without the lock, so a failure ends
// the process.
void lock_or_abort(ov_to_t* to)
{
    int const err = pthread_mutex_lock(&to->lock);
    if (err != 0) {
        ov_fatal("Mutex lock failed (%d): %s", err, strerror(err));
        ov_abort();
    }
}

void unlock(ov_to_t* to) { pthread_mutex_unlock(&to->lock); }

// Tests the upper end only. With seqno 10 and qlen 4, 13 is inside and 14 is not, but 9 passes
// too, so callers compare s with seqno separately.
bool in_window(const ov_to_t* to, ov_seqno_t s) { return s < load_seqno(to) + to->qlen; }

// qlen is a power of two, so the mask acts as a modulo: with qlen 4, numbers 10 and 14 both map to
// slot 2. A slot's state therefore speaks for s only while s is inside the window.
to_waiter_t* slot(ov_to_t* to, ov_seqno_t s)
{
    return &to->queue[static_cast<size_t>(s) & to->qmask];
}

// Called with the lock held, so the woken thread cannot look at its slot until the caller unlocks;
// callers may set the new state after signalling.
int signal_waiter(to_waiter_t* w)
{
    int const err = pthread_cond_signal(&w->cond);
    if (err != 0) ov_fatal("ov_cond_signal failed: %d", err);
    return err;
}

// The holder of the current number leaves: skip every cancelled number after it and
// wake the waiter of the first number that is not cancelled.
void advance(ov_to_t* to, to_waiter_t* w)
{
    // Frees the slot for the number one window length ahead. It also bounds the loop: after a full
    // round of cancelled slots the walk meets this one and stops. With 10 leaving, 11 cancelled
    // and 12 waiting, seqno ends at 12, the slot of 11 is RELEASED and 12 is signalled.
    w->state = RELEASED;
    for (;;) {
        ov_seqno_t const next = load_seqno(to) + 1;
        store_seqno(to, next);
        w = slot(to, next);
        if (w->state != CANCELED) break;
        w->state = RELEASED;
    }
    // The waiter turns WAIT into HOLDER itself once it wakes. In a RELEASED slot nobody has come
    // yet, and a later ov_to_grab() takes the number without waiting.
    if (w->state == WAIT) signal_waiter(w);
}

// The struct comes from calloc, so it must go back through free; this covers the early return in
// ov_to_create() when the queue cannot be allocated.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

extern "C" {

// seqno is the first number that can be held. The caller owns the result and gives it back through
// ov_to_destroy().
ov_to_t* ov_to_create(int len, ov_seqno_t seqno)
{
    if (len < 1) {
        ov_error("Negative length parameter: %d", len);
        return nullptr;
    }

    std::unique_ptr<ov_to_t, FreeDeleter> to(
        static_cast<ov_to_t*>(std::calloc(1, sizeof(ov_to_t))));
    if (!to) return nullptr;

    // Rounds len up to a power of two, which the slot mask needs: 5 gives 8 with mask 7, and 1
    // stays 1 with mask 0.
    ssize_t qlen = 1;
    if (len > 1) {
        qlen = 2;
        while (qlen < len) qlen <<= 1;
    }
    to->qlen  = qlen;
    to->qmask = static_cast<size_t>(qlen) - 1;
    to->seqno = seqno;

    to->queue = static_cast<to_waiter_t*>(std::calloc(static_cast<size_t>(qlen),
                                                      sizeof(to_waiter_t)));
    if (!to->queue) return nullptr;
    for (ssize_t i = 0; i < qlen; ++i) {
        pthread_cond_init(&to->queue[i].cond, nullptr);
        to->queue[i].state = RELEASED;
    }
    pthread_mutex_init(&to->lock, nullptr);
    return to.release();
}

int ov_to_destroy(ov_to_t** to_ptr)
{
    ov_to_t* const to = *to_ptr;

    pthread_mutex_lock(&to->lock);
    // used counts the threads blocked inside ov_to_grab(); their conditions must not be destroyed
    // under them.
    if (to->used != 0) {
        unlock(to);
        return -EBUSY;
    }
    for (ssize_t i = 0; i < to->qlen; ++i) {
        if (pthread_cond_destroy(&to->queue[i].cond) != 0) {
            ov_warn("Failed to destroy condition %d. Should not happen", static_cast<int>(i));
        }
    }
    to->qlen = 0;
    // A mutex must be unlocked before it is destroyed.
    unlock(to);

    int const err = pthread_mutex_destroy(&to->lock);
    if (err != 0) return -err;

    std::free(to->queue);
    std::free(to);
    *to_ptr = nullptr;
    return 0;
}

// Blocks until s is the current number and returns 0 with the slot HOLDER; the caller then ends
// its turn with ov_to_release(). Returns -ECANCELED for a passed or cancelled number, -EAGAIN for
// one beyond the window and -EINTR after an interrupt.
int ov_to_grab(ov_to_t* to, ov_seqno_t s)
{
    lock_or_abort(to);
    int ret;

    if (s < load_seqno(to)) {
        ret = -ECANCELED;
    } else if (!in_window(to, s)) {
        ret = -EAGAIN;
    } else {
        to_waiter_t* const w = slot(to, s);
        switch (w->state) {
        case INTERRUPTED:
            // The interrupt is used up by this call, so the same number can be grabbed again.
            w->state = RELEASED;
            ret      = -EINTR;
            break;
        case CANCELED:
            // The slot stays CANCELED, because advance() relies on that mark to skip the number.
            ret = -ECANCELED;
            break;
        case RELEASED:
            if (s == load_seqno(to)) {
                w->state = HOLDER;
                ret      = 0;
                break;
            }
            w->state = WAIT;
            to->used++;
            // Only a state change or the window reaching s ends the wait: a wake-up
            // that finds neither is spurious.
            while (w->state == WAIT && s != load_seqno(to)) {
                pthread_cond_wait(&w->cond, &to->lock);
                // A number the window has passed no longer owns the slot (a cancelled
                // waiter may wake after s + qlen took it over).
                if (s < load_seqno(to)) break;
            }
            to->used--;
            // Checked before the state, since the slot may by now belong to s + qlen and must be
            // left alone.
            if (s < load_seqno(to)) {
                ret = -ECANCELED;
                break;
            }
            switch (w->state) {
            // Still WAIT after the loop means that seqno has reached s.
            case WAIT:
                w->state = HOLDER;
                ret      = 0;
                break;
            case CANCELED:
            case RELEASED:
                ret = -ECANCELED;
                break;
            case INTERRUPTED:
                // Gives up the wait but not the number: a new grab of s can still succeed.
                w->state = RELEASED;
                ret      = -EINTR;
                break;
            default:
                ov_fatal("Invalid cond wait exit state %d, seqno %llu(%llu)", w->state,
                         static_cast<unsigned long long>(s),
                         static_cast<unsigned long long>(load_seqno(to)));
                ov_abort();
            }
            break;
        default: // HOLDER or WAIT: the slot belongs to s - qlen still
            ov_fatal("TO queue over wrap");
            ov_abort();
        }
    }

    unlock(to);
    return ret;
}

int ov_to_release(ov_to_t* to, ov_seqno_t s)
{
    lock_or_abort(to);
    int ret = 0;

    if (!in_window(to, s)) {
        ret = -EAGAIN;
    } else {
        to_waiter_t* const w = slot(to, s);
        ov_seqno_t const cur = load_seqno(to);
        if (s == cur) {
            advance(to, w);
        } else if (s > cur) {
            // Releasing a future number is accepted only if it was cancelled; nothing changes now,
            // as advance() skips it when its turn comes.
            if (w->state != CANCELED) {
                ov_fatal("Illegal state in premature release: %d", w->state);
                ov_abort();
            }
        } else if (w->state != RELEASED) {
            ov_fatal("Outdated seqno and state not RELEASED: %d", w->state);
            ov_abort();
        }
    }

    unlock(to);
    return ret;
}

// seqno is the number whose turn it is, so one less is the last one finished: created with 1, this
// gives 0 until 1 is done.
ov_seqno_t ov_to_seqno(ov_to_t* to) { return load_seqno(to) - 1; }

// Cancels s from any thread and wakes its waiter, if there is one. The window does not move here,
// even when s is the current number; that takes ov_to_release() or ov_to_self_cancel() on s.
int ov_to_cancel(ov_to_t* to, ov_seqno_t s)
{
    lock_or_abort(to);
    int ret = 0;
    ov_seqno_t const cur = load_seqno(to);

    if (s < cur) {
        ov_warn("trying to cancel used seqno: state %d cancel seqno = %llu, TO seqno = %llu",
                slot(to, s)->state, static_cast<unsigned long long>(s),
                static_cast<unsigned long long>(cur));
        ret = -ECANCELED;
    } else if (!in_window(to, s)) {
        // Its slot still belongs to a number one window length below.
        ret = -EAGAIN;
    } else {
        to_waiter_t* const w = slot(to, s);
        if (s == cur && w->state == HOLDER) {
            ov_warn("tried to cancel current TO holder, state %d seqno %llu", HOLDER,
                    static_cast<unsigned long long>(s));
            ret = -ECANCELED;
        } else {
            if (w->state == WAIT) ret = signal_waiter(w);
            w->state = CANCELED;
        }
    }

    unlock(to);
    return ret;
}

// Gives up a number in place of grabbing it. A future number is marked for advance() to skip; the
// current one is passed at once, since those behind it would otherwise keep waiting. A number
// already passed is left alone and gives 0.
int ov_to_self_cancel(ov_to_t* to, ov_seqno_t s)
{
    lock_or_abort(to);
    int ret = 0;

    if (!in_window(to, s)) {
        ret = -EAGAIN;
    } else {
        ov_seqno_t const cur = load_seqno(to);
        if (s > cur) {
            slot(to, s)->state = CANCELED;
        } else if (s == cur) {
            advance(to, slot(to, s));
        }
    }

    unlock(to);
    return ret;
}

// Makes one grab of s fail with -EINTR, whether it is already waiting or still to come, and leaves
// the number usable. Passed, held and cancelled numbers give -ERANGE.
int ov_to_interrupt(ov_to_t* to, ov_seqno_t s)
{
    lock_or_abort(to);
    int ret = 0;
    unsigned long long const us = static_cast<unsigned long long>(s);
    unsigned long long const ucur = static_cast<unsigned long long>(load_seqno(to));

    if (s < load_seqno(to)) {
        ov_debug("trying to interrupt used seqno: cancel seqno = %llu, TO seqno = %llu", us,
                 ucur);
        ret = -ERANGE;
    } else if (!in_window(to, s)) {
        ret = -EAGAIN;
    } else {
        to_waiter_t* const w = slot(to, s);
        switch (w->state) {
        case HOLDER:
            ov_debug("trying to interrupt in use seqno: seqno = %llu, TO seqno = %llu", us, ucur);
            ret = -ERANGE;
            break;
        case CANCELED:
            ov_debug("trying to interrupt canceled seqno: seqno = %llu, TO seqno = %llu", us,
                     ucur);
            ret = -ERANGE;
            break;
        case INTERRUPTED:
            ov_debug("TO waiter interrupt already seqno: seqno = %llu, TO seqno = %llu", us,
                     ucur);
            break;
        case WAIT:
            ov_debug("signaling to interrupt wait seqno: seqno = %llu, TO seqno = %llu", us,
                     ucur);
            ret      = signal_waiter(w);
            w->state = INTERRUPTED;
            break;
        case RELEASED:
            // Nobody waits yet, so the mark stays in the slot until the next ov_to_grab() of s
            // consumes it.
            w->state = INTERRUPTED;
            break;
        }
    }

    unlock(to);
    return ret;
}

} // extern "C"

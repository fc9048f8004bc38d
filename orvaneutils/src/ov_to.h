/*
 * Total-order window: threads that each hold one sequence number pass a critical
 * section strictly in sequence-number order (ov_to_grab, then ov_to_release), with
 * cancellation of numbers that will never come and interruption of a waiting thread.
 * The window owns its slot array, the slots' conditions and its mutex; the caller owns
 * the window from ov_to_create until ov_to_destroy succeeds.
 * Thread safety: every operation is safe for concurrent use (all state under `lock`;
 * ov_to_seqno reads the current number atomically without it).
 */
#ifndef OV_TO_H
#define OV_TO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ov_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t         ov_seqno_t;
typedef pthread_mutex_t ov_mutex_t;
typedef pthread_cond_t  ov_cond_t;

typedef enum waiter_state {
    HOLDER      = 0, /* holds the window */
    WAIT        = 1, /* a thread waits for its turn */
    CANCELED    = 2, /* the number will be skipped */
    INTERRUPTED = 3, /* the waiter was or will be interrupted */
    RELEASED    = 4  /* free; the initial state of every slot */
} waiter_state_t;

typedef struct to_waiter {
    ov_cond_t      cond;
    waiter_state_t state;
} to_waiter_t;

/* The slot of number s is queue[s & qmask]; s lies in the window while
 * s < seqno + qlen. */
typedef struct ov_to {
    ov_seqno_t   seqno; /* may hold the window now; written under `lock`, read atomically */
    size_t       used;  /* threads waiting in ov_to_grab */
    ssize_t      qlen;  /* number of slots, a power of two */
    size_t       qmask; /* qlen - 1 */
    to_waiter_t* queue;
    ov_mutex_t   lock;
} ov_to_t;

/* A window of at least `len` slots whose first holder is `seqno`; null (with an ERROR
 * line for len < 1) on a bad length or when memory runs out. */
ov_to_t* ov_to_create(int len, ov_seqno_t seqno);
/* 0 and *to set to null; -EBUSY while threads wait (nothing destroyed); or the negated
 * error of destroying the mutex (memory then kept). */
OV_NODISCARD int ov_to_destroy(ov_to_t** to);
/* Waits for `seqno`'s turn.  0: the caller holds the window; -ECANCELED: the number
 * was cancelled or has passed; -EINTR: interrupted (the number may be grabbed again);
 * -EAGAIN: outside the window. */
OV_NODISCARD int ov_to_grab(ov_to_t* to, ov_seqno_t seqno);
/* Leaves the window (or acknowledges a cancelled number); -EAGAIN outside the window. */
OV_NODISCARD int ov_to_release(ov_to_t* to, ov_seqno_t seqno);
/* The last number that left the window. */
ov_seqno_t ov_to_seqno(ov_to_t* to);
/* Another thread's number will never come: it is skipped when the window reaches it and
 * its waiter, if any, gets -ECANCELED.  -ECANCELED for the current holder or a used
 * number, -EAGAIN outside the window. */
OV_NODISCARD int ov_to_cancel(ov_to_t* to, ov_seqno_t seqno);
/* The owner gives its number up; -EAGAIN outside the window. */
OV_NODISCARD int ov_to_self_cancel(ov_to_t* to, ov_seqno_t seqno);
/* Makes the waiter of `seqno` (now or, before its grab, later) return -EINTR once.
 * -ERANGE for a used, held or cancelled number, -EAGAIN outside the window. */
OV_NODISCARD int ov_to_interrupt(ov_to_t* to, ov_seqno_t seqno);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_TO_H */

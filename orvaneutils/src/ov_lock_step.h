/*
 * Lock step: a waiting side and a continuing side hand over one step at a time.  Each
 * ov_lock_step_wait pairs with one ov_lock_step_cont; whichever comes first blocks
 * until its partner arrives (the continuing side optionally with a time limit).
 * The caller owns the structure; init and destroy bracket its use.
 * Thread safety: wait, cont and enable are safe for concurrent use (all state under
 * `mtx`); init and destroy are not.
 */
#ifndef OV_LOCK_STEP_H
#define OV_LOCK_STEP_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t ov_mutex_t;
typedef pthread_cond_t  ov_cond_t;

typedef struct ov_lock_step {
    ov_mutex_t mtx;
    ov_cond_t  cond;
    int64_t    wait;    /* waiting threads not yet let go */
    int64_t    cont;    /* continuing threads waiting for a waiter */
    bool       enabled;
    /* Hand-overs given but not yet taken: a woken thread proceeds only by taking one,
     * so a wake-up without one is spurious and the thread waits on. */
    int64_t    wait_go;
    int64_t    cont_go;
} ov_lock_step_t;

void ov_lock_step_init(ov_lock_step_t* ls);
/* Disabled, wait and cont return at once (cont with -1). */
void ov_lock_step_enable(ov_lock_step_t* ls, bool enable);
/* Lets a waiting continuer go, or blocks until a continuer lets this thread go. */
void ov_lock_step_wait(ov_lock_step_t* ls);
/* -1 when disabled.  With waiters blocked: lets one go and returns how many were
 * blocked.  Otherwise waits for a waiter, timeout_ms > 0 at most that long, < 0 without
 * limit, 0 not at all: 1 when a waiter came, 0 on timeout. */
long ov_lock_step_cont(ov_lock_step_t* ls, long timeout_ms);
/* Lets every blocked waiter go (enabled or not), ends after a 10 ms period in which no
 * waiter arrives, then destroys condition and mutex. */
void ov_lock_step_destroy(ov_lock_step_t* ls);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_LOCK_STEP_H */


/*
 * Bounded blocking FIFO of fixed-size items for several producers and consumers.
 * The queue owns its storage: a row table in the control block and rows of 2^k items
 * that exist only while the tail or head is inside them.  Items are filled and read in
 * place: a successful get_tail/get_head returns with the queue's lock held and the
 * caller ends the section with push_tail/pop_head, which release it.
 * Thread safety: every operation is safe for concurrent use (one internal mutex);
 * ov_fifo_length, ov_fifo_max_length and ov_fifo_print read without it.
 */
#ifndef OV_FIFO_H
#define OV_FIFO_H

#include <stddef.h>

#include "ov_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ov_fifo ov_fifo_t;

/* A queue with room for at least `length` items of `item_size` bytes, or null when
 * either is 0, when a full queue would not fit in the available physical memory, or
 * when it cannot be allocated (the last two log an ERROR line). */
ov_fifo_t* ov_fifo_create(size_t length, size_t item_size);
/* Closes the queue, waits until consumers have taken every item, then frees it.
 * No other thread may use the queue once this returns. */
void ov_fifo_destroy(ov_fifo_t* q);

/* Take and release the queue's lock, for callers that keep their own state in step
 * with the queue's (and for ov_fifo_cancel_gets).  A failed release is ignored. */
void ov_fifo_lock(ov_fifo_t* q);
void ov_fifo_release(ov_fifo_t* q);

/* Waits for an item.  Returns the head item with the lock held (*err 0, or -ENODATA
 * once the queue is closed), to be ended with ov_fifo_pop_head; or null with the lock
 * released and *err -ECANCELED (gets cancelled), -ENODATA (closed and empty) or the
 * negated error of a failed wait. */
void* ov_fifo_get_head(ov_fifo_t* q, int* err);
/* Removes the head item and releases the lock (held since ov_fifo_get_head). */
void ov_fifo_pop_head(ov_fifo_t* q);
/* Lets one getter at a time that finds the queue empty poll it for up to `rounds`
 * rounds (a CPU pause each, a yield every 16th) before it sleeps, so that an item put
 * soon after is taken without the putter's wake-up; 0 (the default) never polls.  A
 * cancel or a close that comes during the poll is seen when the poll ends. */
void ov_fifo_set_get_poll(ov_fifo_t* q, int rounds);

/* Waits for a free slot.  Returns it with the lock held, to be ended with
 * ov_fifo_push_tail; or null with the lock released when the queue is closed or a new
 * row cannot be allocated. */
void* ov_fifo_get_tail(ov_fifo_t* q);
/* Commits the tail slot and releases the lock (held since ov_fifo_get_tail). */
void ov_fifo_push_tail(ov_fifo_t* q);

/* Refuses further items and wakes every waiter; queued items can still be taken.
 * Closing a closed queue does nothing. */
void ov_fifo_close(ov_fifo_t* q);
/* Accepts items again and clears the get state (also a cancellation). */
void ov_fifo_open(ov_fifo_t* q);

/* With the lock held: makes every get return -ECANCELED until ov_fifo_resume_gets.
 * 0, or -EBADFD (with an ERROR line) when gets are already cancelled. */
OV_NODISCARD int ov_fifo_cancel_gets(ov_fifo_t* q);
/* Takes the lock itself: ends a cancellation (gets report -ENODATA again if the queue
 * was closed meanwhile).  0, or -EBADFD (with an ERROR line) when not cancelled. */
OV_NODISCARD int ov_fifo_resume_gets(ov_fifo_t* q);

/* Drops every queued item. */
void ov_fifo_clear(ov_fifo_t* q);

/* Items queued, read without the lock (may be stale). */
long ov_fifo_length(ov_fifo_t* q);
/* The capacity minus one. */
long ov_fifo_max_length(ov_fifo_t* q);

/* Current, highest and lowest length since the last flush, and the average length
 * met by arriving items (0.0 without arrivals, -1.0 if a sum overflowed). */
void ov_fifo_stats_get(ov_fifo_t* q, int* q_len, int* q_len_max, int* q_len_min,
                       double* q_len_avg);
/* Zeroes the sums and sets highest and lowest to the current length. */
void ov_fifo_stats_flush(ov_fifo_t* q);

/* A description of the queue in a new heap string the caller frees (null when out of
 * memory); read without the lock. */
char* ov_fifo_print(ov_fifo_t* q);

#ifdef __cplusplus
}
#endif

#endif /* OV_FIFO_H */

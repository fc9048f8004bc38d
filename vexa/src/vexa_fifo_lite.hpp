// A bounded FIFO of fixed-size items in a power-of-two ring under one mutex: the
// connection's replication queue and the core's send-record FIFO.  The fast operations
// return with the lock held so that the caller fills or reads the slot in place; between
// get_tail and push_tail, or get_head and pop_head/release, the caller calls nothing
// else on the same FIFO.
//
// Owned by whoever created it (vexa_fifo_lite_create / vexa_fifo_lite_destroy).  Thread
// safety: every field and slot under `lock`; safe for concurrent use.  A new FIFO is
// closed: get_tail refuses producers until it is opened.
#ifndef VEXA_FIFO_LITE_HPP
#define VEXA_FIFO_LITE_HPP

#include <pthread.h>

#include <cstdint>

struct vexa_fifo_lite {
    int64_t         length;
    uint64_t        item_size;
    uint64_t        mask;
    uint64_t        head;
    uint64_t        tail;
    int64_t         used;
    bool            closed;
    bool            destroyed;
    int64_t         put_wait;
    int64_t         get_wait;
    pthread_cond_t  put_cond;
    pthread_cond_t  get_cond;
    pthread_mutex_t lock;
    uint8_t*        queue;
};
typedef vexa_fifo_lite vexa_fifo_lite_t;

// Null for a zero argument, a byte size beyond the signed range or no memory.
[[nodiscard]] vexa_fifo_lite_t* vexa_fifo_lite_create(size_t length, size_t item_size);
void                            vexa_fifo_lite_open(vexa_fifo_lite_t* f);
void                            vexa_fifo_lite_close(vexa_fifo_lite_t* f);
// 0; -EINVAL for null; -EALREADY when a destruction has begun.  Waits until empty.
long vexa_fifo_lite_destroy(vexa_fifo_lite_t* f);

// The free tail slot with the lock held (waits while full), or null (closed), unlocked.
[[nodiscard]] void* vexa_fifo_lite_get_tail(vexa_fifo_lite_t* f);
void                vexa_fifo_lite_push_tail(vexa_fifo_lite_t* f);
// The head item with the lock held, or null at once when empty (unlocked).
[[nodiscard]] void* vexa_fifo_lite_get_head(vexa_fifo_lite_t* f);
void                vexa_fifo_lite_pop_head(vexa_fifo_lite_t* f);
void                vexa_fifo_lite_release(vexa_fifo_lite_t* f);
// Drops the item pushed last; false when empty.
bool vexa_fifo_lite_remove(vexa_fifo_lite_t* f);

#endif // VEXA_FIFO_LITE_HPP

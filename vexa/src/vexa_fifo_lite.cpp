// The bounded FIFO of the replication queue and the core's send records.
#include "vexa_fifo_lite.hpp"

#include <cerrno>
#include <cstdlib>

#include "ov_abort.h"
#include "ov_date.hpp"
#include "ov_log.h"
#include "ov_sleep.hpp"

namespace {

// Hands out slots of a ring under one mutex, so that items are written and read in place. A
// producer takes a slot with vexa_fifo_lite_get_tail and finishes with vexa_fifo_lite_push_tail; a
// consumer pairs vexa_fifo_lite_get_head with pop_head or release. The lock taken by the first
// call of a pair is given back by the second. Closing turns producers away but leaves queued items
// readable, and destruction waits for those to be drained.
void fifo_lock(vexa_fifo_lite_t* f)
{
    if (pthread_mutex_lock(&f->lock) != 0) {
        ov_fatal("Mutex lock failed.");
        ov_abort();
    }
}

void destroy_cond(pthread_cond_t* cond, int64_t* waiters)
{
    // A refusal while the counter is positive clears it, wakes the waiters and tries again; a
    // refusal with nobody counted aborts the process.
    while (pthread_cond_destroy(cond) != 0) {
        if (*waiters <= 0) {
            ov_fatal("Can't destroy condition while nobody's waiting");
            ov_abort();
        }
        *waiters = 0;
        pthread_cond_broadcast(cond);
    }
}

} // namespace

vexa_fifo_lite_t* vexa_fifo_lite_create(size_t length, size_t item_size)
{
    if (length == 0 || item_size == 0) return nullptr;
    // Rounds up to a power of two so that mask can wrap the indices: a length of 5 gives 8 slots
    // and mask 7.
    uint64_t slots = 1;
    while (slots < length) slots <<= 1;
    uint64_t const bytes = slots * item_size;
    // The sign test catches a size above the signed range, the division a product that wrapped
    // around 64 bits.
    if (static_cast<int64_t>(bytes) < 0 || bytes / item_size != slots) {
        ov_error("Resulting FIFO size %lld exceeds signed limit: %lld",
                 static_cast<long long>(bytes), 9223372036854775807LL);
        return nullptr;
    }
    vexa_fifo_lite_t* const f = static_cast<vexa_fifo_lite_t*>(calloc(1, sizeof(vexa_fifo_lite_t)));
    if (f == nullptr) return nullptr;
    f->queue = static_cast<uint8_t*>(malloc(bytes));
    if (f->queue == nullptr) {
        free(f);
        return nullptr;
    }
    f->length    = static_cast<int64_t>(slots);
    f->item_size = item_size;
    f->mask      = slots - 1;
    f->closed    = true;
    pthread_mutex_init(&f->lock, nullptr);
    pthread_cond_init(&f->put_cond, nullptr);
    pthread_cond_init(&f->get_cond, nullptr);
    return f;
}

void vexa_fifo_lite_open(vexa_fifo_lite_t* f)
{
    fifo_lock(f);
    if (f->closed) {
        f->closed = false;
    } else {
        ov_error("Trying to open an open FIFO.");
    }
    pthread_mutex_unlock(&f->lock);
}

void vexa_fifo_lite_close(vexa_fifo_lite_t* f)
{
    fifo_lock(f);
    if (f->closed) {
        ov_error("Trying to close a closed FIFO");
    } else {
        f->closed   = true;
        f->put_wait = 0;
        pthread_cond_broadcast(&f->put_cond);
        f->get_wait = 0;
        pthread_cond_broadcast(&f->get_cond);
    }
    pthread_mutex_unlock(&f->lock);
}

long vexa_fifo_lite_destroy(vexa_fifo_lite_t* f)
{
    if (f == nullptr) return -EINVAL;
    if (pthread_mutex_lock(&f->lock) != 0) abort();
    if (f->destroyed) {
        pthread_mutex_unlock(&f->lock);
        return -EALREADY;
    }
    f->closed    = true;
    f->destroyed = true;
    // Wake producers still blocked on a full FIFO: they see it closed and leave.
    f->put_wait = 0;
    pthread_cond_broadcast(&f->put_cond);
    // Consumers need the lock to take the remaining items, so it is dropped for each nap. If
    // nobody drains the FIFO, this waits for ever.
    while (f->used != 0) {
        pthread_mutex_unlock(&f->lock);
        ov::sleep_for(ov::datetime::Period(10000000)); // 10 ms
        fifo_lock(f);
    }
    destroy_cond(&f->put_cond, &f->put_wait);
    f->length = 0;
    destroy_cond(&f->get_cond, &f->get_wait);
    pthread_mutex_unlock(&f->lock);
    while (pthread_mutex_destroy(&f->lock) != 0) {
        pthread_mutex_lock(&f->lock);
        pthread_mutex_unlock(&f->lock);
    }
    free(f->queue);
    free(f);
    return 0;
}

void* vexa_fifo_lite_get_tail(vexa_fifo_lite_t* f)
{
    fifo_lock(f);
    if (f->closed) {
        pthread_mutex_unlock(&f->lock);
        return nullptr;
    }
    while (f->used >= f->length) {
        // The waking side takes this count back: pop_head and remove subtract one per signal,
        // close and destroy set it to zero.
        f->put_wait += 1;
        pthread_cond_wait(&f->put_cond, &f->lock);
        if (f->closed) {
            pthread_mutex_unlock(&f->lock);
            return nullptr;
        }
    }
    return f->queue + f->tail * f->item_size;
}

void vexa_fifo_lite_push_tail(vexa_fifo_lite_t* f)
{
    // The slot counts as queued only from here; index 7 of 8 wraps to (7 + 1) & 7 = 0.
    f->tail = (f->tail + 1) & f->mask;
    f->used += 1;
    if (f->get_wait > 0) {
        f->get_wait -= 1;
        pthread_cond_signal(&f->get_cond);
    }
    pthread_mutex_unlock(&f->lock);
}

void* vexa_fifo_lite_get_head(vexa_fifo_lite_t* f)
{
    fifo_lock(f);
    if (f->used > 0) return f->queue + f->head * f->item_size;
    pthread_mutex_unlock(&f->lock);
    return nullptr;
}

void vexa_fifo_lite_pop_head(vexa_fifo_lite_t* f)
{
    f->head = (f->head + 1) & f->mask;
    f->used -= 1;
    if (f->put_wait > 0) {
        f->put_wait -= 1;
        pthread_cond_signal(&f->put_cond);
    }
    pthread_mutex_unlock(&f->lock);
}

// Ends a get_head without consuming: the item stays at the head for the next get_head.
void vexa_fifo_lite_release(vexa_fifo_lite_t* f) { pthread_mutex_unlock(&f->lock); }

bool vexa_fifo_lite_remove(vexa_fifo_lite_t* f)
{
    fifo_lock(f);
    if (f->used == 0) {
        pthread_mutex_unlock(&f->lock);
        return false;
    }
    f->used -= 1;
    // Unsigned wrap makes this work at zero: (0 - 1) & 7 = 7 in a ring of 8.
    f->tail = (f->tail - 1) & f->mask;
    if (f->put_wait > 0) {
        f->put_wait -= 1;
        pthread_cond_signal(&f->put_cond);
    }
    pthread_mutex_unlock(&f->lock);
    return true;
}

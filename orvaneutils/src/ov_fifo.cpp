// The blocking FIFO: geometry, the two-step put and get, close/cancel and statistics.
//
// The control block and its row table are one allocation; each table entry owns one
// row.  Fields that ov_fifo_length and ov_fifo_print read without the lock are relaxed
// atomics, written only under the lock, so those readers race with nothing.

#include "ov_fifo.h"

#include "ov_abort.h"
#include "ov_log.h"
#include "ov_mutex.hpp"
#include "ov_spin.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>

namespace {

using Row = std::unique_ptr<char[]>;

template <typename T> T ld(const std::atomic<T>& a) { return a.load(std::memory_order_relaxed); }
template <typename T, typename V> void st(std::atomic<T>& a, V v)
{
    a.store(static_cast<T>(v), std::memory_order_relaxed);
}

} // namespace

struct ov_fifo {
    unsigned long              col_shift;
    unsigned long              col_mask;
    unsigned long              rows_num;
    std::atomic<unsigned long> head;
    std::atomic<unsigned long> tail;
    unsigned long              row_size;
    unsigned long              length;
    unsigned long              length_mask;
    std::atomic<unsigned long> alloc;
    long                       get_wait;
    long                       put_wait;
    std::atomic<long long>     q_len;
    std::atomic<long long>     q_len_samples;
    // Item size and counts of items are as wide as the sizes they come from: a queue
    // of more than 2^32 slots must not wrap its fill level.
    unsigned long              item_size;
    std::atomic<unsigned long> used;
    unsigned long              used_max;
    unsigned long              used_min;
    int                        get_err;
    bool                       closed;
    std::atomic<int>           get_poll_rounds; // ov_fifo_set_get_poll
    std::atomic<int>           get_pollers;     // getters polling now
    pthread_mutex_t            lock;
    pthread_cond_t             get_cond;
    pthread_cond_t             put_cond;
    Row*                       rows; // the table right behind this block
};

static_assert(sizeof(Row) == sizeof(void*), "a row table entry is one pointer");
static_assert(sizeof(ov_fifo) % alignof(Row) == 0, "the row table follows the block aligned");

namespace {

char const* err_text(int err, char* buf, size_t len)
{
    // GNU strerror_r: returns a static text or one written into buf.
    return strerror_r(err, buf, len);
}

void lock_or_abort(ov_fifo* q)
{
    if (pthread_mutex_lock(&q->lock) != 0) {
        ov_fatal("Failed to lock queue");
        ov_abort();
    }
}

void unlock_or_abort(ov_fifo* q, char const* what)
{
    if (pthread_mutex_unlock(&q->lock) != 0) {
        ov_fatal("%s", what);
        ov_abort();
    }
}

void unlock_queue(ov_fifo* q) { unlock_or_abort(q, "Failed to unlock queue"); }

unsigned long long sat_mul(unsigned long long a, unsigned long long b)
{
    unsigned long long r;
    return __builtin_mul_overflow(a, b, &r) ? ULLONG_MAX : r;
}

unsigned long long sat_add(unsigned long long a, unsigned long long b)
{
    unsigned long long r;
    return __builtin_add_overflow(a, b, &r) ? ULLONG_MAX : r;
}

char* item_at(ov_fifo* q, unsigned long pos)
{
    return q->rows[pos >> q->col_shift].get() + (pos & q->col_mask) * q->item_size;
}

// Removes the head item: frees the row the head leaves unless the tail still writes
// into it.  Lock held.
void remove_head(ov_fifo* q)
{
    unsigned long const head = ld(q->head);
    unsigned long const row  = head >> q->col_shift;
    if ((head & q->col_mask) == q->col_mask && (ld(q->tail) >> q->col_shift) != row) {
        q->rows[row].reset();
        st(q->alloc, ld(q->alloc) - q->row_size);
    }
    st(q->head, (head + 1) & q->length_mask);
    unsigned long const used = ld(q->used) - 1;
    st(q->used, used);
    if (used < q->used_min) q->used_min = used;
}

// Lock held.
void close_locked(ov_fifo* q)
{
    if (q->closed) return;
    q->closed = true;
    if (q->get_err == 0) q->get_err = -ENODATA;
    pthread_cond_broadcast(&q->put_cond);
    q->put_wait = 0;
    pthread_cond_broadcast(&q->get_cond);
    q->get_wait = 0;
}

struct BlockFree {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

extern "C" {

ov_fifo_t* ov_fifo_create(size_t length, size_t item_size)
{
    if (length == 0 || item_size == 0) return nullptr;

    // Rows and the row table grow in turn so that neither gets much larger than the
    // other.  All sizes saturate: an absurd request must end in the memory check, not
    // in a wrapped product.
    unsigned long long col_shift  = 10;
    unsigned long long cols       = 1ULL << col_shift;
    unsigned long long rows       = 2;
    unsigned long long row_size   = sat_mul(item_size, cols);
    unsigned long long table_size = rows * sizeof(Row);
    constexpr unsigned long long top = 1ULL << 63; // the largest power of two

    while (cols * rows < length && cols * rows < top) {
        if (table_size < row_size) {
            rows <<= 1;
            table_size = sat_mul(table_size, 2);
        } else {
            cols <<= 1;
            ++col_shift;
            row_size = sat_mul(row_size, 2);
        }
    }
    unsigned long long const capacity = cols * rows;

    unsigned long long const min_mem = sat_add(sizeof(ov_fifo), table_size);
    unsigned long long const max_mem = sat_add(sat_mul(row_size, rows), min_mem);
    unsigned long long const avail   = sat_mul(ov_avphys_pages(), ov_page_size());

    if (max_mem > avail) {
        ov_error("Maximum FIFO size %llu exceeds available memory limit %llu", max_mem, avail);
        return nullptr;
    }
    if (capacity > static_cast<unsigned long long>(LONG_MAX)) {
        ov_error("Resulting queue length %llu exceeds max allowed %ld", capacity, LONG_MAX);
        return nullptr;
    }

    ov_debug("Creating FIFO buffer of %llu elements of size %llu, memory min used: %zu, "
             "max used: %zu",
             capacity, static_cast<unsigned long long>(item_size),
             static_cast<size_t>(min_mem), static_cast<size_t>(max_mem));

    std::unique_ptr<void, BlockFree> mem(std::calloc(1, min_mem));
    if (!mem) {
        ov_error("Failed to allocate %zu bytes for FIFO", static_cast<size_t>(min_mem));
        return nullptr;
    }

    ov_fifo* const q = new (mem.get()) ov_fifo{};
    q->col_shift   = col_shift;
    q->col_mask    = cols - 1;
    q->rows_num    = rows;
    q->length      = capacity;
    q->length_mask = capacity - 1;
    q->row_size    = row_size;
    st(q->alloc, min_mem);
    q->item_size   = item_size;
    q->rows        = reinterpret_cast<Row*>(static_cast<char*>(mem.get()) + sizeof(ov_fifo));
    for (unsigned long long i = 0; i < rows; ++i) new (&q->rows[i]) Row();

    // The lock is held for a few field updates at a time: a thread that finds it taken
    // spins briefly before it sleeps, so that the two sides of a busy queue do not pay
    // a sleep and a wake-up for every item.
    int err = ov::init_spinning_mutex(&q->lock);
    if (err == 0) {
        err = pthread_cond_init(&q->get_cond, nullptr);
        if (err == 0) {
            err = pthread_cond_init(&q->put_cond, nullptr);
            if (err != 0) pthread_cond_destroy(&q->get_cond);
        }
        if (err != 0) pthread_mutex_destroy(&q->lock);
    }
    if (err != 0) {
        char buf[128];
        ov_error("Failed to initialise FIFO lock: %d (%s)", err, err_text(err, buf, sizeof(buf)));
        q->~ov_fifo(); // the rows are all null and need no destruction
        return nullptr;
    }

    mem.release();
    return q;
}

void ov_fifo_destroy(ov_fifo_t* q)
{
    lock_or_abort(q);
    close_locked(q);
    while (ld(q->used) > 0) {
        ov_warn("Waiting for %lu items to be fetched.", ld(q->used));
        ++q->put_wait;
        if (pthread_cond_wait(&q->put_cond, &q->lock) != 0) break;
    }
    unlock_queue(q);

    while (pthread_cond_destroy(&q->put_cond) == EBUSY) {
        lock_or_abort(q);
        pthread_cond_signal(&q->put_cond);
        unlock_queue(q);
    }
    while (pthread_cond_destroy(&q->get_cond) == EBUSY) {
        lock_or_abort(q);
        pthread_cond_signal(&q->get_cond);
        unlock_queue(q);
    }
    // A consumer woken by the close may still be on its way out of the lock.
    while (pthread_mutex_destroy(&q->lock) == EBUSY) sched_yield();

    for (unsigned long i = 0; i < q->rows_num; ++i) q->rows[i].~Row();
    q->~ov_fifo();
    std::free(q);
}

void ov_fifo_lock(ov_fifo_t* q) { lock_or_abort(q); }

void ov_fifo_release(ov_fifo_t* q) { pthread_mutex_unlock(&q->lock); }

void ov_fifo_set_get_poll(ov_fifo_t* q, int rounds) { st(q->get_poll_rounds, rounds < 0 ? 0 : rounds); }

void* ov_fifo_get_head(ov_fifo_t* q, int* err)
{
    lock_or_abort(q);
    int  ret;
    bool polled = false;
    for (;;) {
        if (q->get_err != 0) {
            ret = q->get_err;
            break;
        }
        if (ld(q->used) > 0) {
            ret = 0;
            break;
        }
        int const rounds = ld(q->get_poll_rounds);
        if (!polled && rounds > 0) {
            // Not counted in get_wait while it polls: a put does not signal it then.
            polled = true;
            if (q->get_pollers.fetch_add(1, std::memory_order_relaxed) == 0) {
                unlock_or_abort(q, "Failed to unlock queue to poll it.");
                (void)ov::poll_for([q] { return q->used.load(std::memory_order_acquire) > 0; }, rounds,
                                   16);
                lock_or_abort(q);
            }
            q->get_pollers.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        ++q->get_wait;
        int const rc = pthread_cond_wait(&q->get_cond, &q->lock);
        if (rc != 0) {
            ret = -rc;
            break;
        }
    }
    *err = ret;
    if (ret == -ECANCELED || ld(q->used) == 0) {
        unlock_queue(q);
        return nullptr;
    }
    return item_at(q, ld(q->head));
}

void ov_fifo_pop_head(ov_fifo_t* q)
{
    remove_head(q);
    if (q->put_wait > 0) {
        --q->put_wait;
        pthread_cond_signal(&q->put_cond);
    }
    unlock_or_abort(q, "Failed to unlock queue to get item.");
}

void* ov_fifo_get_tail(ov_fifo_t* q)
{
    lock_or_abort(q);
    while (ld(q->used) == q->length) {
        if (q->closed) {
            unlock_queue(q);
            return nullptr;
        }
        ++q->put_wait;
        if (pthread_cond_wait(&q->put_cond, &q->lock) != 0) {
            unlock_queue(q);
            return nullptr;
        }
    }
    if (q->closed) {
        unlock_queue(q);
        return nullptr;
    }
    unsigned long const tail = ld(q->tail);
    Row& row = q->rows[tail >> q->col_shift];
    if (!row) {
        row.reset(new (std::nothrow) char[q->row_size]);
        if (!row) {
            unlock_queue(q);
            return nullptr;
        }
        st(q->alloc, ld(q->alloc) + q->row_size);
    }
    return item_at(q, tail);
}

void ov_fifo_push_tail(ov_fifo_t* q)
{
    unsigned long const used = ld(q->used);
    st(q->q_len, ld(q->q_len) + static_cast<long long>(used));
    st(q->q_len_samples, ld(q->q_len_samples) + 1);
    st(q->tail, (ld(q->tail) + 1) & q->length_mask);
    st(q->used, used + 1);
    if (used + 1 > q->used_max) q->used_max = used + 1;
    if (q->get_wait > 0) {
        --q->get_wait;
        pthread_cond_signal(&q->get_cond);
    }
    unlock_or_abort(q, "Failed to unlock queue to put item.");
}

void ov_fifo_close(ov_fifo_t* q)
{
    lock_or_abort(q);
    close_locked(q);
    unlock_queue(q);
}

void ov_fifo_open(ov_fifo_t* q)
{
    lock_or_abort(q);
    q->closed  = false;
    q->get_err = 0;
    unlock_queue(q);
}

int ov_fifo_cancel_gets(ov_fifo_t* q)
{
    if (q->get_err != 0 && q->get_err != -ENODATA) {
        char buf[128];
        ov_error("Attempt to cancel FIFO gets in state: %d (%s)", q->get_err,
                 err_text(-q->get_err, buf, sizeof(buf)));
        return -EBADFD;
    }
    q->get_err = -ECANCELED;
    if (q->get_wait != 0) {
        pthread_cond_broadcast(&q->get_cond);
        q->get_wait = 0;
    }
    return 0;
}

int ov_fifo_resume_gets(ov_fifo_t* q)
{
    int ret = 0;
    lock_or_abort(q);
    if (q->get_err == -ECANCELED) {
        q->get_err = q->closed ? -ENODATA : 0;
    } else {
        char buf[128];
        ov_error("Attempt to resume FIFO gets in state: %d (%s)", q->get_err,
                 err_text(-q->get_err, buf, sizeof(buf)));
        ret = -EBADFD;
    }
    unlock_queue(q);
    return ret;
}

void ov_fifo_clear(ov_fifo_t* q)
{
    lock_or_abort(q);
    while (ld(q->used) > 0) remove_head(q);
    // Whoever waits for room (or, in destroy, for the queue to empty) would otherwise
    // sleep on an empty queue that nobody will pop from.
    if (q->put_wait > 0) {
        pthread_cond_broadcast(&q->put_cond);
        q->put_wait = 0;
    }
    unlock_queue(q);
}

long ov_fifo_length(ov_fifo_t* q) { return static_cast<long>(ld(q->used)); }

long ov_fifo_max_length(ov_fifo_t* q) { return static_cast<long>(q->length - 1); }

void ov_fifo_stats_get(ov_fifo_t* q, int* q_len, int* q_len_max, int* q_len_min,
                       double* q_len_avg)
{
    lock_or_abort(q);
    unsigned long const used     = ld(q->used);
    unsigned long const used_max = q->used_max;
    unsigned long const used_min = q->used_min;
    long long const     len      = ld(q->q_len);
    long long const     samples  = ld(q->q_len_samples);
    unlock_queue(q);

    auto const to_int = [](unsigned long v) {
        return v > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(v);
    };
    *q_len     = to_int(used);
    *q_len_max = to_int(used_max);
    *q_len_min = to_int(used_min);

    if (len < 0 || samples < 0) {
        *q_len_avg = -1.0;
    } else if (samples == 0) {
        *q_len_avg = 0.0;
    } else {
        *q_len_avg = static_cast<double>(len) / static_cast<double>(samples);
    }
}

void ov_fifo_stats_flush(ov_fifo_t* q)
{
    lock_or_abort(q);
    st(q->q_len, 0);
    st(q->q_len_samples, 0);
    q->used_max = ld(q->used);
    q->used_min = ld(q->used);
    unlock_queue(q);
}

char* ov_fifo_print(ov_fifo_t* q)
{
    unsigned long const used    = ld(q->used);
    long long const     len     = ld(q->q_len);
    long long const     samples = ld(q->q_len_samples);
    double const avg = samples != 0 ? static_cast<double>(len) / static_cast<double>(samples) : 0.0;

    char buf[4096];
    std::snprintf(buf, sizeof(buf),
                  "Queue (%p):\n\tlength  = %lu\n\trows    = %lu\n\tcolumns = %lu\n"
                  "\tused    = %lu (%zu bytes)\n\talloctd = %lu bytes\n"
                  "\thead    = %lu, tail = %lu\n\tavg.len = %f",
                  static_cast<void*>(q), q->length, q->rows_num, q->col_mask + 1, used,
                  static_cast<size_t>(used) * q->item_size, ld(q->alloc), ld(q->head),
                  ld(q->tail), avg);
    return strdup(buf);
}

} // extern "C"

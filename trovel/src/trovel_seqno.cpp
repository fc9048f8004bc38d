// The write-set cache's sequence-number index: assignment, the batched release walk,
// pins for state transfer, reads of cached actions and history resets.

#include "trovel.hpp"

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"

#include <sched.h>

#include <limits>

namespace trovel {

namespace {

// The release walk's first batch, and its growth while the backlog does not shrink.
constexpr seqno_t RELEASE_BATCH = 32;
// Pause between passes that wait for a pin to go.
constexpr long long RELEASE_PIN_WAIT_NS = 10 * 1000 * 1000;

} // namespace

bool Trovel::seqno_present(seqno_t const seqno) const
{
    return seqno >= seqno2ptr.index_begin() && seqno < seqno2ptr.index_end() &&
           seqno2ptr[seqno] != nullptr;
}

void Trovel::seqno_assign(const void* const ptr, seqno_t const seqno_g,
                          seqno_t const seqno_d)
{
    ov::Lock lock(mtx);

    bool const reused = seqno_g <= seqno_max;
    if (reused && seqno_present(seqno_g)) {
        ov_throw_fatal << "Attempt to reuse the same seqno: " << seqno_g
                       << ". New buffer: " << ptr2BH(ptr)
                       << ", previous buffer: " << ptr2BH(seqno2ptr[seqno_g]);
    }

    // The index refuses a null pointer: insert first, so that nothing else moves then.
    seqno2ptr.insert(seqno_g, ptr);

    if (!reused) {
        seqno_max = seqno_g;
    } else if (seqno_released > seqno_g - 1) {
        // The release walk must pass this buffer again.
        seqno_released = seqno_g - 1;
    }

    BufferHeader* const bh = ptr2BH(ptr);
    bh->seqno_g = seqno_g;
    bh->seqno_d = seqno_d;
}

void Trovel::seqno_release(seqno_t const seqno)
{
    seqno_t  batch_size = RELEASE_BATCH;
    uint64_t old_gap    = std::numeric_limits<uint64_t>::max();
    bool     repeat     = false;

    for (;;) {
        bool more = false;
        {
            ov::Lock lock(mtx);

            seqno_t idx = seqno2ptr.upper_bound(seqno_released);
            if (idx >= seqno2ptr.index_end()) {
                if (seqno_released != SEQNO_NONE) {
                    log_debug << "Releasing seqno " << seqno << " before "
                              << seqno_released + 1 << " was assigned.";
                }
                return;
            }

            uint64_t const gap =
                static_cast<uint64_t>(seqno_max) - static_cast<uint64_t>(seqno_released);
            if (gap >= old_gap) batch_size += RELEASE_BATCH; // new actions outpace us
            old_gap = gap;

            seqno_t const start = idx - 1;
            // The last pass takes everything once fewer than two batches remain.
            seqno_t const end =
                (seqno < start + 2 * batch_size) ? seqno : start + batch_size;

            if (seqno_locked != SEQNO_NONE && end >= seqno_locked) {
                log_debug << "Trovel::seqno_release requested: " << seqno
                          << " locked: " << seqno_locked << " - waiting";
                if (!repeat) return;
                more = true;
            } else {
                while (idx < seqno2ptr.index_end() && idx <= end) {
                    BufferHeader* const bh = ptr2BH(seqno2ptr[idx]);
                    if (!BH_is_released(bh)) free_common(bh); // may discard the front
                    if (idx >= seqno2ptr.index_end()) break;
                    idx = (idx < seqno2ptr.index_begin()) ? seqno2ptr.index_begin()
                                                          : seqno2ptr.upper_bound(idx);
                }
                if (!(end < seqno && idx < seqno2ptr.index_end())) return;
            }
        }

        if (more) {
            ov::sleep_for(ov::datetime::Period(RELEASE_PIN_WAIT_NS));
            ::sched_yield();
        } else {
            // Let allocation and assignment in between long releases.
            ::sched_yield();
        }
        repeat = true;
    }
}

void Trovel::seqno_lock(seqno_t const seqno_g)
{
    ov::Lock lock(mtx);
    if (!seqno_present(seqno_g)) throw ov::NotFound();

    ++seqno_locked_count;
    if (seqno_g < seqno_locked) seqno_locked = seqno_g;
}

void Trovel::seqno_unlock()
{
    ov::Lock lock(mtx);
    if (seqno_locked_count > 0) {
        if (--seqno_locked_count == 0) seqno_locked = SEQNO_MAX;
    } else {
        seqno_locked = SEQNO_MAX;
    }
}

const void* Trovel::seqno_get_ptr(seqno_t const seqno_g, seqno_t& seqno_d, int64_t& size)
{
    const void* ptr;
    {
        ov::Lock lock(mtx);
        if (!seqno_present(seqno_g)) throw ov::NotFound();
        ptr = seqno2ptr[seqno_g];
    }

    // Headers may lie in a mapped file: read them without holding up the cache.
    const BufferHeader* const bh = ptr2BH(ptr);
    seqno_d = bh->seqno_d;
    size    = static_cast<int64_t>(bh->size - sizeof(BufferHeader));
    return ptr;
}

size_t Trovel::seqno_get_buffers(std::vector<Buffer>& v, seqno_t const start)
{
    size_t const max = v.size();
    size_t       found = 0;

    if (max == 0) return 0;
    {
        ov::Lock lock(mtx);
        if (seqno_present(start)) {
            // Consecutive seqnos only: a gap ends the run.
            for (seqno_t s = start; s < seqno2ptr.index_end() && found < max; ++s) {
                const void* const ptr = seqno2ptr[s];
                if (ptr == nullptr) break;
                v[found++].set_ptr(ptr);
            }
        }
    }

    for (size_t i = 0; i < found; ++i) {
        const BufferHeader* const bh = ptr2BH(v[i].ptr());
        v[i].set_other(bh->seqno_g, bh->seqno_d,
                       static_cast<ssize_type>(bh->size - sizeof(BufferHeader)));
    }
    return found;
}

void Trovel::seqno_reset(const ov::UUID& g, seqno_t const seqno)
{
    ov::Lock lock(mtx);

    if (g != gid || seqno == SEQNO_ILL || seqno > seqno_max) {
        log_info << "Trovel history reset: " << gid << ':' << seqno_max << " -> " << g << ':'
                 << seqno;

        seqno_released = SEQNO_NONE;
        gid            = g;

        // Before the memory store frees its blocks: both walks read index headers.
        rb.seqno_reset();
        discard_page_buffers();
        mem.seqno_reset();

        seqno2ptr.clear(SEQNO_NONE);
        seqno_max = SEQNO_NONE;
    } else if (seqno < seqno_max) {
        discard_tail(seqno);
        seqno_max      = seqno;
        seqno_released = seqno;
    }
}

void Trovel::discard_page_buffers()
{
    // Page space comes back only through the index.  When the index is about to be
    // cleared (or the cache destroyed), nothing else would ever give these buffers back
    // and their pages would stay on disk for good; the memory store drops its ordered
    // blocks the same way.  The entries stay: the caller clears or drops the index.
    for (seqno_t s = seqno2ptr.index_begin(); s < seqno2ptr.index_end(); ++s) {
        const void* const ptr = seqno2ptr[s];
        if (ptr == nullptr) continue;
        BufferHeader* const bh = ptr2BH(ptr);
        if (bh->store != BUFFER_IN_PAGE) continue;
        bh->seqno_g = SEQNO_ILL;
        ps.discard(bh);
    }
}

} // namespace trovel

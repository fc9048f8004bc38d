// Buffer allocation, release, resize and discarding of the write-set cache: the store
// choice (memory, then ring buffer, then page file) and the discards by seqno.

#include "trovel.hpp"

#include "trovel_discard.hpp"

#include "ov_abort.h"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

#include <algorithm>
#include <cstring>

namespace trovel {

namespace {

// The payload plus its header, rounded up to the stores' alignment.  Any positive int
// fits the 32-bit size type after the addition.
MemOps::size_type buffer_size(int const payload)
{
    return MemOps::align_size(static_cast<MemOps::size_type>(payload) +
                              static_cast<MemOps::size_type>(sizeof(BufferHeader)));
}

} // namespace

void* Trovel::malloc(int const size)
{
    if (size <= 0) return nullptr;

    size_type const bsize = buffer_size(size);

    ov::Lock lock(mtx);
    ++mallocs;
    return malloc_locked(bsize);
}

void* Trovel::malloc_locked(size_type const size)
{
    void* ptr = mem.malloc(size);
    if (ptr == nullptr) ptr = rb.malloc(size);
    if (ptr == nullptr) ptr = ps.malloc(size);
    return ptr;
}

void Trovel::free(const void* const ptr)
{
    if (ptr == nullptr) {
        log_warn << "Attempt to free a null pointer";
        return;
    }

    ov::Lock lock(mtx);
    free_common(ptr2BH(ptr));
}

void Trovel::free_common(BufferHeader* const bh)
{
    seqno_t const seqno_g = bh->seqno_g;
    seqno_t       released = (seqno_g != SEQNO_NONE) ? seqno_g : seqno_released;

    BH_release(bh);
    ++frees;

    // The buffer may be gone (heap block freed, page unmapped) once its store has it.
    switch (bh->store) {
    case BUFFER_IN_MEM:
        mem.free(bh);
        break;
    case BUFFER_IN_RB:
        rb.free(bh);
        break;
    case BUFFER_IN_PAGE:
        if (seqno_g > 0) {
            // Page space comes back only with the index front: take it along now.
            if (!discard_seqno(seqno_g)) released = seqno_g - 1;
        } else {
            bh->seqno_g = SEQNO_ILL;
            ps.discard(bh);
        }
        break;
    default:
        break;
    }

    seqno_released = released;
}

void Trovel::discard_buffer(BufferHeader* const bh)
{
    bh->seqno_g = SEQNO_ILL;
    discard_to_store(bh); // a corrupt store code stops the process
}

bool Trovel::discard_seqno(seqno_t const seqno)
{
    // Pinned payloads are read after the mutex is released.
    if (seqno >= seqno_locked) return false;

    while (!seqno2ptr.empty() && seqno2ptr.index_begin() <= seqno) {
        if (params.skip_purge(seqno2ptr.index_begin())) return false;

        BufferHeader* const bh = ptr2BH(seqno2ptr.front());
        if (!BH_is_released(bh)) return false;

        seqno2ptr.pop_front();
        discard_buffer(bh);
    }
    return true;
}

void Trovel::discard_tail(seqno_t const seqno)
{
    while (!seqno2ptr.empty() && seqno2ptr.index_back() > seqno) {
        BufferHeader* const bh = ptr2BH(seqno2ptr.back());
        seqno2ptr.pop_back();
        discard_buffer(bh);
    }
}

void* Trovel::realloc(void* const ptr, int const size)
{
    if (ptr == nullptr) return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    // A negative size would wrap around to a tiny buffer in the 32-bit size type.
    if (size < 0) return nullptr;

    BufferHeader* const bh = ptr2BH(ptr);
    if (bh->seqno_g > 0) {
        log_fatal << "Internal program error: changing size of an ordered buffer, seqno: "
                  << bh->seqno_g << ". Aborting.";
        ov_abort();
    }

    ov::Lock lock(mtx);
    ++reallocs;

    MemOps* store = nullptr;
    switch (bh->store) {
    case BUFFER_IN_MEM:  store = &mem; break;
    case BUFFER_IN_RB:   store = &rb; break;
    case BUFFER_IN_PAGE: store = &ps; break;
    default:
        log_fatal << "Memory corruption: unrecognized store: " << bh->store;
        ov_abort();
    }

    size_type const bsize = buffer_size(size);
    void*           ret   = store->realloc(ptr, bsize);
    if (ret != nullptr) return ret;

    ret = malloc_locked(bsize);
    if (ret == nullptr) return nullptr; // the old buffer stays as it was

    size_t const old_payload = bh->size - sizeof(BufferHeader);
    size_t const new_payload = ptr2BH(ret)->size - sizeof(BufferHeader);
    std::memcpy(ret, ptr, std::min(old_payload, new_payload));

    // Given back as an unordered buffer, not counted as a free.
    BH_release(bh);
    switch (bh->store) {
    case BUFFER_IN_MEM: mem.free(bh); break;
    case BUFFER_IN_RB:  rb.free(bh); break;
    default:
        bh->seqno_g = SEQNO_ILL;
        ps.discard(bh);
        break;
    }
    return ret;
}

} // namespace trovel

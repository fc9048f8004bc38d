// The abstract store of the write-set cache: the memory store, the ring buffer, the page
// store and each page implement it, and the cache reaches a buffer's store through the
// header's ctx.
//
// Sizes that cross this interface are whole buffer sizes (the 40-byte header included,
// a multiple of ALIGNMENT).  A store owns the memory of the buffers it hands out until
// they are discarded or the store is reset or destroyed.  Thread safety: none; every
// call is made under the cache mutex, held by the caller.
#ifndef TROVEL_MEMOPS_HPP
#define TROVEL_MEMOPS_HPP

#include "trovel_bufhead.hpp"

#include <cstdint>

namespace trovel {

class MemOps {
public:
    typedef uint32_t size_type;
    typedef int32_t  ssize_type;
    typedef int32_t  diff_type;

    static constexpr size_type ALIGNMENT = 8;

    // Rounds up to a multiple of ALIGNMENT, in the 32-bit size type.
    static constexpr size_type align_size(size_type size)
    {
        return (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    }

    MemOps()                         = default;
    MemOps(const MemOps&)            = delete;
    MemOps& operator=(const MemOps&) = delete;

    virtual ~MemOps() = default;

    // The payload pointer of a fresh buffer of `size` bytes (seqno_g SEQNO_NONE,
    // seqno_d SEQNO_ILL, flags 0, ctx and store naming this store), or null when the
    // store cannot serve the request.  Never throws for lack of room.
    virtual void* malloc(size_type size) = 0;
    // The owner no longer needs the buffer; what happens to its space is the store's.
    virtual void free(BufferHeader* bh) = 0;
    // Resizes within the store, in place or by moving, keeping the payload up to the
    // smaller size; null leaves the old buffer untouched.
    virtual void* realloc(void* ptr, size_type size) = 0;
    // Takes back the buffer's space.  The caller has set seqno_g to SEQNO_ILL and the
    // buffer is not, or no longer, in the index.
    virtual void discard(BufferHeader* bh) = 0;
    // Drops every buffer of the store.
    virtual void reset() = 0;
};

static_assert(sizeof(BufferHeader) % MemOps::ALIGNMENT == 0,
              "payloads stay aligned behind the header");

} // namespace trovel

#endif // TROVEL_MEMOPS_HPP

// The write-set cache's sequence-number constants and the 40-byte header that lies in
// front of every cache buffer's payload, in whichever store the buffer lives.
//
// A header is plain data inside the buffer it describes: the store that carved the
// buffer owns the memory, the header only names that store (ctx) and the buffer's state.
// The ring-buffer file keeps headers byte for byte, so the layout below is a file format.
// Thread safety: none; headers are read and written under the cache mutex (payload
// readers after a pin, see the index).
#ifndef TROVEL_BUFHEAD_HPP
#define TROVEL_BUFHEAD_HPP

#include "ov_deqmap.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>

namespace trovel {

typedef int64_t seqno_t;

// Index from global seqno to payload pointer, shared by the cache and all its stores.
typedef ov::DeqMap<int64_t, const void*> seqno2ptr_t;

// No global seqno yet; an empty index starts here.
static constexpr seqno_t SEQNO_NONE = 0;
// The buffer has been discarded; also "no seqno to give".
static constexpr seqno_t SEQNO_ILL = -1;
// No seqno is locked.
static constexpr seqno_t SEQNO_MAX = std::numeric_limits<seqno_t>::max();

class MemOps;

enum StorageType : int32_t {
    BUFFER_IN_MEM  = 0,
    BUFFER_IN_RB   = 1,
    BUFFER_IN_PAGE = 2
};

enum : uint32_t {
    BUFFER_RELEASED  = 1U << 0, // the owner has let the buffer go
    BUFFER_FLAGS_MAX = 1
};

// Layout (little-endian, no padding):
//   0  int64   seqno_g  global seqno; SEQNO_NONE until assigned, SEQNO_ILL once discarded
//   8  int64   seqno_d  apply dependency; SEQNO_ILL until assigned
//  16  uint64  size     whole buffer, header included, a multiple of 8
//  24  ptr     ctx      owning store object (a page for page buffers); this process only
//  32  uint32  flags    BUFFER_RELEASED
//  36  int32   store    StorageType
struct BufferHeader {
    int64_t  seqno_g;
    int64_t  seqno_d;
    uint64_t size;
    MemOps*  ctx;
    uint32_t flags;
    int32_t  store;
};

static_assert(sizeof(void*) == 8, "the header's ctx field is 8 bytes");
static_assert(sizeof(BufferHeader) == 40, "buffer header is 40 bytes");
static_assert(offsetof(BufferHeader, seqno_g) == 0, "seqno_g at 0");
static_assert(offsetof(BufferHeader, seqno_d) == 8, "seqno_d at 8");
static_assert(offsetof(BufferHeader, size) == 16, "size at 16");
static_assert(offsetof(BufferHeader, ctx) == 24, "ctx at 24");
static_assert(offsetof(BufferHeader, flags) == 32, "flags at 32");
static_assert(offsetof(BufferHeader, store) == 36, "store at 36");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "headers are kept in host order, which must be little-endian");
static_assert(BUFFER_IN_MEM == 0 && BUFFER_IN_RB == 1 && BUFFER_IN_PAGE == 2,
              "store codes are part of the file format");

// The header of a payload pointer: the 40 bytes in front of it.
inline BufferHeader* ptr2BH(void* ptr)
{
    return static_cast<BufferHeader*>(ptr) - 1;
}
inline BufferHeader* ptr2BH(const void* ptr)
{
    return ptr2BH(const_cast<void*>(ptr));
}

inline bool BH_is_released(const BufferHeader* bh) { return (bh->flags & BUFFER_RELEASED) != 0; }
inline void BH_release(BufferHeader* bh) { bh->flags |= BUFFER_RELEASED; }
// All 40 bytes zero: the ring buffer's end-of-data marker.
inline void BH_clear(BufferHeader* bh) { std::memset(bh, 0, sizeof(*bh)); }

// "addr: <a>, seqno_g: <n>, seqno_d: <n>, size: <n>, ctx: <a>, flags: <n>. store: <n>"
std::ostream& operator<<(std::ostream& os, const BufferHeader* bh);

} // namespace trovel

#endif // TROVEL_BUFHEAD_HPP

// Byte buffers shared by every format of the library.
//
// ov_buf (ov::Buf) borrows: a pointer to constant bytes and their count, the element of
// every gather list; whoever fills a list keeps the bytes alive until it is consumed.
// ov::Buffer owns a growable array of bytes; ov::SharedBuffer shares one, the last holder
// frees it.  Plain value types: externally synchronized.
#ifndef OV_BUFFER_HPP
#define OV_BUFFER_HPP

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

struct ov_buf {
    const void* ptr;
    ssize_t     size;
};

static_assert(std::is_standard_layout<ov_buf>::value && std::is_trivial<ov_buf>::value,
              "ov_buf is passed by value through C interfaces");
static_assert(offsetof(ov_buf, ptr) == 0 && offsetof(ov_buf, size) == sizeof(void*),
              "ov_buf layout");

namespace ov {

typedef unsigned char byte_t;
typedef ov_buf        Buf;

typedef std::vector<byte_t>     Buffer;
typedef std::shared_ptr<Buffer> SharedBuffer;

} // namespace ov

#endif // OV_BUFFER_HPP

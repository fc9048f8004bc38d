// Printing of buffer headers for log and error messages.

#include "trovel_bufhead.hpp"

namespace trovel {

std::ostream& operator<<(std::ostream& os, const BufferHeader* bh)
{
    os << "addr: " << static_cast<const void*>(bh) << ", seqno_g: " << bh->seqno_g
       << ", seqno_d: " << bh->seqno_d << ", size: " << bh->size
       << ", ctx: " << static_cast<const void*>(bh->ctx) << ", flags: " << bh->flags
       << ". store: " << bh->store;
    return os;
}

} // namespace trovel

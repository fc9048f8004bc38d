// Giving a discarded buffer back to the store that holds it, chosen by the header's
// store code: the memory store and the ring buffer through ctx, a page buffer through
// the page store that owns the page in ctx.
//
// Used wherever buffers leave the front of the index without regard to their store (the
// memory store's eviction, the ring buffer's reclamation, the cache's own discards).
// It owns nothing.  Thread safety: none; the caller holds the cache mutex.
#ifndef TROVEL_DISCARD_HPP
#define TROVEL_DISCARD_HPP

#include "trovel_bufhead.hpp"

namespace trovel {

// The caller has set seqno_g to SEQNO_ILL and taken the buffer out of the index.  A
// store code other than the three known ones is a corrupt header: FATAL line
// "Corrupt buffer header: <header>" and the process aborts.
void discard_to_store(BufferHeader* bh);

} // namespace trovel

#endif // TROVEL_DISCARD_HPP

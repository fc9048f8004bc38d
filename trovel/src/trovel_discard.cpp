// Dispatch of discarded buffers to their stores.

#include "trovel_discard.hpp"

#include "trovel_page.hpp"
#include "trovel_page_store.hpp"

#include "ov_abort.h"
#include "ov_logger.hpp"

namespace trovel {

void discard_to_store(BufferHeader* const bh)
{
    switch (bh->store) {
    case BUFFER_IN_MEM:
    case BUFFER_IN_RB:
        bh->ctx->discard(bh);
        return;
    case BUFFER_IN_PAGE:
        // A page does nothing on discard: its page store keeps the count and cleans up.
        PageStore::page_store(static_cast<const Page*>(bh->ctx))->discard(bh);
        return;
    default:
        log_fatal << "Corrupt buffer header: " << bh;
        ov_abort();
    }
}

} // namespace trovel

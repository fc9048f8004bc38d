// One reassembly buffer: puts the fragments of one sender's actions back together, one
// action at a time.  Every member record holds two: `app` (buffers from the write-set
// cache) and `oob` (heap buffers, for VEXA_ACT_SERVICE actions).
//
// The buffer owns the action under way; a completed action's buffer passes to the
// caller.  Thread safety: externally synchronized (the receive thread alone uses it).
#ifndef VEXA_DEFRAG_HPP
#define VEXA_DEFRAG_HPP

#include <sys/types.h>

#include <cstddef>

#include "trovel.h"
#include "vexa_act_proto.hpp"
#include "vexa_msg.hpp"

struct vexa_defrag {
    trovel_t*     cache;    // null: heap buffers
    vexa_seqno_t  sent_id;  // id of the action under way, -1 when none
    uint8_t*      head;     // start of the action buffer
    uint8_t*      tail;     // where the next fragment goes
    size_t        size;     // expected action size
    size_t        received; // bytes so far
    unsigned long frag_no;  // number of the last fragment taken
    bool          reset;    // a new primary component was installed
};

// An empty buffer over `cache` (null for the heap).
void vexa_defrag_init(vexa_defrag* df, trovel_t* cache);

// Frees the action under way, if any, and empties the buffer; `reset` is kept.
void vexa_defrag_free(vexa_defrag* df);

// Takes one fragment of the buffer's sender (`local`: the sender is this node).  The
// action size when the action is complete (act->buf/buf_len/type then hold it and the
// buffer is the caller's), 0 while incomplete or when the fragment was skipped, -EPROTO
// for a fragment out of order or beyond the action's size, -ENOMEM when no buffer can be
// had.  After an error the buffer holds what it held before.
[[nodiscard]] ssize_t vexa_defrag_handle_frag(vexa_defrag* df, const vexa_act_frag* frag,
                                              vexa_act* act, bool local);

#endif // VEXA_DEFRAG_HPP

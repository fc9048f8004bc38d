// The messages the service exchanges with its backend and the action records that pass
// between its receive path and the group record.
//
// Plain records without owners of their own: a vexa_recv_msg's buffer belongs to whoever
// set it up (the core), a vexa_act's buffer to the action's current holder.
// Thread safety: definitions and constant tables only.
#ifndef VEXA_MSG_HPP
#define VEXA_MSG_HPP

#include <sys/types.h>

#include <cstdint>

#include "ov_buffer.hpp"
#include "vexa.h"

// The type that travels with every backend message.  Payload integers are in the
// sender's host byte order.
enum vexa_msg_type_t : int {
    VEXA_MSG_ERROR      = 0, // never sent by the core
    VEXA_MSG_ACTION     = 1, // fragment header and fragment data
    VEXA_MSG_LAST       = 2, // 8 bytes: the sender's last applied seqno
    VEXA_MSG_COMPONENT  = 3, // a component message, made by the backend itself
    VEXA_MSG_STATE_UUID = 4, // 16 bytes: the state-exchange UUID
    VEXA_MSG_STATE_MSG  = 5, // a state message
    VEXA_MSG_JOIN       = 6, // 8 bytes: seqno or negative error, end of a state transfer
    VEXA_MSG_SYNC       = 7, // 8 bytes: seqno (not read)
    VEXA_MSG_FLOW       = 8, // flow-control event
    VEXA_MSG_CAUSAL     = 9, // causal barrier, meaningful only on its sender
    VEXA_MSG_MAX        = 10
};
static_assert(VEXA_MSG_ACTION == 1 && VEXA_MSG_COMPONENT == 3 && VEXA_MSG_STATE_MSG == 5 &&
                  VEXA_MSG_CAUSAL == 9 && VEXA_MSG_MAX == 10,
              "vexa_msg_type_t values");

// Printable names of the message types, indexed by value.
extern const char* const vexa_msg_type_string[VEXA_MSG_MAX];

// The receive buffer handed to a backend's recv and the last message it returned.
struct vexa_recv_msg {
    void*           buf;        // payload space, owned by the caller
    int             buf_len;    // its capacity
    int             size;       // size of the last message
    int             sender_idx; // the sender's index in the current component
    vexa_msg_type_t type;
};

// An action inside the service.
struct vexa_act {
    const void*     buf;
    ssize_t         buf_len;
    vexa_act_type_t type;
};

// What the receive path hands on: the action, for an action this node sent the owner
// its sender named (null otherwise, and for one sent without a waiting owner), the
// global seqno or an error in `id`.
struct vexa_act_rcvd {
    vexa_act      act;
    const void*   local;
    vexa_seqno_t  id;
    int           sender_idx;
};

constexpr int VEXA_SENDER_NONE = -1;

// The value every receive starts from.
constexpr vexa_act_rcvd vexa_zero_act_rcvd()
{
    return vexa_act_rcvd{{nullptr, 0, VEXA_ACT_ERROR}, nullptr, -1, VEXA_SENDER_NONE};
}

#endif // VEXA_MSG_HPP

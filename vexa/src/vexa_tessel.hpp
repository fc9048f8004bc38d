// The "tessel" backend: the group service over the protocol stack.  One connection
// object stands behind the table; it owns the network event loop and, while connected,
// the stack facade (a transport made from "pc://<address>"), sits on top of it and turns
// everything the stack delivers into items of a receive buffer that the service's
// receive thread takes one by one.
//
// Seam: the function that makes the facade (tessel::Transport::create by default), so
// that tests can connect the backend to a fake stack.
//
// Thread safety: the opener, the backend thread (event-loop passes of one second),
// senders, the closer and parameter callers take the network mutex; the receive thread
// takes only the receive buffer's mutex.  The items' conversion below is a pure
// function of one item.
#ifndef VEXA_TESSEL_HPP
#define VEXA_TESSEL_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tessel/datagram.hpp"
#include "tessel/protolay.hpp"
#include "tessel/protonet.hpp"
#include "tessel/transport.hpp"
#include "vexa_msg.hpp"

namespace vexa_tessel {

typedef tessel::Transport* (*FacadeMaker)(tessel::Protonet& pnet, const ov::URI& uri);

// Replaces the facade maker; null restores tessel::Transport::create.  Not safe while a
// backend is opening.
void set_facade_maker(FacadeMaker maker);

// Own index in a view item: this node is not a member of the (non-empty) view.
constexpr int NOT_A_MEMBER = -2;

// One item of the receive buffer.  A datagram of length 0 is a view item (the meta
// points to a view) or an error item (the meta carries an error number); every other
// item is user data.
// The payload's place is read once, by the thread that queues the item: the buffer
// object sits beside the shared count, which that thread keeps changing, so a reader in
// another thread would take the count's line away from it for every item.
struct Item {
    Item(size_t source_idx, int own_idx, const tessel::Datagram& dg, const tessel::ProtoUpMeta& um)
        : source_idx_(source_idx), own_idx_(own_idx), dgram_(dg), payload_(dg.payload()), um_(um)
    {}

    // The datagram's length: the used header bytes and the payload.
    size_t len() const { return dgram_.header_len() + payload_.size(); }

    size_t              source_idx_; // sender's position in the view; SIZE_MAX for views, errors
    int                 own_idx_;    // views: this node's position, -1 empty, NOT_A_MEMBER
    tessel::Datagram    dgram_;      // shares the payload, copies the used header bytes
    tessel::PayloadView payload_;    // dgram_'s payload bytes, kept alive by dgram_
    tessel::ProtoUpMeta um_;         // a view is copied deeply
};

// Whether user data of `type` from a member is to be delivered: types 0, 3 and 10 and
// above are never sent by the service (a warning is written), the causal barrier (9)
// only means something on its own sender.
[[nodiscard]] bool accept_user_type(uint8_t type, bool from_self);

// Converts one item into msg (sender index, type, size; the bytes when they fit
// buf_len).  Returns msg->size or a negative error; *consumed is set when the item was
// copied out and is to be removed.  Never reads past the item's datagram.
[[nodiscard]] ssize_t convert(const Item& item, vexa_recv_msg* msg, bool* consumed);

} // namespace vexa_tessel

#endif // VEXA_TESSEL_HPP

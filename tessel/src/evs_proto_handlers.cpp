// EVS protocol machine: the steps of the sending, retransmission, membership and
// delivery paths that the receive dispatch, the timers and the state changes call.
//
// This layer so far agrees on nothing with its peers: sending is refused, received
// messages are checked and dispatched but not acted upon, and views are not delivered.
// Each step keeps its place here so that the dispatch and the state machine call it
// where the protocol runs it.
#include "evs_proto.hpp"

#include <cerrno>

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

int Proto::handle_down(Datagram&, const ProtoDownMeta&)
{
    // Not connected to a view yet: nothing is queued, so nothing is reported sent.
    return ENOTCONN;
}

int Proto::send_user(seqno_t) { return ENOTCONN; }

void Proto::send_join(bool) {}

void Proto::send_leave(bool) {}

void Proto::send_gap(const Caller&, const UUID&, const ViewId&, const Range&, bool) {}

void Proto::handle_foreign(const Message&) {}

void Proto::handle_user(const UserMessage&, NodeMap::iterator, const Datagram&) {}

void Proto::handle_delegate(const DelegateMessage&, NodeMap::iterator, const Datagram&) {}

void Proto::handle_gap(const GapMessage&, NodeMap::iterator) {}

void Proto::handle_join(const JoinMessage&, NodeMap::iterator) {}

void Proto::handle_install(const InstallMessage&, NodeMap::iterator) {}

void Proto::handle_leave(const LeaveMessage&, NodeMap::iterator) {}

void Proto::handle_delayed_list(const DelayedListMessage&, NodeMap::iterator) {}

void Proto::handle_retrans_timer() {}

void Proto::handle_inactivity_timer() {}

void Proto::handle_install_timer() {}

void Proto::deliver() {}

void Proto::deliver_local(bool) {}

void Proto::deliver_trans() {}

void Proto::deliver_trans_view(const InstallMessage&, const View&) {}

void Proto::deliver_reg_view(const InstallMessage&, const View&) {}

void Proto::deliver_empty_view() {}

void Proto::cleanup_foreign(const InstallMessage&) {}

void Proto::cleanup_views() {}

void Proto::cleanup_joins()
{
    for (auto& e : known_) e.second.set_join_message(nullptr);
}

} // namespace evs
} // namespace tessel

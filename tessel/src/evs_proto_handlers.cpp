// EVS protocol machine: the membership steps (join, install, leave, view delivery,
// failure detection) that the receive dispatch, the timers and the state changes call.
//
// This layer so far forms no view with its peers: membership messages are checked and
// dispatched but not acted upon, and views are not delivered.  Each step keeps its
// place here so that the dispatch and the state machine call it where the protocol
// runs it.
#include "evs_proto.hpp"

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

void Proto::send_join(bool) {}

void Proto::send_leave(bool) {}

void Proto::handle_foreign(const Message&) {}

void Proto::handle_join(const JoinMessage&, NodeMap::iterator) {}

void Proto::handle_install(const InstallMessage&, NodeMap::iterator) {}

void Proto::handle_leave(const LeaveMessage&, NodeMap::iterator) {}

void Proto::handle_user_from_different_view(NodeMap::iterator, const UserMessage&) {}

void Proto::handle_delayed_list(const DelayedListMessage&, NodeMap::iterator) {}

void Proto::handle_inactivity_timer() {}

void Proto::handle_install_timer() {}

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

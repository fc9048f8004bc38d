// EVS protocol machine: the membership protocol.  Joins are gathered until the
// operational nodes agree, the representative proposes the view with an install
// message, commit and install gaps acknowledge it, and the views are delivered up;
// leaves end a node's membership, and the inactivity check and the install timer
// remove peers that hold the group up.
//
// Peer content is checked on receipt (is_membership_msg_sound) before it can reach
// any of the invariants that the steps below rely on.
#include "evs_proto.hpp"

#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

using ov::datetime::Date;
using ov::datetime::Period;

namespace {

// The value of a node list entry whose reporter can place the node in no view. populate_node_list
// writes it, and handle_join, check_unseen and check_nil_view_id compare against it, so they have
// to agree on this one constant.
const ViewId& nil_view_id()
{
    static const ViewId v(V_REG, UUID::nil(), 0);
    return v;
}

// Own join of a node is out of date when the node list built now differs from it in
// anything the agreement looks at.
bool join_differs(const JoinMessage& jm, const MessageNodeList& nl, seqno_t aru, seqno_t safe)
{
    // A join carries the safe number in its seq field and the aru number in aru_seq, as
    // create_join fills them in; the two must not be swapped here.
    if (jm.aru_seq() != aru || jm.seq() != safe) return true;
    const MessageNodeList& old(jm.node_list());
    // Equal sizes are what allow the loop below to advance j without testing it against nl.end().
    if (old.size() != nl.size()) return true;
    // Both lists are ordered by UUID, so entries at the same position belong together. Lists {A,
    // B} and {A, C} have equal sizes and are told apart by the key at the second position.
    for (auto i = old.begin(), j = nl.begin(); i != old.end(); ++i, ++j) {
        if (i->first != j->first || i->second != j->second) return true;
    }
    return false;
}

} // namespace

// ---- receipt checks -------------------------------------------------------------------------

bool Proto::is_membership_msg_sound(const Message& msg) const
{
    // Serves the log lines only; a message that is not a join is taken to be an install.
    const char* const      kind = msg.type() == Message::EVS_T_JOIN ? "join" : "install";
    const MessageNodeList& nl(msg.node_list());
    auto const si = nl.find(msg.source());
    // A sender never lists itself as leaving: such an entry would leave the agreement
    // with no operational member of the sender's view to take its numbers from.
    if (si == nl.end() || !si->second.operational() || si->second.leaving() ||
        si->second.view_id() != msg.source_view_id()) {
        log_warn << self_string() << ": " << kind << " from " << msg.source()
                 << " does not list its source as operational in view " << msg.source_view_id()
                 << ", dropping";
        return false;
    }
    // Sequence numbers can be compared only within one view, so what the sender says about this
    // node is checked just when both are in the same view.
    if (msg.source_view_id() == current_view_.id()) {
        auto const mi     = nl.find(my_uuid_);
        bool const listed = mi != nl.end() && mi->second.view_id() == current_view_.id();
        // The demand is made of joins alone. An install may well leave this node out, and
        // handle_install has its own answer to that, while handle_join needs this node's entry
        // among those of the shared view.
        if (msg.type() == Message::EVS_T_JOIN && !listed) {
            log_warn << self_string() << ": join from " << msg.source()
                     << " of the current view does not list this node in it, dropping";
            return false;
        }
        // What a peer knows of this node's safe number it learnt from this node: a
        // number beyond what this node has received would make it safe here too early.
        if (listed && mi->second.safe_seq() > input_map_->aru_seq()) {
            // With an aru seq of 7 here, a listed safe seq of 7 passes and one of 8 is refused.
            log_warn << self_string() << ": " << kind << " from " << msg.source()
                     << " lists safe seq " << mi->second.safe_seq()
                     << " for this node, above its aru seq " << input_map_->aru_seq()
                     << ", dropping";
            return false;
        }
    }
    // handle_join picks the entries of the current view out of the list and applies their numbers
    // to this view's input map. An entry that claims the current view for a node outside it has to
    // be stopped before that.
    for (const auto& e : nl) {
        if (e.second.view_id() == current_view_.id() && !current_view_.is_member(e.first)) {
            log_warn << self_string() << ": " << kind << " from " << msg.source() << " lists "
                     << e.first << " in the current view, which it is not a member of, dropping";
            return false;
        }
    }
    return true;
}

// ---- node list and join messages ----------------------------------------------------------

void Proto::populate_node_list(MessageNodeList* node_list) const
{
    // Each known node gets one entry, and the order of the branches decides where its numbers come
    // from: this node's own state, then a stored join, then a stored leave, then bare membership
    // of the current view, and at last nothing at all. A node with both a join and a leave is
    // therefore described by its join.
    for (const auto& e : known_) {
        const UUID& uuid(e.first);
        const Node& node(e.second);
        bool const evicted = is_evicted(uuid);
        MessageNode mn;
        if (uuid == my_uuid_) {
            mn = MessageNode(true, false, node.segment(), evicted, -1, current_view_.id(),
                             input_map_->safe_seq(node.index()), input_map_->range(node.index()));
        } else if (const JoinMessage* jm = node.join_message()) {
            // The receipt check made sure that a join lists its own source, and find_checked
            // relies on it. For a join of this view the local input map is used in place of the
            // numbers in the message, since it may have moved on since then; for a join of another
            // view the sender's own numbers are passed on, because the local map counts nothing
            // for that view.
            const MessageNode& jn(MessageNodeList::value(jm->node_list().find_checked(uuid)));
            bool const same = jm->source_view_id() == current_view_.id();
            mn = MessageNode(node.operational(), node.suspected(), node.segment(), evicted, -1,
                             jm->source_view_id(),
                             same ? input_map_->safe_seq(node.index()) : jn.safe_seq(),
                             same ? input_map_->range(node.index()) : jn.im_range());
        } else if (const LeaveMessage* lm = node.leave_message()) {
            // The index is tested as well as the view, because the input map can be asked only
            // about a node that has a place in it. Otherwise -1 and an empty range stand for
            // unknown.
            bool const same = lm->source_view_id() == current_view_.id() &&
                              node.index() != Node::invalid_index;
            mn = MessageNode(node.operational(), node.suspected(), node.segment(), evicted,
                             lm->seq(), lm->source_view_id(),
                             same ? input_map_->safe_seq(node.index()) : seqno_t(-1),
                             same ? input_map_->range(node.index()) : Range(-1, -1));
        } else if (current_view_.is_member(uuid) && node.index() != Node::invalid_index) {
            // A member that has sent neither join nor leave is still described under the current
            // view, from what was received of its messages. Its peers can thus tell it from a node
            // that is known by name alone.
            mn = MessageNode(node.operational(), node.suspected(), node.segment(), evicted, -1,
                             current_view_.id(), input_map_->safe_seq(node.index()),
                             input_map_->range(node.index()));
        } else {
            // The nil view marks the entry as hearsay: a receiver that does not know the node
            // skips it in handle_join, unless it is evicted.
            mn = MessageNode(node.operational(), node.suspected(), node.segment(), evicted, -1,
                             nil_view_id(), -1, Range(-1, -1));
        }
        node_list->insert_unique(std::make_pair(uuid, mn));
    }
    // Evicted nodes that have gone from known_ are still listed, with the evicted flag set. This
    // is how an eviction reaches nodes that did not take part in the decision.
    for (const auto& e : evict_list()) {
        if (node_list->find(e.first) != node_list->end()) continue;
        node_list->insert_unique(std::make_pair(
            e.first, MessageNode(false, false, 0, true, -1, nil_view_id(), -1, Range(-1, -1))));
    }
    if (debug_mask_ & D_CONSENSUS) {
        std::ostringstream os;
        for (const auto& e : *node_list) os << "\t" << e.first << "," << e.second << "\n";
        log_debug << self_string() << ": populate node list:\n" << os.str();
    }
}

const JoinMessage* Proto::create_join()
{
    // This node's own entry is built from its live state and not from its stored join, so the list
    // is fresh even though the old join is still in place at this point.
    MessageNodeList nl;
    populate_node_list(&nl);
    // One counter numbers the joins, installs, leaves and delayed lists of this node, so it has to
    // be raised before each of them is built.
    ++fifo_seq_;
    JoinMessage const jm(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(),
                         input_map_->safe_seq(), input_map_->aru_seq(), fifo_seq_, nl);
    NodeMap::value(self_i_).set_join_message(&jm);
    evs_log_debug(D_JOIN_MSGS) << " created join message " << jm;
    // The pointer is taken from the node record because jm ends with this function. It holds good
    // until the stored join is replaced or cleared.
    return NodeMap::value(self_i_).join_message();
}

void Proto::send_join(bool handle)
{
    // A new join is built on each call, so what goes out reflects the present state, and the
    // stored own join is the same as the one sent.
    const JoinMessage* jm = create_join();
    ov::Buffer buf;
    (void)serialize(*jm, buf);
    Datagram dg(buf);
    int const err = send_down(dg, ProtoDownMeta(0xff, O_SAFE, UUID::nil()));
    if (err != 0) {
        log_debug << "send failed: " << ::strerror(err);
    } else {
        // Moved only by a send that succeeded, so a failed one does not make join_rate_limit hold
        // back the next attempt.
        last_sent_join_tstamp_ = Date::monotonic();
    }
    sent_msgs_[Message::EVS_T_JOIN]++;
    // handle_join passes false when it answers a join, as it would otherwise call itself again
    // from within. With true, this node's join goes through the same steps as one from a peer.
    if (handle) {
        // The stored copy may be replaced while it is handled.
        JoinMessage const copy(*jm);
        handle_join(copy, self_i_);
    }
}

bool Proto::join_rate_limit() const
{
    // Consulted by handle_join before it answers. send_join itself does not look at it, so a join
    // sent from another place goes out however recent the last one was.
    if (Date::monotonic() < last_sent_join_tstamp_ + Period(100000000LL)) {
        evs_log_debug(D_JOIN_MSGS) << "join rate limit";
        return true;
    }
    return false;
}

void Proto::set_join(const JoinMessage& jm, const UUID& source)
{
    // The source must be in known_ already; handle_foreign inserts it before it calls this.
    NodeMap::value(known_.find_checked(source)).set_join_message(&jm);
}

void Proto::handle_join(const JoinMessage& jm, NodeMap::iterator ii)
{
    evs_log_debug(D_JOIN_MSGS) << " " << jm;
    Node& inst(NodeMap::value(ii));
    const UUID& source(jm.source());
    Date const now(Date::monotonic());

    // A leaving node takes no further part in the agreement. It still uses joins of its own view
    // to move the safe numbers and to ask for missing messages, so that the rest of the view can
    // finish with it.
    if (state_ == S_LEAVING) {
        if (jm.source_view_id() == current_view_.id()) {
            inst.set_tstamp(now);
            inst.set_join_message(&jm);
            MessageNodeList same_view;
            for (const auto& e : jm.node_list()) {
                SelectNodesOp(same_view, current_view_.id(), true, true)(e);
            }
            // A leave carries this node's aru number, so it is sent again once the safe numbers
            // have moved. It is passed false because the node's own leave has been handled
            // already.
            if (update_im_safe_seqs(same_view)) send_leave(false);
            request_missing();
        }
        return;
    }

    if (is_msg_from_previous_view(jm)) return;

    // A join that arrives while an install is pending can mean three things: a peer's join that
    // changes nothing, a peer's join that breaks the proposal, or the representative itself having
    // moved on. Only the first leaves the install standing.
    if (install_message_) {
        if (install_message_->source() != source) {
            if (consensus_.is_consistent(*install_message_)) return;
            evs_log_info(I_STATE) << "shift to GATHER, install message is "
                                  << "inconsistent when handling join from " << source << " "
                                  << jm.source_view_id();
            evs_log_info(I_STATE) << "state: " << *this;
        } else {
            evs_log_info(I_STATE) << "shift to gather due to representative " << source
                                  << " join";
            // The representative sends from the view it proposed, so it has finished installing
            // it. This node takes that as proof that the installation is complete, enters the
            // view, and then gathers again from there to follow the representative.
            if (jm.source_view_id() == install_message_->install_view_id()) {
                for (const auto& e : install_message_->node_list()) {
                    if (!e.second.operational()) continue;
                    auto const ni = known_.find(e.first);
                    if (ni != known_.end()) NodeMap::value(ni).set_installed(true);
                }
                inst.set_tstamp(now);
                // Entering the view is possible only from S_INSTALL. An install can be pending in
                // S_GATHER while commits are still awaited; the join is then dropped.
                if (state_ != S_INSTALL) {
                    log_warn << self_string() << "received join message from new "
                             << "view while in GATHER, dropping";
                    return;
                }
                shift_to(S_OPERATIONAL, true);
                // A leave asked for during the membership change had to wait for an operational
                // state. It is carried out as soon as that state is reached, and the join no
                // longer matters.
                if (pending_leave_) {
                    close(false);
                    return;
                }
            }
        }
        shift_to(S_GATHER, false);
    } else if (state_ != S_GATHER) {
        evs_log_info(I_STATE) << " shift to GATHER while handling join message from "
                              << source << " " << jm.source_view_id();
        shift_to(S_GATHER, false);
    }

    if (!output_.empty()) ov_throw_fatal << "output_.empty() == true: ";

    // A member of this view that already sends from a later one has gone on without this node.
    // With this view at number 5 and the join from number 6, waiting for its agreement on view 5
    // would be in vain. The join is not stored.
    if (current_view_.is_member(source) &&
        current_view_.id().seq() < jm.source_view_id().seq()) {
        evs_log_info(I_STATE) << " join source has already formed new view, marking inactive";
        set_inactive(source);
        return;
    }

    // Evictions are taken only from operational members of this view: anybody else
    // could otherwise throw any node out of every layer.
    bool const trusted_evictor =
        source == my_uuid_ || (inst.operational() && current_view_.is_member(source));
    for (const auto& e : jm.node_list()) {
        gather_views_.insert(std::make_pair(e.second.view_id(), now));
        if (known_.find(e.first) == known_.end()) {
            // An entry under no view is hearsay: its reporter has neither a join of
            // the node nor a view with it.  Taken in as operational, a node that
            // crashed long ago would be handed from join to join for ever, each node
            // learning it again from the others after every installation and waiting
            // for the asymmetry elimination to drop it, while the others move on
            // without it.  A live node makes itself known with its own messages.
            if (e.second.view_id() == nil_view_id() && !e.second.evicted()) continue;
            known_.insert_unique(std::make_pair(e.first, Node(*this)));
        }
        // An entry that reports this node itself as evicted is not acted on here.
        if (e.first != my_uuid_ && e.second.evicted()) {
            if (!trusted_evictor) {
                log_warn << self_string() << ": ignoring eviction of " << e.first
                         << " reported by " << source
                         << ", not an operational member of the current view";
                continue;
            }
            // set_inactive is repeated for a node already on the evict list, since its record may
            // have been created a few lines above and would otherwise count as operational.
            set_inactive(e.first);
            if (!is_evicted(e.first)) evict(e.first);
        }
    }

    // What the source thinks of this node decides whether the source is kept alive: its time stamp
    // is refreshed only when it counts this node as operational, so one that has excluded this
    // node ages like a silent peer.
    auto const selfi = jm.node_list().find(my_uuid_);
    if (selfi != jm.node_list().end()) {
        if (selfi->second.operational()) {
            inst.set_tstamp(now);
        } else if (source != my_uuid_ &&
                   (current_view_.is_member(source) ||
                    previous_views_.find(selfi->second.view_id()) == previous_views_.end())) {
            evs_log_info(I_STATE) << " declaring source " << source
                                  << " as inactive (mutual exclusion)";
            set_inactive(source);
        }
        // A node of another view whose verdict names an earlier view of this node is
        // not excluded in return: that verdict was made on a join this node sent before
        // its last installation, and stays until that node installs a view.  Two nodes
        // that met that way excluded each other in turn after every view they formed
        // alone, each one round behind the other, and never merged.  Not refreshed,
        // such a node is still dropped by the install timer if it never comes round.

    }

    // set_inactive above may have dropped the stored join: store this one anyway, it
    // is what the source said.
    inst.set_join_message(&jm);

    // Entries of other views are left out, because their sequence numbers mean nothing to this
    // view's input map.
    MessageNodeList same_view;
    for (const auto& e : jm.node_list()) {
        SelectNodesOp(same_view, current_view_.id(), true, true)(e);
    }

    if (source != my_uuid_ && jm.source_view_id() == current_view_.id()) {
        if (same_view.find(my_uuid_) == same_view.end()) {
            // Refused on receipt; kept as a guard.
            log_warn << self_string() << ": join from " << source
                     << " does not list this node, ignoring the rest";
            return;
        }
        (void)update_im_safe_seqs(same_view);
        // The members can agree only when their sequences end at the same number, so this node
        // fills its own up to the highest one received anywhere in the view. With last_sent_ at 5
        // and ranges that reach 6 and 8, complete_user(8) is called; with last_sent_ at 8 nothing
        // happens. The start value of -1 keeps an unused view from being filled.
        seqno_t max_hs = -1;
        for (const auto& e : same_view) {
            if (e.second.im_range().hs() > max_hs) max_hs = e.second.im_range().hs();
        }
        if (last_sent_ < max_hs) complete_user(max_hs);
    }

    request_missing();
    retrans_leaves(same_view);

    // These rules weigh what peers report, so this node's own join does not set them off. They run
    // before the node list is rebuilt below, which lets their verdicts go out with the next join.
    if (source != my_uuid_) {
        check_suspects(source, same_view);
        cross_check_inactives(source, same_view);
        check_unseen();
        check_nil_view_id();
    }
    asymmetry_elimination();

    // The own join is rebuilt whenever the state has moved away from it, even if nothing is sent,
    // because the agreement is judged on the stored join. It is missing after cleanup_joins, hence
    // the test for null.
    MessageNodeList nl;
    populate_node_list(&nl);
    const JoinMessage* own = NodeMap::value(self_i_).join_message();
    if (own == nullptr ||
        join_differs(*own, nl, input_map_->aru_seq(), input_map_->safe_seq())) {
        (void)create_join();
        // Once there is consensus no further join is needed. Without this condition two nodes
        // could keep answering each other's joins.
        if (!consensus_.is_consensus() && !join_rate_limit()) send_join(false);
    }

    // Asked again because the join created above may have completed the agreement. Both conditions
    // are needed: send_install treats a call without them as fatal.
    if (consensus_.is_consensus() && is_representative(my_uuid_)) send_install(EVS_CALLER);
}

// ---- rules that declare nodes inactive --------------------------------------------------

void Proto::check_suspects(const UUID&, const MessageNodeList& nl)
{
    // Suspicion by one node may be due to a single bad link, so a suspect is declared inactive
    // only when a majority of the current view reports it. The list is the caller's own copy,
    // which set_inactive cannot disturb while it is walked.
    for (const auto& e : nl) {
        if (!e.second.suspected() || e.first == my_uuid_) continue;
        size_t cnt = 0;
        // Votes come from the stored joins of current members, this node's included; the suspect's
        // own join does not count.
        for (const auto& k : known_) {
            const JoinMessage* jm = k.second.join_message();
            if (jm == nullptr || jm->source() == e.first ||
                !current_view_.is_member(jm->source())) {
                continue;
            }
            auto const i = jm->node_list().find(e.first);
            if (i != jm->node_list().end() && i->second.suspected()) ++cnt;
        }
        auto const ni = known_.find(e.first);
        if (ni == known_.end()) continue;
        // The majority is strict and counts the suspect in the view size: 3 votes are needed in a
        // view of 4 or 5. In a view of 2 a single vote at most can be cast, so this rule does not
        // fire there and the timeouts decide.
        if (NodeMap::value(ni).operational() && cnt > current_view_.members().size() / 2) {
            evs_log_info(I_STATE) << " declaring suspected " << e.first << " as inactive";
            set_inactive(e.first);
        }
    }
}

void Proto::cross_check_inactives(const UUID&, const MessageNodeList& nl)
{
    // A peer's verdict that a node is down is adopted when this node already suspects that node.
    // The report alone is not enough.
    for (const auto& e : nl) {
        if (e.second.operational() || e.first == my_uuid_) continue;
        auto const ni = known_.find(e.first);
        if (ni != known_.end() && NodeMap::value(ni).suspected()) set_inactive(e.first);
    }
}

void Proto::check_unseen()
{
    // The nodes are collected first and set inactive after the loops, as set_inactive can drop
    // stored joins that the loops are reading.
    std::vector<UUID> to_inactivate;
    for (const auto& e : known_) {
        const UUID& uuid(e.first);
        const Node& node(e.second);
        // Candidates are nodes of other views that are known and counted as operational but have
        // sent no join here, so this node has only the word of others for them.
        if (uuid == my_uuid_ || current_view_.is_member(uuid) || node.join_message() != nullptr ||
            !node.operational()) {
            continue;
        }
        evs_log_debug(D_STATE) << "checking operational unseen " << uuid;
        size_t cnt = 0, inact_cnt = 0;
        for (const auto& e2 : known_) {
            if (e2.first == my_uuid_) continue;
            const JoinMessage* jm2 = e2.second.join_message();
            if (jm2 == nullptr) continue;
            for (const auto& mn : jm2->node_list()) {
                auto const ki = known_.find(mn.first);
                // Hearsay entries are not taken in (handle_join).
                if (ki == known_.end() && mn.second.view_id() == nil_view_id()) continue;
                // The rule needs the full picture, so it gives up when a join names a node from
                // which a join is still due. The candidate itself has none, so one join that lists
                // it as operational is enough to end the check. Candidates collected earlier in
                // the loop are then left alone too.
                if (ki == known_.end() ||
                    (mn.second.operational() && NodeMap::value(ki).join_message() == nullptr)) {
                    evs_log_debug(D_STATE) << "all joins not locally present for " << e2.first
                                           << " join message node list";
                    return;
                }
            }
            auto const mi = jm2->node_list().find(uuid);
            if (mi != jm2->node_list().end()) {
                evs_log_debug(D_STATE) << "found " << uuid << " from " << e2.first
                                       << " join message: " << mi->second.view_id() << " "
                                       << mi->second.operational();
                // An entry under the nil view shows that the reporter knows no more than this node
                // does, so it counts neither for nor against.
                if (mi->second.view_id() != nil_view_id()) {
                    ++cnt;
                    if (!mi->second.operational()) ++inact_cnt;
                }
            }
        }
        // Without the test for cnt > 0, a node that nobody mentions would pass as 0 == 0 and be
        // declared inactive. If two joins list it under a view and both as not operational, the
        // counts are 2 and 2 and it is dropped.
        if (cnt > 0 && cnt == inact_cnt) {
            evs_log_info(I_STATE) << "unseen node marked inactive by others (cnt=" << cnt
                                  << ", inact_cnt=" << inact_cnt << ")";
            to_inactivate.push_back(uuid);
        }
    }
    for (const UUID& u : to_inactivate) set_inactive(u);
}

void Proto::check_nil_view_id()
{
    // A node list holds one entry per node, so a count equal to the number of joins means that
    // each stored join agrees. With three joins, three such entries make the node inactive and two
    // do not.
    size_t join_counts = 0;
    std::map<UUID, size_t> nil_counts;
    for (const auto& e : known_) {
        const JoinMessage* jm = e.second.join_message();
        if (jm == nullptr) continue;
        ++join_counts;
        for (const auto& mn : jm->node_list()) {
            if (mn.second.view_id() == nil_view_id() && mn.second.suspected()) {
                ++nil_counts[mn.first];
            }
        }
    }
    // The counts are complete before the first call of set_inactive, so joins dropped by it do not
    // change the result for the nodes that follow.
    for (const auto& c : nil_counts) {
        if (c.second != join_counts || c.first == my_uuid_) continue;
        auto const ni = known_.find(c.first);
        if (ni == known_.end() || !NodeMap::value(ni).operational()) continue;
        log_info << "node " << c.first << " marked with nil view id and suspected in all present"
                 << " join messages, declaring inactive";
        set_inactive(c.first);
    }
}

void Proto::asymmetry_elimination()
{
    // The timers are keyed by expiry time, so the install timer has to be looked for by its value.
    auto ti = timers_.begin();
    for (; ti != timers_.end(); ++ti) {
        if (ti->second == T_INSTALL) break;
    }
    if (ti == timers_.end()) {
        log_warn << "install timer not set in asymmetry_elimination()";
        return;
    }
    Date const now(Date::monotonic());
    // The rule waits for the ordinary exchange of joins to settle matters first. With an install
    // timeout of 15 s and a suspect timeout of 5 s it returns while more than 10 s are left on the
    // timer.
    if (ti->first - now > install_timeout_ - suspect_timeout_) return;

    // Taken for the log at the end only; it has no part in the decision.
    std::vector<bool> before;
    for (const auto& e : known_) before.push_back(e.second.operational());

    // Only joins from operational nodes that also count this node as operational have a say. A
    // node that has excluded this one would otherwise bring its view of the others into a group it
    // does not belong to.
    std::vector<const JoinMessage*> kept;
    std::vector<UUID>               no_join;
    for (const auto& e : known_) {
        const JoinMessage* jm = e.second.join_message();
        if (jm != nullptr) {
            auto const si = jm->node_list().find(my_uuid_);
            if (e.second.operational() && si != jm->node_list().end() &&
                si->second.operational()) {
                kept.push_back(jm);
            }
        } else if (e.second.operational() && e.first != my_uuid_) {
            evs_log_info(I_STATE) << "marking operational node " << e.first << " without "
                                  << "join message inactive in asymmetry elimination";
            no_join.push_back(e.first);
        }
    }
    // One kept join that lists a node as not operational is enough here, unlike the majority in
    // check_suspects. If A lists C as down and B lists it as up, C is dropped, so that the
    // remaining nodes can come to the same list instead of disagreeing until the install timer
    // expires.
    std::set<UUID> nonoper;
    for (const JoinMessage* jm : kept) {
        for (const auto& mn : jm->node_list()) {
            if (!mn.second.operational()) nonoper.insert(mn.first);
        }
    }
    // Copies taken above stay valid: set_inactive drops stored joins, so act after.
    for (const UUID& u : no_join) set_inactive(u);
    for (const UUID& u : nonoper) {
        if (u == my_uuid_) continue;
        auto const ni = known_.find(u);
        if (ni == known_.end()) {
            log_warn << "node " << u << " not found from known list in ae";
        } else if (NodeMap::value(ni).operational()) {
            evs_log_info(I_STATE) << "setting " << u << " inactive in asymmetry elimination";
            set_inactive(u);
        }
    }

    std::vector<bool> after;
    for (const auto& e : known_) after.push_back(e.second.operational());
    if (before != after && (info_mask_ & I_STATE)) {
        log_info << "before asym elimination";
        for (bool b : before) std::cerr << b << " ";
        std::cerr << "\n";
        log_info << "after asym elimination";
        for (bool b : after) std::cerr << b << " ";
        std::cerr << "\n";
    }
}

bool Proto::is_representative(const UUID& uuid) const
{
    // The representative is the first eligible node in UUID order, so nodes that agree on who is
    // operational pick the same one without a vote. With A down and B and C up, the answer is true
    // for B alone. If no node is eligible it is false for everyone.
    for (const auto& e : known_) {
        const Node& n(e.second);
        if (!n.operational() || n.is_inactive()) continue;
        if (n.leave_message() != nullptr) {
            log_warn << "operational node " << e.first << " with leave message: " << n;
            continue;
        }
        return e.first == uuid;
    }
    return false;
}

bool Proto::is_inactive(const UUID& uuid) const
{
    return !NodeMap::value(known_.find_checked(uuid)).operational();
}

size_t Proto::n_operational() const
{
    // This node is counted as well, so a result of 1 means that it is alone; check_inactive relies
    // on that when it closes.
    size_t n = 0;
    for (const auto& e : known_) {
        if (e.second.operational()) ++n;
    }
    return n;
}

// ---- foreign sources -----------------------------------------------------------------------

void Proto::handle_foreign(const Message& msg)
{
    // A leave from a node that was not known has no membership to end here.
    if (msg.type() == Message::EVS_T_LEAVE) return;
    // The pending install has fixed who is in the next view, and a newcomer would break the
    // agreement behind it. The newcomer can be taken in when one of its messages arrives after the
    // install is settled.
    if (install_message_) {
        evs_log_debug(D_FOREIGN_MSGS) << " dropping foreign message from " << msg.source()
                                      << " in install state";
        return;
    }
    if (is_msg_from_previous_view(msg)) return;
    if (msg.source() == UUID::nil()) {
        log_warn << "Received message with nil source UUDI, dropping";
        return;
    }
    evs_log_info(I_STATE) << " detected new message source " << msg.source();
    // The record must exist before the join is stored and before this node's own join is built
    // below, since both work from known_.
    known_.insert_unique(std::make_pair(msg.source(), Node(*this)));
    if (state_ == S_JOINING || state_ == S_GATHER || state_ == S_OPERATIONAL) {
        evs_log_info(I_STATE) << " shift to GATHER due to foreign message from "
                              << msg.source();
        shift_to(S_GATHER, false);
        // The newcomer's join still has to be exchanged with the others, so the gathering gets its
        // full time again.
        reset_timer(T_INSTALL);
    }
    // Stored before send_join, so that the join going out already describes the newcomer from its
    // own message and not as a node under no view.
    if (msg.type() == Message::EVS_T_JOIN) {
        set_join(dynamic_cast<const JoinMessage&>(msg), msg.source());
    }
    send_join(true);
}

// ---- install -------------------------------------------------------------------------------

void Proto::send_install(const Caller& caller)
{
    if (!(consensus_.is_consensus() && is_representative(my_uuid_))) {
        ov_throw_fatal << "consensus_.is_consensus() == true && is_representative(uuid()) == "
                          "true: "
                       << *this;
    }
    // The new view must be numbered above the views that its members come from. With joins from
    // views 3 and 7 and max_view_id_seq_ at 5, the maximum becomes 7, and with attempt_seq_ at 1
    // the proposal is view 8.
    uint32_t max_seq = 0;
    int      max_version = 0;
    for (const auto& e : known_) {
        if (!e.second.operational()) continue;
        const JoinMessage* jm = e.second.join_message();
        if (jm == nullptr) {
            ov_throw_fatal << "NodeMap::value(a).join_message() != 0 && "
                              "NodeMap::value(b).join_message() != 0: ";
        }
        max_seq     = std::max(max_seq, jm->source_view_id().seq());
        max_version = std::max(max_version, static_cast<int>(jm->version()));
    }
    max_view_id_seq_ = std::max(max_view_id_seq_, max_seq);

    MessageNodeList nl;
    populate_node_list(&nl);
    ++fifo_seq_;
    InstallMessage const imsg(static_cast<uint8_t>(max_version), my_uuid_, current_view_.id(),
                              ViewId(V_REG, my_uuid_, max_view_id_seq_ + attempt_seq_),
                              input_map_->safe_seq(), input_map_->aru_seq(), fifo_seq_, nl);
    // Raised after each proposal, so a repeated one gets a higher number: 8 is followed by 9.
    // handle_install depends on this to tell a regenerated install from a duplicate.
    ++attempt_seq_;
    evs_log_debug(D_INSTALL_MSGS) << "send_install" << " called from " << caller.file_ << ": "
                                  << caller.line_ << ": " << imsg;
    evs_log_info(I_STATE) << "sending install message" << imsg;
    // The proposal is built from the same state that the agreement was found on, so a mismatch is
    // a broken invariant, and it is caught before anything is sent.
    if (!consensus_.is_consistent(imsg)) ov_throw_fatal << "consensus_.is_consistent(imsg): ";

    ov::Buffer buf;
    (void)serialize(imsg, buf);
    Datagram dg(buf);
    int const err = send_down(dg, ProtoDownMeta(0xff, O_SAFE, UUID::nil()));
    if (err != 0) log_debug << "send failed: " << ::strerror(err);
    sent_msgs_[Message::EVS_T_INSTALL]++;
    // The representative takes the same path as its peers and commits to its own proposal there. A
    // failed send does not prevent this.
    handle_install(imsg, self_i_);
}

void Proto::handle_install(const InstallMessage& im, NodeMap::iterator ii)
{
    evs_log_debug(D_INSTALL_MSGS) << "install msg " << im;
    Node& inst(NodeMap::value(ii));

    // While leaving, an install is of interest only as an answer to the leave: if it lists this
    // node as not operational or with a leave number, the others have moved on and the node can
    // close. An install that leaves the node out altogether has no effect.
    if (state_ == S_LEAVING) {
        auto const self = im.node_list().find(my_uuid_);
        if (self != im.node_list().end() &&
            (!self->second.operational() || self->second.leave_seq() != -1)) {
            shift_to(S_CLOSED, true);
        }
        return;
    }
    if (state_ == S_OPERATIONAL) {
        evs_log_debug(D_INSTALL_MSGS) << "dropping install message in already installed view";
        return;
    }
    // Checked before the source's content is used, so a node that has been declared inactive
    // cannot impose a view.
    if (!inst.operational()) {
        evs_log_debug(D_INSTALL_MSGS) << "install message source " << im.source()
                                      << " is not operational, discarding message";
        return;
    }
    if (is_msg_from_previous_view(im)) {
        evs_log_debug(D_FOREIGN_MSGS) << " dropping install message from previous view";
        return;
    }
    if (install_message_) {
        // A higher view number from the same source replaces the pending proposal. With view 8
        // pending, view 9 is taken up, while 8 again or a late 7 ends in the last branch as a
        // duplicate.
        if (im.source() == install_message_->source() &&
            im.install_view_id().seq() > install_message_->install_view_id().seq()) {
            evs_log_debug(D_INSTALL_MSGS) << "regenerated install message";
            // The marks acknowledge the old proposal. If they were kept, the new one would seem to
            // be committed by nodes that have not seen it.
            setall_committed(false);
            setall_installed(false);
            install_message_.reset();
        } else if (im.source() != install_message_->source()) {
            // Two representatives propose at once. If the second one counts this node in, neither
            // can be trusted to complete and the gathering starts over; if not, the pending
            // install stands.
            auto const self = im.node_list().find(my_uuid_);
            if (self != im.node_list().end() && self->second.operational()) {
                log_warn << self_string() << " shift to GATHER due to conflicting install "
                         << "messages";
                shift_to(S_GATHER, true);
            } else {
                evs_log_debug(D_INSTALL_MSGS) << "dropping install message, processing node "
                                                 "not in new view";
            }
            return;
        } else {
            evs_log_debug(D_INSTALL_MSGS) << "duplicate or delayed install message";
            return;
        }
    } else if (inst.installed()) {
        // The source is marked as having installed although no install is pending here, so the two
        // nodes are at different steps, and a new gathering brings them together again.
        log_warn << self_string() << " shift to GATHER due to inconsistent state";
        shift_to(S_GATHER, true);
        return;
    }

    // An install carries all that a join does, so it is first handled as a join of its sender,
    // whose join may have been lost. The source's view comes from its own entry in the list, which
    // the receipt check guarantees. An own install needs none of this.
    if (im.source() != my_uuid_) {
        const MessageNode& sn(MessageNodeList::value(im.node_list().find_checked(im.source())));
        JoinMessage const jm(im.version(), im.source(), sn.view_id(), im.seq(), im.aru_seq(),
                             im.fifo_seq(), im.node_list());
        handle_join(jm, ii);
        // The join may have installed, left or restarted the gathering.
        if (state_ != S_GATHER && state_ != S_INSTALL) return;
        // handle_join can find the agreement complete and have this node send an install of its
        // own. That proposal is then pending and must not be overwritten.
        if (install_message_) return;
    }

    // Looked at after the join was handled, so the sender's news is used even when its proposal
    // leaves this node out. No new gathering is forced in that case.
    auto const self = im.node_list().find(my_uuid_);
    if (self == im.node_list().end() || !self->second.operational()) {
        evs_log_debug(D_INSTALL_MSGS) << "dropping install message, processing node not in "
                                         "new view";
        return;
    }

    // Nodes unknown to the proposer would make the comparison fail for a reason that does not
    // concern the new view, so they are set aside. Members of the current view stay, since how
    // they leave it has to be agreed upon. The records are copied whole, because they may have to
    // go back.
    std::vector<std::pair<UUID, Node>> discarded;
    for (auto i = known_.begin(); i != known_.end();) {
        if (im.node_list().find(i->first) == im.node_list().end() &&
            !current_view_.is_member(i->first)) {
            log_info << self_string() << " temporarily discarding known " << i->first
                     << " due to received install message";
            discarded.emplace_back(i->first, i->second);
            // The iterator is advanced before the erase, which invalidates only the element
            // removed.
            known_.erase(i++);
        } else {
            ++i;
        }
    }
    // The stored own join still lists the nodes just removed, and the check below would compare
    // against it.
    if (!discarded.empty()) (void)create_join();

    if (!consensus_.is_consistent(im)) {
        evs_log_debug(D_INSTALL_MSGS) << "install message " << im << " not consistent with state "
                                      << *this;
        // The nodes discarded for the check are still gathering with this node: put
        // their records back.  Dropped, each came back as a new source with its next
        // message, which restarted the install timer; an install its representative
        // kept resending (once a second, until its own install timer ran out) kept
        // this node from ever reaching its install timeout.
        for (const auto& d : discarded) known_.insert_unique(d);
        shift_to(S_GATHER, true);
        return;
    }

    // A representative of another view does not know how this view ends: its list
    // names this view's partitioned members under no view.  The members of this view
    // that move on with this node deliver those members' remaining messages as far as
    // each holds them without a hole, which is the same for all of them only once they
    // agree on this view; until their joins say so, the install is not committed (the
    // representative sends it again).
    if (im.source_view_id() != current_view_.id()) {
        // For example, this node and B come from view 5 and the install comes from C in another
        // view. Until a join of B from view 5 is stored and found consistent, the function returns
        // without keeping the install, so no commit goes out.
        for (const auto& e : im.node_list()) {
            const MessageNode& mn(e.second);
            if (e.first == my_uuid_ || !mn.operational() || mn.view_id() != current_view_.id()) {
                continue;
            }
            auto const ri = known_.find(e.first);
            const JoinMessage* jm =
                ri == known_.end() ? nullptr : NodeMap::value(ri).join_message();
            if (jm == nullptr || jm->source_view_id() != current_view_.id() ||
                !consensus_.is_consistent(*jm)) {
                evs_log_debug(D_INSTALL_MSGS)
                    << "install message from another view before " << e.first
                    << " agrees on this view, not committing yet";
                return;
            }
        }
    }

    // A valid proposal counts as a sign of life from its representative.
    NodeMap::value(known_.find_checked(im.source())).set_tstamp(Date::monotonic());
    install_message_.reset(new InstallMessage(im));
    // This gap acknowledges the proposal: it names the view to be installed and carries the commit
    // flag. The install is stored first, so that this node is in the committed position before its
    // answer leaves.
    send_gap(EVS_CALLER, UUID::nil(), install_message_->install_view_id(), Range(-1, -1), true);
}

// ---- leave ---------------------------------------------------------------------------------

void Proto::send_leave(bool handle)
{
    if (state_ != S_LEAVING) ov_throw_fatal << "state() == S_LEAVING: ";
    // In a node list a leave number of -1 means that the node is not leaving. A node that has sent
    // nothing would announce just that, so it sends one empty message, marked O_DROP, to get a
    // real last number.
    if (last_sent_ == -1 && output_.empty()) {
        Datagram empty;
        (void)send_user(empty, 0xff, O_DROP, -1, -1, 1);
    }
    // Queued messages belong to the view being left and must go out before the leave, which names
    // the last of them. An entry is removed only after it was sent; a failure is fatal because the
    // leave would then promise the wrong end.
    while (!output_.empty()) {
        std::pair<Datagram, ProtoDownMeta> entry(output_.front());
        if (send_user(entry.first, entry.second.user_type(), entry.second.order(), -1, -1, 1) !=
            0) {
            ov_throw_fatal << "send_user() failed";
        }
        output_.pop_front();
    }
    ++fifo_seq_;
    // Built after the queue is empty, when last_sent_ has its final value for this view.
    LeaveMessage const lm(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(),
                          last_sent_, input_map_->aru_seq(), fifo_seq_);
    evs_log_debug(D_LEAVE_MSGS) << "sending leave msg " << lm;
    ov::Buffer buf;
    (void)serialize(lm, buf);
    Datagram dg(buf);
    int const err = send_down(dg, ProtoDownMeta(0xff, O_SAFE, UUID::nil()));
    if (err != 0) log_debug << "send failed " << ::strerror(err);
    sent_msgs_[Message::EVS_T_LEAVE]++;
    if (handle) handle_leave(lm, self_i_);
}

void Proto::set_leave(const LeaveMessage& lm, const UUID& source)
{
    Node& node(NodeMap::value(known_.find_checked(source)));
    // The first leave stays, and a later one is only logged.
    if (node.leave_message() == nullptr) {
        node.set_leave_message(&lm);
    } else {
        evs_log_debug(D_LEAVE_MSGS) << "Duplicate leave:\told: " << *node.leave_message()
                                    << "\tnew: " << lm;
    }
}

void Proto::handle_leave(const LeaveMessage& lm, NodeMap::iterator ii)
{
    evs_log_debug(D_LEAVE_MSGS) << "leave message " << lm;
    Node& node(NodeMap::value(ii));
    // This node's own leave is stored and then waits for the others to answer with an install. In
    // a view of one there is nobody to wait for, so it closes at once.
    if (lm.source() == my_uuid_) {
        node.set_leave_message(&lm);
        if (current_view_.members().size() == 1) shift_to(S_CLOSED, true);
        return;
    }
    // Done before the view is looked at, since a leave from any view means that the sender is
    // gone.
    node.set_operational(false);
    // A leave names the sender's last message of the view it was sent in.  Kept for
    // another view, its number would be taken for one of this view (the node list, the
    // reachable safe number), and a member that left from a later view would never
    // match its own range here: this node could not agree even with itself.  So only
    // a leave of this view is kept; one of another view tells only that the sender is
    // gone, and it counts as partitioned here.
    if (lm.source_view_id() != current_view_.id()) return;
    node.set_leave_message(&lm);
    if (node.index() == Node::invalid_index) return;
    // The call returns the safe number held before the update, so comparing it with the present
    // one shows whether the leave brought news. A repeated leave does not, and so it neither
    // refreshes the sender's time stamp nor causes another join below.
    seqno_t const prev = update_im_safe_seq(node.index(), lm.aru_seq());
    bool const raised = prev != input_map_->safe_seq(node.index());
    if (raised) node.set_tstamp(Date::monotonic());
    // The first leave in a settled view starts a gathering. During a gathering a join is sent only
    // if a safe number rose, because the peers then need the new number to agree.
    if (state_ == S_OPERATIONAL) {
        evs_log_info(I_STATE) << " shift to GATHER when handling leave from " << lm.source() << " "
                              << lm.source_view_id();
        shift_to(S_GATHER, true);
    } else if (state_ == S_GATHER && raised) {
        send_join(true);
    }
}

// ---- user messages of the view being installed --------------------------------------------

void Proto::handle_user_from_different_view(NodeMap::iterator ii, const UserMessage& msg)
{
    if (state_ == S_LEAVING) return;
    if (is_msg_from_previous_view(msg)) {
        evs_log_debug(D_FOREIGN_MSGS) << "user message " << msg << " from previous view";
        return;
    }
    // An inactive sender is ignored even if its message names the awaited view, as it has no part
    // in this node's agreement.
    const Node& node(NodeMap::value(ii));
    if (!node.operational()) {
        evs_log_debug(D_STATE) << "dropping message from unoperational source " << msg.source();
        return;
    }
    // A message of the view being installed completes the installation here whether or
    // not the sender's install gap has arrived: the sender operates in that view, which
    // it entered only once every member had committed and sent its install gap.  Left
    // unhandled, this node waited for the install gaps still missing (one dropped while
    // it gathered, one lost), and its install timer ended an installation that was over
    // elsewhere before the next retransmission round sent them again.
    if (!install_message_ || msg.source_view_id() != install_message_->install_view_id()) {
        if (node.installed()) log_debug << self_string() << " unhandled user message " << msg;
        return;
    }
    install_seen_in_use(msg);
}

void Proto::install_seen_in_use(const Message& msg)
{
    evs_log_debug(D_STATE) << " recovery message " << msg;
    // The install gaps that have not arrived are made up for by setting the marks they would have
    // set, on the operational nodes of the proposal only.
    auto mark = [this](bool commit) {
        for (const auto& e : install_message_->node_list()) {
            if (!e.second.operational()) continue;
            Node& n(NodeMap::value(known_.find_checked(e.first)));
            if (commit) {
                n.set_committed(true);
            } else {
                n.set_installed(true);
            }
        }
    };
    if (state_ == S_GATHER) {
        // handle_install keeps no proposal in which this node is not operational, so this guards
        // an invariant and not a case to be expected.
        auto const self = install_message_->node_list().find(my_uuid_);
        if (!(self != install_message_->node_list().end() && self->second.operational())) {
            ov_throw_fatal << "self != install_message_->node_list().end() && "
                              "MessageNodeList::value(self).operational() == true: ";
        }
        // The states are passed through in order: committed marks and S_INSTALL, then installed
        // marks and S_OPERATIONAL. A node already in S_INSTALL has its commits and takes only the
        // second half.
        mark(true);
        shift_to(S_INSTALL, true);
    }
    mark(false);
    shift_to(S_OPERATIONAL, true);
    // A close that was put off during the change is carried out now that the view is entered.
    if (pending_leave_) close(false);
}

// ---- view delivery ---------------------------------------------------------------------------

void Proto::deliver_trans_view(const InstallMessage& im, const View& curr_view)
{
    // The transitional view covers the members of the old view that move on together. It is
    // compared against the old view's id, so nodes that merge in from elsewhere do not appear in
    // it.
    View view(curr_view.version(), ViewId(V_TRANS, curr_view.id()), false);
    for (const auto& e : im.node_list()) {
        if (e.second.view_id() != curr_view.id() || !curr_view.is_member(e.first)) continue;
        if (e.second.operational()) {
            view.add_member(e.first, e.second.segment());
        } else if (e.second.leave_seq() != -1) {
            view.add_left(e.first, e.second.segment());
        }
    }
    // Old members that are neither moving on nor leaving are partitioned, whether the install
    // lists them as down or not at all. From a view of A, B, C and D with A operational, B with
    // leave number 12, C down without one and D missing, A is a member, B has left, and C and D
    // are partitioned.
    for (const auto& m : curr_view.members()) {
        if (!view.is_member(m.first) && view.left().find(m.first) == view.left().end()) {
            view.add_partitioned(m.first, m.second.segment());
        }
    }
    if (!view.is_member(my_uuid_)) ov_throw_fatal << "view.is_member(uuid()) == true: ";
    if (info_mask_ & I_VIEWS) log_info << self_string() << ": " << " delivering view " << view;
    // The meta points to the local view, so it is valid only for the duration of send_up.
    ProtoUpMeta const up(UUID::nil(), ViewId(), &view);
    send_up(Datagram(), up);
}

void Proto::deliver_reg_view(const InstallMessage& im, const View& prev_view)
{
    View view(im.version(), im.install_view_id(), false);
    // Here operational nodes of whatever origin become members, and those not in the previous view
    // are joined as well. From a previous view of A and B and an install with A and C operational,
    // A and C are members, C has joined and B is partitioned.
    for (const auto& e : im.node_list()) {
        if (e.second.operational()) {
            view.add_member(e.first, e.second.segment());
            if (!prev_view.is_member(e.first)) view.add_joined(e.first, e.second.segment());
        } else if (e.second.leave_seq() != -1) {
            view.add_left(e.first, e.second.segment());
        }
    }
    for (const auto& m : prev_view.members()) {
        if (!view.is_member(m.first) && view.left().find(m.first) == view.left().end()) {
            view.add_partitioned(m.first, m.second.segment());
        }
    }
    if (info_mask_ & I_VIEWS) log_info << self_string() << ": " << "delivering view " << view;
    if (!view.is_member(my_uuid_)) ov_throw_fatal << "view.is_member(uuid()) == true: ";
    if (!view.is_member(view.id().uuid())) {
        std::ostringstream os;
        for (const auto& m : view.members()) {
            os << "\t" << m.first << "," << static_cast<int>(m.second.segment()) << "\n";
        }
        ov_throw_fatal << "view.is_member(view.id().uuid()) == true: " << "view id UUID "
                       << view.id().uuid() << " not found from reg view members " << os.str()
                       << " must abort to avoid possibility of two groups "
                       << "with the same view id";
    }
    // The layers below learn of the view before it is delivered upward, so it is in place there by
    // the time the upper layer reacts to it.
    for (Protolay* p : down_context()) p->handle_stable_view(view);
    ProtoUpMeta const up(UUID::nil(), ViewId(), &view);
    send_up(Datagram(), up);
}

void Proto::deliver_empty_view()
{
    // This view has the nil id and no members: it tells the upper layer that the node belongs to
    // no group.
    View const view(0, ViewId(V_REG, UUID::nil(), 0), false);
    if (info_mask_ & I_VIEWS) log_info << self_string() << ": " << "delivering view " << view;
    ProtoUpMeta const up(UUID::nil(), ViewId(), &view);
    send_up(Datagram(), up);
}

void Proto::cleanup_foreign(const InstallMessage& im)
{
    // After an installation known_ holds the operational members of the new view and nobody else.
    // This node is one of them, so self_i_ stays valid; erasing other map elements does not affect
    // it.
    for (auto i = known_.begin(); i != known_.end();) {
        auto const mi = im.node_list().find(i->first);
        if (mi != im.node_list().end() && mi->second.operational()) {
            ++i;
        } else {
            known_.erase(i++);
        }
    }
}

void Proto::cleanup_views()
{
    Date const now(Date::monotonic());
    // While a view is remembered, handle_join can recognise a verdict made under it as out of
    // date. The timeout limits how long that protection lasts and how far the list grows.
    for (auto i = previous_views_.begin(); i != previous_views_.end();) {
        if (i->second + view_forget_timeout_ <= now) {
            evs_log_debug(D_STATE) << " erasing view: " << i->first;
            i = previous_views_.erase(i);
        } else {
            ++i;
        }
    }
}

void Proto::cleanup_joins()
{
    // This node's own join is cleared as well. populate_node_list then falls back on leaves and
    // membership until new joins come in.
    for (auto& e : known_) e.second.set_join_message(nullptr);
}

// ---- failure detection -----------------------------------------------------------------------

void Proto::handle_inactivity_timer()
{
    check_inactive();
    cleanup_views();
    cleanup_evicted();
}

void Proto::check_inactive()
{
    Date const now(Date::monotonic());
    // A check that comes this late means the process itself was held up, and the time stamps of
    // live peers are then as old as those of dead ones. With a period of 0.5 s, a gap of more than
    // 1.5 s skips the round. The time is still recorded, so the next round is judged afresh.
    if (last_inactive_check_ + inactive_check_period_ * 3 < now) {
        log_warn << "last inactive check more than " << inactive_check_period_ * 3
                 << " (3*evs.inactive_check_period) ago (" << (now - last_inactive_check_)
                 << "), skipping check";
        last_inactive_check_ = now;
        return;
    }
    // This node is refreshed before the inspection, so it cannot come out as suspected by its own
    // clock.
    NodeMap::value(self_i_).set_tstamp(now);
    for (auto& e : known_) InspectNode()(e);

    bool   has_inactive = false;
    size_t n_suspected  = 0;
    bool   send_list    = false;
    // The loop works from copied ids and looks each one up again, so it does not hang on iterators
    // while set_inactive runs.
    std::vector<UUID> uuids;
    for (const auto& e : known_) {
        if (e.first != my_uuid_) uuids.push_back(e.first);
    }
    for (const UUID& uuid : uuids) {
        auto const ni = known_.find(uuid);
        if (ni == known_.end()) continue;
        Node& node(NodeMap::value(ni));
        if (node.is_inactive() || node.is_suspected()) {
            if (node.operational() && node.is_inactive()) {
                log_info << self_string() << " detected inactive node: " << uuid;
            } else if (node.is_suspected() && !node.is_inactive()) {
                log_info << self_string() << " suspecting node: " << uuid;
            }
            if (node.is_inactive()) set_inactive(uuid);
            // The node is counted before it is perhaps set inactive below, because the test for
            // all peers being under suspicion needs the full number. Without a join from it there
            // is nothing an agreement could use, so it is not given more time.
            if (node.is_suspected() && node.operational()) {
                ++n_suspected;
                if (node.join_message() == nullptr) {
                    log_info << self_string()
                             << " suspected node without join message, declaring inactive";
                    set_inactive(uuid);
                }
            }
            // Suspicion alone is enough to start a gathering. The joins then carry it to the
            // others, who decide by majority.
            has_inactive = true;
        }

        auto const di = delayed_list_.find(uuid);
        // A peer is delayed once nothing was seen from it for the retransmission period plus the
        // margin. Last seen at 10 s, with 1 s for each, it is delayed from 12 s on. With
        // auto_evict_ at 0 no peer is, and entries left in the list go back to S_OK.
        if (auto_evict_ != 0 &&
            !(now < node.seen_tstamp() + retrans_period_ + delay_margin_)) {
            if (node.index() != Node::invalid_index) {
                seqno_t const lu = input_map_->range(node.index()).lu();
                log_info << "delayed node: " << uuid << ", requesting range " << "[" << lu
                         << "," << last_sent_ << "]";
                // The range runs from the first message missing from that peer to this node's own
                // last number, and the request goes to the peer itself. When nothing is missing up
                // to there, no request is made.
                if (last_sent_ >= lu) request_retrans(uuid, uuid, Range(lu, last_sent_));
            }
            if (di == delayed_list_.end()) {
                delayed_list_.insert(std::make_pair(uuid, DelayedEntry(get_address(uuid))));
            } else {
                di->second.set_state(DelayedEntry::S_DELAYED, delayed_keep_period_, now);
                evs_log_debug(D_STATE) << "set '" << uuid
                                       << "' delayed state to S_DELAYED , cnt = "
                                       << di->second.state_change_cnt_;
                // An entry just created is not reported yet; it takes recorded state changes to
                // make a peer worth sending.
                if (di->second.state_change_cnt_ > 0) send_list = true;
            }
        } else if (di != delayed_list_.end()) {
            size_t const prev = di->second.state_change_cnt_;
            di->second.set_state(DelayedEntry::S_OK, delayed_keep_period_, now);
            evs_log_debug(D_STATE) << "set '" << uuid << "' delayed state to S_OK. prev_cnt = "
                                   << prev << ", cur_cnt = " << di->second.state_change_cnt_;
            if (di->second.state_change_cnt_ > 0) send_list = true;
        }
    }

    for (auto i = delayed_list_.begin(); i != delayed_list_.end();) {
        // An entry stays while it is delayed or its count has not come down to 0, so a peer that
        // keeps coming and going is remembered between its good spells. An evicted peer is kept
        // only as long as it is still in the view.
        if ((i->second.state_ == DelayedEntry::S_OK && i->second.state_change_cnt_ == 0) ||
            (is_evicted(i->first) && !current_view_.is_member(i->first))) {
            evs_log_debug(D_STATE) << "remove '" << i->first << "' from delayed_list";
            i = delayed_list_.erase(i);
        } else {
            ++i;
        }
    }

    // Old reports are removed so that past trouble does not go on counting as votes in
    // handle_delayed_list.
    for (auto& e : known_) {
        const DelayedListMessage* dl = e.second.delayed_list_message();
        if (dl != nullptr && dl->tstamp() + delayed_keep_period_ < now) {
            evs_log_debug(D_STATE) << "discarding expired elm from " << dl->source()
                                   << " (evs.delayed_keep_period)";
            e.second.set_delayed_list_message(nullptr);
        }
    }

    if (current_view_.version() > 0 && send_list && auto_evict_ != 0) send_delayed_list();

    // known_ includes this node, so with 4 known nodes and 3 suspected the sums match. When every
    // peer falls silent at once, they are all given up together. With two known nodes the lone
    // peer is left to the usual timeouts.
    if (known_.size() > 2 && n_suspected + 1 == known_.size()) {
        for (const UUID& uuid : uuids) {
            auto const ni = known_.find(uuid);
            if (ni == known_.end()) continue;
            evs_log_info(I_STATE) << " setting source " << uuid
                                  << " inactive (other nodes under suspicion)";
            set_inactive(uuid);
        }
    }

    if (has_inactive) {
        if (state_ == S_OPERATIONAL) {
            shift_to(S_GATHER, true);
        } else if (state_ == S_LEAVING && n_operational() == 1) {
            shift_to(S_CLOSED, true);
        }
    }

    last_inactive_check_ = now;
    // Isolation is ended by this check and so may last up to one period longer than asked. Date(0)
    // means that the node is not isolated.
    if (isolation_end_ != Date(0) && !(now < isolation_end_)) {
        log_info << "ending isolation";
        isolation_end_ = Date(0);
    }
}

void Proto::send_delayed_list()
{
    ++fifo_seq_;
    DelayedListMessage elm(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(),
                           fifo_seq_);
    // The count on the wire is one byte: with more entries than fit, the most often
    // delayed peers are the ones worth reporting.
    std::vector<std::pair<size_t, UUID>> order;
    for (const auto& e : delayed_list_) order.push_back(std::make_pair(e.second.state_change_cnt_, e.first));
    // The sort is stable, so peers with equal counts keep their order in the list, and which of
    // them are cut off does not vary from run to run.
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<size_t, UUID>& a, const std::pair<size_t, UUID>& b) {
                         return a.first > b.first;
                     });
    if (order.size() > DelayedListMessage::max_entries) {
        order.resize(DelayedListMessage::max_entries);
    }
    for (const auto& o : order) {
        // A count that does not fit in one byte is capped: 300 is sent as 255, where a plain
        // conversion would give 44 and make the worst peer look harmless.
        elm.add(o.second, static_cast<uint8_t>(std::min<size_t>(o.first, 255)));
    }
    ov::Buffer buf;
    (void)serialize(elm, buf);
    Datagram dg(buf);
    (void)send_down(dg, ProtoDownMeta());
    // This node's own report is stored and counted like those of its peers.
    handle_delayed_list(elm, self_i_);
}

void Proto::handle_delayed_list(const DelayedListMessage& msg, NodeMap::iterator ii)
{
    if (auto_evict_ == 0) return;
    // The latest report of each node is kept with its record, and the tally below is computed anew
    // from all of them whenever one arrives.
    NodeMap::value(ii).set_delayed_list_message(&msg);
    Date const now(Date::monotonic());

    std::map<UUID, std::pair<size_t, size_t>> tally; // uuid -> (strong, votes)
    bool strong_raised = false;
    for (const auto& e : known_) {
        const DelayedListMessage* dl = e.second.delayed_list_message();
        if (dl == nullptr) continue;
        // A reporter that complains about this node too gets no vote in this node's tally.
        if (dl->delayed_list().find(my_uuid_) != dl->delayed_list().end()) {
            evs_log_debug(D_STATE) << "found self " << my_uuid_ << " from evict list from "
                                   << e.first << " at " << get_address(e.first);
            continue;
        }
        // Checked here as well, because check_inactive removes expired reports only when its timer
        // runs.
        if (dl->tstamp() + delayed_keep_period_ < now) {
            evs_log_debug(D_STATE) << "ignoring expired evict message (evs.delayed_keep_period)";
            continue;
        }
        for (const auto& d : dl->delayed_list()) {
            // A count of 0 or 1 is ordinary jitter and is no vote. With auto_evict_ at 5, reports
            // of 6, 2 and 1 about a peer give one strong report and two votes.
            if (d.second <= 1) continue;
            auto& t(tally[d.first]);
            evs_log_debug(D_STATE) << "eir " << d.first << " " << t.first << " " << t.second;
            ++t.second;
            if (d.second >= auto_evict_) {
                ++t.first;
                strong_raised = true;
            }
        }
    }
    // Votes without a strong report do not evict anyone, however many there are.
    if (!strong_raised) return;
    for (const auto& t : tally) {
        const UUID& u(t.first);
        if (is_evicted(u)) continue;
        evs_log_info(I_STATE) << "evict candidate " << u << " " << t.second.first << " "
                              << t.second.second << " (evs.auto_evict)";
        if (t.second.first == 0) continue;
        // Besides one strong report, more than half of the view or of the known nodes must have
        // voted. In a view of 5 that takes 3 votes. The second test also covers candidates that
        // are not in the view.
        if ((current_view_.is_member(u) &&
             t.second.second > current_view_.members().size() / 2) ||
            t.second.second > known_.size() / 2) {
            log_warn << "evicting member " << u << " at " << get_address(u)
                     << " permanently from group";
            evict(u);
            // The new gathering takes the evicted node out of the view and spreads the eviction
            // through the joins. The state is tested each time, so several evictions in one pass
            // start it once.
            if (state_ == S_OPERATIONAL) shift_to(S_GATHER, true);
        }
    }
}

void Proto::cleanup_evicted()
{
    Date const now(Date::monotonic());
    // The expired ids are collected first because unevict changes the list being walked.
    std::vector<UUID> expired;
    for (const auto& e : evict_list()) {
        if (e.second + view_forget_timeout_ <= now) expired.push_back(e.first);
    }
    for (const UUID& u : expired) {
        log_info << "unevicting " << u;
        unevict(u);
    }
}

// ---- install timer -------------------------------------------------------------------------

void Proto::handle_install_timer()
{
    if (!(state_ == S_GATHER || state_ == S_INSTALL)) {
        ov_throw_fatal << "state() == S_GATHER || state() == S_INSTALL: ";
    }
    log_warn << self_string() << " install timer expired";
    bool c = consensus_.is_consensus();
    bool r = is_representative(my_uuid_);
    evs_log_info(I_STATE) << "before inspection:";
    evs_log_info(I_STATE) << "consensus: " << c;
    evs_log_info(I_STATE) << "repr     : " << r;
    evs_log_info(I_STATE) << "state dump for diagnosis:";
    std::cerr << *this << std::endl;

    std::vector<UUID> others;
    for (const auto& e : known_) {
        if (e.first != my_uuid_) others.push_back(e.first);
    }
    // Repeated expiries are answered more harshly each time. With a limit of 3, the counts 0, 1
    // and 2 drop only the nodes that have no join or disagree, 3 drops every peer and isolates
    // this node so that it can form a view alone, and a count beyond that is fatal.
    if (install_timeout_count_ < max_install_timeouts_) {
        for (const UUID& u : others) {
            const Node& n(NodeMap::value(known_.find_checked(u)));
            if (n.join_message() == nullptr || !consensus_.is_consistent(*n.join_message())) {
                evs_log_info(I_STATE) << " setting source " << u
                                      << " as inactive due to expired install timer";
                set_inactive(u);
            }
        }
    } else if (install_timeout_count_ == max_install_timeouts_) {
        for (const UUID& u : others) {
            evs_log_info(I_STATE) << " setting source " << u
                                  << " as inactive due to expired install timer";
            set_inactive(u);
        }
        log_info << "max install timeouts reached (evs.max_install_timeouts), will isolate node "
                 << "for " << (suspect_timeout_ + inactive_timeout_)
                 << " (evs.suspect_timeout + evs.inactive_timeout)";
        isolate(suspect_timeout_ + inactive_timeout_);
    } else {
        log_info << "going to give up, state dump for diagnosis:";
        std::cerr << *this << std::endl;
        ov_throw_fatal << self_string() << " failed to form singleton view after exceeding "
                       << "max_install_timeouts " << max_install_timeouts_
                       << " (evs.max_install_timeouts), giving up";
    }

    // With a proposal pending, agreeing is not enough: a node whose join is consistent but which
    // has not committed is what holds the installation up, so it goes too.
    if (install_message_) {
        for (const UUID& u : others) {
            const Node& n(NodeMap::value(known_.find_checked(u)));
            if (!n.committed()) {
                log_info << self_string() << " node " << u
                         << " failed to commit for install message, " << "declaring inactive";
                set_inactive(u);
            }
        }
    } else {
        log_info << "no install message received";
    }

    shift_to(S_GATHER, true);

    // While an install message was pending this node did not fill its own sequence up
    // to the highest number it had received (that message fixed where its messages
    // end).  With the install dropped and every other node inactive, no member's join
    // comes to prompt the fill, and a node left alone could never agree with itself:
    // fill it here.
    if (state_ == S_GATHER && !install_message_ && last_sent_ < input_map_->max_hs()) {
        complete_user(input_map_->max_hs());
    }

    // The removals may have completed the agreement, and a node left alone gets no join from
    // outside to notice it, so the install is sent from here.
    c = consensus_.is_consensus();
    r = is_representative(my_uuid_);
    evs_log_info(I_STATE) << "after inspection:";
    evs_log_info(I_STATE) << "consensus: " << c;
    evs_log_info(I_STATE) << "repr     : " << r;
    if (c && r) send_install(EVS_CALLER);
    // A view installed just now started the count again: this expiry belongs to the
    // membership change that ended.
    if (state_ != S_OPERATIONAL) install_timeout_count_ += 1;
}

} // namespace evs
} // namespace tessel

// EVS consensus checks.
#include "evs_consensus.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

#include "evs_proto.hpp"
#include "ov_logger.hpp"

namespace tessel {
namespace evs {

namespace {

// Judges whether a join or install message agrees with this node's own state, and whether the
// operational nodes have all sent joins that agree. is_consensus() tests the own join first, then
// each operational node's join through is_consistent(). A message from the current view must match
// the local safe numbers, input map, partitioned nodes and leavers, and also equal the own join;
// one from another view is only compared with the own join. The checks change no state. Lists are
// compared by position, so both sides must be gathered in the same node order.
typedef std::vector<std::pair<UUID, Range>> RangeList;

std::ostream& operator<<(std::ostream& os, const RangeList& l)
{
    for (const auto& e : l) os << "\t" << e.first << "," << e.second << "\n";
    return os;
}

bool is_join_or_install(const Message& m)
{
    return m.type() == Message::EVS_T_JOIN || m.type() == Message::EVS_T_INSTALL;
}

// sel writes the entries it accepts into ret while it is applied, so ret must be declared first
// and outlive it.
MessageNodeList select(const MessageNodeList& from, const ViewId& vid, bool op, bool lv)
{
    MessageNodeList ret;
    SelectNodesOp const sel(ret, vid, op, lv);
    for (const auto& e : from) sel(e);
    return ret;
}

} // namespace

// The empty branch followed by else makes each use one statement: an else written after it cannot
// attach to this if, and the streamed arguments are evaluated only when D_CONSENSUS is set.
#define consensus_debug                                                                  \
    if (!(proto_.debug_mask() & Proto::D_CONSENSUS)) {                                   \
    } else                                                                               \
        log_debug << proto_.uuid() << " "

// This node must be listed in known_. The result is null until it has a join message, and callers
// have to test for that.
const JoinMessage* Consensus::own_join() const
{
    return NodeMap::value(known_.find_checked(proto_.uuid())).join_message();
}

void Consensus::check_same_view(const Message& msg) const
{
    // The same-view checks compare sequence numbers with input_map_, which only makes sense within
    // one view, so a wrong type or view is a caller's error and fatal.
    if (!is_join_or_install(msg)) {
        ov_throw_fatal << "msg.type() == Message::EVS_T_JOIN || msg.type() == Message::EVS_T_INSTALL";
    }
    if (!(msg.source_view_id() == current_view_.id())) {
        ov_throw_fatal << "msg.source_view_id() == current_view_.id(): " << msg.source_view_id()
                       << " " << current_view_.id();
    }
}

bool Consensus::equal(const Message& m1, const Message& m2) const
{
    if (!is_join_or_install(m1)) {
        ov_throw_fatal << "m1.type() == Message::EVS_T_JOIN || m1.type() == Message::EVS_T_INSTALL";
    }
    if (!is_join_or_install(m2)) {
        ov_throw_fatal << "m2.type() == Message::EVS_T_JOIN || m2.type() == Message::EVS_T_INSTALL";
    }
    // Sequence numbers of different views cannot be compared, so with different source views the
    // node lists alone decide.
    if (m1.source_view_id() == m2.source_view_id()) {
        if (m1.seq() != m2.seq()) {
            consensus_debug << "seq not equal " << m1.seq() << " " << m2.seq();
            return false;
        }
        if (m1.aru_seq() != m2.aru_seq()) {
            consensus_debug << "aruseq not equal " << m1.aru_seq() << " " << m2.aru_seq();
            return false;
        }
    }
    MessageNodeList nl1, nl2;
    // Two messages of one sender are filtered by their own source views with both flags set. For
    // different senders only nodes that are operational and not leaving are compared.
    if (m1.source() == m2.source()) {
        nl1 = select(m1.node_list(), m1.source_view_id(), true, true);
        nl2 = select(m2.node_list(), m2.source_view_id(), true, true);
    } else {
        nl1 = select(m1.node_list(), ViewId(), true, false);
        nl2 = select(m2.node_list(), ViewId(), true, false);
    }
    consensus_debug << "nl1: " << nl1 << " nl2: " << nl2;
    // Equal sizes let the loop advance j along with i without an end test of its own.
    if (nl1.size() != nl2.size()) return false;
    for (auto i = nl1.begin(), j = nl2.begin(); i != nl1.end(); ++i, ++j) {
        if (i->first != j->first || i->second != j->second) return false;
    }
    return true;
}

bool Consensus::is_consistent_input_map(const Message& msg) const
{
    check_same_view(msg);
    // Both nodes must have the same all-received number, otherwise one of them still lacks
    // messages the other has.
    if (msg.aru_seq() != input_map_.aru_seq()) {
        consensus_debug << "message aru seq " << msg.aru_seq()
                        << " not consistent with input map aru seq " << input_map_.aru_seq();
        return false;
    }
    // In these messages seq() carries the sender's safe number, hence the comparison with
    // safe_seq() and not with a highest sent number.
    if (msg.seq() != input_map_.safe_seq()) {
        consensus_debug << "message safe seq " << msg.seq()
                        << " not consistent with input map safe seq " << input_map_.safe_seq();
        return false;
    }
    RangeList local, remote;
    for (const auto& e : known_) {
        // Known nodes that are not members of the current view have no counterpart in the
        // message's same-view entries, so counting them would make the lists differ.
        if (current_view_.is_member(e.first)) {
            local.emplace_back(e.first, input_map_.range(e.second.index()));
        }
    }
    for (const auto& e : msg.node_list()) {
        // A message can also list nodes that come from other views; their ranges do not refer to
        // this input map.
        if (e.second.view_id() == current_view_.id()) {
            remote.emplace_back(e.first, e.second.im_range());
        }
    }
    consensus_debug << " msg_insts " << remote << " local_insts " << local;
    // A node missing on one side or a single differing range fails the check, so both must have
    // received the same from each member.
    return local == remote;
}

bool Consensus::is_consistent_partitioning(const Message& msg) const
{
    check_same_view(msg);
    RangeList local, remote;
    for (const auto& e : known_) {
        const Node& n(e.second);
        // A node counts as partitioned when it is not operational and no leave message from it is
        // held; with one it belongs to is_consistent_leaving() instead.
        if (!n.operational() && n.leave_message() == nullptr &&
            current_view_.is_member(e.first)) {
            local.emplace_back(e.first, input_map_.range(n.index()));
        }
    }
    for (const auto& e : msg.node_list()) {
        const MessageNode& mn(e.second);
        // Mirrors the local test with the sender's flags, so a node that one side sees as leaving
        // and the other as partitioned makes the lists differ.
        if (!mn.operational() && !mn.leaving() && mn.view_id() == current_view_.id()) {
            remote.emplace_back(e.first, mn.im_range());
        }
    }
    consensus_debug << " msg insts:\n" << remote << " local insts:\n" << local;
    return local == remote;
}

bool Consensus::is_consistent_leaving(const Message& msg) const
{
    check_same_view(msg);
    RangeList local, remote;
    for (const auto& e : known_) {
        const Node& n(e.second);
        const LeaveMessage* lm(n.leave_message());
        // A leave message from an earlier view says nothing about this one, so its sender is not
        // counted as a leaver here.
        if (lm != nullptr && lm->source_view_id() == current_view_.id() && !n.operational()) {
            local.emplace_back(e.first, input_map_.range(n.index()));
        }
    }
    for (const auto& e : msg.node_list()) {
        const MessageNode& mn(e.second);
        if (!mn.operational() && mn.leaving() && mn.view_id() == current_view_.id()) {
            remote.emplace_back(e.first, mn.im_range());
        }
    }
    consensus_debug << " msg insts " << remote << " local insts " << local;
    return local == remote;
}

// Computes from local state the highest number that can still become safe in the current view:
// each participant contributes a bound and the lowest wins.
// is_consistent_highest_reachable_safe_seq() derives the same number from a message.
seqno_t Consensus::highest_reachable_safe_seq() const
{
    std::vector<seqno_t> seqs;
    for (const auto& e : known_) {
        const Node& n(e.second);
        const JoinMessage*  jm(n.join_message());
        const LeaveMessage* lm(n.leave_message());
        // A member without a join still counts, as does a node whose join or leave belongs to the
        // current view. A node whose join came from another view is left out unless its leave is
        // from this one.
        bool const takes_part = (jm == nullptr && current_view_.is_member(e.first)) ||
                                (jm != nullptr && jm->source_view_id() == current_view_.id()) ||
                                (lm != nullptr && lm->source_view_id() == current_view_.id());
        if (!takes_part) continue;
        // A leaver that somebody still hears bounds the result by the number in its leave message.
        // Once everybody suspects it, the last branch applies.
        if (lm != nullptr && !proto_.is_all_suspected(e.first)) {
            seqs.push_back(lm->seq());
        } else if (lm == nullptr && n.operational()) {
            seqs.push_back(input_map_.range(n.index()).hs());
        } else {
            // Partitioned, or a leaver everybody suspects: what it sent beyond what
            // is held here and known safe cannot be waited for any more.
            seqs.push_back(std::min(input_map_.range(n.index()).lu() - 1,
                                    input_map_.safe_seq(n.index())));
        }
    }
    // Nobody takes part only outside the states that ask; nothing is reachable then.
    if (seqs.empty()) return -1;
    // With bounds 9 and 7 from operational nodes and 8 from a leaver, the result is 7.
    return *std::min_element(seqs.begin(), seqs.end());
}

seqno_t Consensus::safe_seq_wo_all_susupected_leaving_nodes() const
{
    // -2 means no node has been counted yet, and is returned if none has a valid index. It differs
    // from the -1 that highest_reachable_safe_seq() returns when nobody takes part.
    seqno_t ret = -2;
    for (const auto& e : known_) {
        const Node& n(e.second);
        // A leaver everybody suspects counts as partitioned here as well (see
        // highest_reachable_safe_seq): its safe number bounds both sides alike.
        if (n.index() == Node::invalid_index) continue;
        seqno_t const ss = input_map_.safe_seq(n.index());
        // Safe numbers 5, 3 and 4 give 3; suspected leavers are counted too, whatever the method's
        // name suggests.
        ret = (ret == -2) ? ss : std::min(ret, ss);
    }
    return ret;
}

bool Consensus::is_consistent_highest_reachable_safe_seq(const Message& msg) const
{
    check_same_view(msg);
    // The message's operational nodes of this view that are not leaving. Their highest hs() is the
    // starting value that leavers and partitioned nodes can only lower.
    MessageNodeList const same_view = select(msg.node_list(), current_view_.id(), true, false);
    auto max_hs_i = same_view.end();
    for (auto i = same_view.begin(); i != same_view.end(); ++i) {
        // end() stands for nothing found yet, so the first entry is taken without a comparison.
        if (max_hs_i == same_view.end() ||
            i->second.im_range().hs() > max_hs_i->second.im_range().hs()) {
            max_hs_i = i;
        }
    }
    // An empty selection leaves no starting value, so a message must list at least one such node;
    // anything else is fatal.
    if (!(max_hs_i != same_view.end())) {
        ov_throw_fatal << "max_hs_i != same_view.end(): " << msg;
    }
    seqno_t const max_hs = max_hs_i->second.im_range().hs();
    seqno_t max_reachable = max_hs;

    seqno_t min_leave = std::numeric_limits<seqno_t>::max();
    bool    any_leave = false;
    // Leavers that everybody suspects count as partitioned: their messages beyond the
    // first hole are not waited for.  Skipping them altogether would leave the
    // reachable number above a hole that no one can fill, which the safe numbers never
    // reach, and a node left alone with such a hole would never agree with itself.
    MessageNodeList part = select(msg.node_list(), current_view_.id(), false, false);
    for (const auto& e : select(msg.node_list(), current_view_.id(), false, true)) {
        if (proto_.is_all_suspected(e.first)) {
            // The two selections differ in the leaving flag, so no node can be in part twice.
            part.insert_unique(e);
            continue;
        }
        any_leave = true;
        min_leave = std::min(min_leave, e.second.leave_seq());
    }
    // A max_hs of 9 and a leaver with leave number 8 give 8.
    if (any_leave) max_reachable = std::min(max_hs, min_leave);

    if (!part.empty()) {
        seqno_t min_safe = std::numeric_limits<seqno_t>::max();
        seqno_t min_lu   = std::numeric_limits<seqno_t>::max();
        for (const auto& e : part) {
            min_safe = std::min(min_safe, e.second.safe_seq());
            min_lu   = std::min(min_lu, e.second.im_range().lu());
        }
        // The two minimums may come from different nodes. With 8 so far, min_safe 6 and min_lu 6,
        // the result is min(8, min(6, 5)) = 5. This matches the last branch of
        // highest_reachable_safe_seq().
        max_reachable = std::min(max_reachable, std::min(min_safe, min_lu - 1));
    }

    seqno_t const hrss = highest_reachable_safe_seq();
    seqno_t const wo   = safe_seq_wo_all_susupected_leaving_nodes();
    consensus_debug << " max reachable safe seq " << max_reachable
                    << " highest reachable safe seq " << hrss << " max_hs " << max_hs
                    << " input map max hs " << input_map_.max_hs() << " input map safe_seq "
                    << input_map_.safe_seq() << " safe seq wo suspected leaving nodes " << wo;
    // Three things must hold: both sides know the same highest number, both derive the same
    // reachable number, and the safe numbers have caught up with it. With hrss 7 and wo 5 the
    // answer stays false until the lowest safe number reaches 7.
    return input_map_.max_hs() == max_hs && hrss == max_reachable && hrss == wo;
}

bool Consensus::is_consistent_same_view(const Message& msg) const
{
    check_same_view(msg);
    // The checks are independent reads, and the first that fails names the reason in the debug
    // log.
    if (!is_consistent_highest_reachable_safe_seq(msg)) {
        consensus_debug << "highest reachable safe seq not consistent";
        return false;
    }
    if (!is_consistent_input_map(msg)) {
        consensus_debug << "input map not consistent with " << msg;
        return false;
    }
    if (!is_consistent_partitioning(msg)) {
        consensus_debug << "partitioning not consistent with " << msg;
        return false;
    }
    if (!is_consistent_leaving(msg)) {
        consensus_debug << "leaving not consistent with " << msg;
        return false;
    }
    return true;
}

bool Consensus::is_consistent(const Message& msg) const
{
    if (!is_join_or_install(msg)) {
        ov_throw_fatal << "msg.type() == Message::EVS_T_JOIN || msg.type() == Message::EVS_T_INSTALL";
    }
    const JoinMessage* my_jm = own_join();
    // Without an own join there is nothing to compare with, so no message counts as consistent
    // yet.
    if (my_jm == nullptr) return false;
    if (msg.source_view_id() == current_view_.id()) {
        return is_consistent_same_view(msg) && equal(msg, *my_jm);
    }
    // A message from another view must not reach the same-view checks, because check_same_view()
    // would raise a fatal error.
    return equal(msg, *my_jm);
}

bool Consensus::is_consensus() const
{
    const JoinMessage* my_jm = own_join();
    if (my_jm == nullptr) {
        consensus_debug << "no own join message";
        return false;
    }
    // An own join that no longer matches the local state is outdated, and agreement of others with
    // it would prove nothing. The join must be from the current view, otherwise this call is
    // fatal.
    if (!is_consistent_same_view(*my_jm)) {
        consensus_debug << "own join message not consistent";
        return false;
    }
    for (const auto& e : known_) {
        const Node& n(e.second);
        // Nodes that are not operational are not waited for, or one lost node would block
        // consensus for good. They still count through the partitioning and leaving checks.
        if (!n.operational()) continue;
        // A missing join only means not yet: the caller gets false and can ask again once it has
        // arrived.
        if (n.join_message() == nullptr) {
            consensus_debug << "no join message for " << e.first;
            return false;
        }
        if (!is_consistent(*n.join_message())) {
            consensus_debug << "join message " << *n.join_message()
                            << " not consistent with my join " << *my_jm;
            return false;
        }
    }
    return true;
}

} // namespace evs
} // namespace tessel

// EVS protocol machine: receipt of user messages and gap messages of the current view,
// and delivery from the input map (regular, transitional and local-causal) to the layer
// above.
#include "evs_proto.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

using ov::datetime::Date;

namespace {

// Sets a flag for the lifetime of the guard, so that a throw from the layer above does
// not leave delivery marked as running.
class DeliveryGuard {
public:
    explicit DeliveryGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~DeliveryGuard() { flag_ = false; }
    DeliveryGuard(const DeliveryGuard&) = delete;
    DeliveryGuard& operator=(const DeliveryGuard&) = delete;

private:
    bool& flag_;
};

// Whether bytes [0, len) are a whole sequence of aggregate members: each sub-header
// fits, each member's length fits what is left, and the lengths end exactly at len.
bool aggregate_framing_ok(const PayloadView& buf)
{
    size_t offset = 0;
    while (offset < buf.size()) {
        if (buf.size() - offset < AggregateMessage::serial_size()) return false;
        AggregateMessage am;
        offset = am.unserialize(buf.data(), buf.size(), offset);
        if (am.len() > buf.size() - offset) return false;
        offset += am.len();
    }
    return true;
}

// Other members may run with a larger send window than this node: numbers this far past
// our aru are taken whatever our own window is.
seqno_t const window_floor = 65536;
// Numbers one message may claim, its own included.
seqno_t const message_numbers = 0x100;

double seconds_since(const Date& then)
{
    return static_cast<double>((Date::monotonic() - then).get_nsecs()) / 1.0e9;
}

} // namespace

// ---- receipt ------------------------------------------------------------------------------

void Proto::handle_user(const UserMessage& msg, NodeMap::iterator ii, const Datagram& rb)
{
    evs_log_debug(D_USER_MSGS) << "received " << msg;
    Node& inst(NodeMap::value(ii));

    if (msg.source_view_id() != current_view_.id()) {
        handle_user_from_different_view(ii, msg);
        if (msg.source_view_id() != current_view_.id()) return;
    }
    if (install_message_) return;
    if (inst.index() == Node::invalid_index) {
        log_warn << self_string() << ": user message from a node without an input map slot, "
                 << "dropping: " << msg;
        return;
    }
    // Numbers past the largest one cannot be claimed by anybody.
    if (msg.seq() > std::numeric_limits<seqno_t>::max() - msg.seq_range() - 1) {
        log_warn << self_string() << ": user message with out-of-range number, dropping: "
                 << msg;
        return;
    }

    // No member can number a message farther than its send window past the safe number
    // it knows, which is not past our aru, plus the message's own range; fillers go no
    // farther than what members have numbered.  Taken in, a farther number would raise
    // the view's highest number out of reach, and every member would answer each later
    // message with a filler for ever.  The sender broke the protocol: the message is
    // dropped as if lost (a true one comes again when asked for, once the aru is near).
    seqno_t const reach = std::max<seqno_t>(send_window_, window_floor) + message_numbers;
    if (msg.seq() + msg.seq_range() - input_map_->aru_seq() > reach) {
        log_warn << self_string() << ": user message numbered beyond what any member can have "
                 << "reached (aru " << input_map_->aru_seq() << "), dropping: " << msg;
        return;
    }

    seqno_t const prev_aru = input_map_->aru_seq();
    Range         range(input_map_->range(inst.index()));

    if (msg.seq() < range.lu()) {
        // Everything of the sender below lu is here: a copy of a message delivered or
        // waiting already.
        evs_log_debug(D_USER_MSGS) << "Not timestamping due to user msg: msg.seq: "
                                   << msg.seq() << " range.lu: " << range.lu();
    } else {
        // The user data alone, over the received buffer itself.
        const Datagram copy(rb.tail());
        if ((msg.flags() & Message::F_AGGREGATE) && !aggregate_framing_ok(copy.payload())) {
            log_warn << self_string() << ": aggregate with broken framing, dropping: " << msg;
            return;
        }
        Range const prev_range(range);
        range = input_map_->insert(inst.index(), msg, copy);
        if (range.lu() > prev_range.lu()) {
            inst.set_tstamp(Date::monotonic());
        } else {
            evs_log_debug(D_USER_MSGS) << "Not timestamping due to user msg: range.lu: "
                                       << range.lu() << " prev range.lu: " << prev_range.lu();
        }
    }

    (void)update_im_safe_seq(NodeMap::value(self_i_).index(), input_map_->aru_seq());
    seqno_t const prev_safe = update_im_safe_seq(inst.index(), msg.aru_seq());

    if (range.lu() < range.hs() && !(msg.flags() & Message::F_RETRANS)) {
        request_retrans(msg.source(), msg.source(), range);
    }

    seqno_t const max_hs = input_map_->max_hs();
    if (output_.empty()) {
        // With an install message accepted, this node's highest number is the one
        // agreed in it: filling beyond it would put messages past the agreed end of
        // the view, which the transitional delivery cannot place.
        if ((state_ == S_GATHER || state_ == S_OPERATIONAL) && !install_message_ &&
            !(msg.flags() & Message::F_MSG_MORE) && last_sent_ < max_hs) {
            complete_user(max_hs);
        } else if (input_map_->aru_seq() != prev_aru) {
            evs_log_debug(D_GAP_MSGS) << "sending empty gap";
            send_gap(EVS_CALLER, UUID::nil(), current_view_.id(), Range(-1, -1));
        }
        if (state_ == S_OPERATIONAL) {
            while (!output_.empty()) {
                if (send_user(send_window_) != 0) break;
            }
        }
    } else if (state_ == S_OPERATIONAL) {
        bool first = true;
        while (!output_.empty()) {
            int const err = send_user(send_window_);
            if (err == EAGAIN && first) {
                send_gap(EVS_CALLER, UUID::nil(), current_view_.id(), Range(-1, -1));
            }
            if (err != 0) break;
            first = false;
        }
    }

    deliver();
    deliver_local(false);

    if (state_ == S_GATHER && consensus_.highest_reachable_safe_seq() == input_map_->aru_seq() &&
        (prev_aru != input_map_->aru_seq() || prev_safe != input_map_->safe_seq()) &&
        !(msg.flags() & Message::F_RETRANS)) {
        if (!output_.empty()) ov_throw_fatal << "output_.empty() == true: ";
        if (!consensus_.is_consensus()) send_join(true);
    }
}

void Proto::handle_gap(const GapMessage& gm, NodeMap::iterator ii)
{
    evs_log_debug(D_GAP_MSGS) << "gap message " << gm;
    Node& inst(NodeMap::value(ii));

    if (gm.flags() & Message::F_COMMIT) {
        log_debug << self_string() << " commit gap from " << gm.source();
        // A resent commit gap skips the FIFO check, and with it the drop of messages
        // from members no longer operational here.
        if ((gm.flags() & Message::F_RETRANS) && !inst.operational()) {
            evs_log_debug(D_GAP_MSGS) << " commit gap from unoperational source " << gm;
            return;
        }
        if (state_ == S_GATHER && install_message_ &&
            gm.source_view_id() == install_message_->install_view_id()) {
            if (gm.seq() == install_message_->fifo_seq()) {
                inst.set_committed(true);
                inst.set_tstamp(Date::monotonic());
                if (is_all_committed()) {
                    shift_to(S_INSTALL, true);
                    send_gap(EVS_CALLER, UUID::nil(), install_message_->install_view_id(),
                             Range(-1, -1), false);
                }
                return;
            }
            if (gm.seq() > install_message_->fifo_seq()) {
                shift_to(S_GATHER, true);
                return;
            }
        }
        evs_log_debug(D_GAP_MSGS) << " unhandled commit gap " << gm;
        return;
    }
    // An install gap carries no numbers of the view it installs; a gap of that view that
    // does comes from a member operating in it, and ends the installation here as its
    // user messages do.  Its first gap there can overtake its first messages there on a
    // reordering link, and those are then dropped as out of order: taken as an install
    // gap, it left this node waiting for the others' missing install gaps until its
    // install timer ran out.  Handled below as a gap of the view now installed, it names
    // the sender's last message, which is asked for at once.
    if ((state_ == S_GATHER || state_ == S_INSTALL) && install_message_ &&
        gm.source_view_id() == install_message_->install_view_id() && inst.operational() &&
        (gm.seq() != -1 || gm.aru_seq() != -1)) {
        install_seen_in_use(gm);
    }
    if (state_ == S_INSTALL && install_message_ &&
        gm.source_view_id() == install_message_->install_view_id()) {
        evs_log_debug(D_STATE) << "install gap " << gm;
        inst.set_installed(true);
        inst.set_tstamp(Date::monotonic());
        if (is_all_installed()) {
            shift_to(S_OPERATIONAL, true);
            if (pending_leave_) close(false);
        }
        return;
    }
    if (gm.source_view_id() != current_view_.id()) {
        if (state_ == S_LEAVING) return;
        if (is_msg_from_previous_view(gm)) {
            evs_log_debug(D_FOREIGN_MSGS) << "gap message from previous view";
        } else if (!inst.operational()) {
            evs_log_debug(D_STATE) << "dropping message from unoperational source "
                                   << gm.source();
        } else if (inst.installed()) {
            log_debug << "unhandled gap message " << gm;
        } else {
            evs_log_debug(D_STATE) << "dropping message from uninstalled source "
                                   << gm.source();
        }
        return;
    }
    if (inst.index() == Node::invalid_index) {
        log_warn << self_string() << ": gap message from a node without an input map slot, "
                 << "dropping: " << gm;
        return;
    }

    seqno_t const prev = update_im_safe_seq(inst.index(), gm.aru_seq());
    if (prev != input_map_->safe_seq(inst.index())) inst.set_tstamp(Date::monotonic());

    // A gap names its sender's last message: messages of it lost at the tail are asked
    // for now, not only once a later message of it arrives.  Without this, after a
    // burst of loss every lost tail waits for the next keepalive, one retransmission
    // period each, and a backlog of sends drains at that pace.
    if (gm.source() != my_uuid_ && gm.seq() > input_map_->range(inst.index()).hs() &&
        (state_ == S_OPERATIONAL || state_ == S_GATHER) && !install_message_) {
        request_retrans(gm.source(), gm.source(),
                        Range(input_map_->range(inst.index()).lu(), gm.seq()));
    }

    const Range& range(gm.range());
    if (gm.range_uuid() == my_uuid_) {
        if (gm.source() != my_uuid_) {
            if (last_sent_ < range.hs() && (state_ == S_GATHER || state_ == S_OPERATIONAL) &&
                !install_message_) { // not past the end agreed in an accepted install
                complete_user(range.hs());
            }
            seqno_t const upper = std::min(last_sent_, range.hs());
            if (range.lu() <= upper) resend(gm.source(), Range(range.lu(), upper));
        }
    } else if ((gm.flags() & Message::F_RETRANS) && gm.source() != my_uuid_) {
        // A request to recover a third member's messages: checked here, since the
        // request is a peer's word only.
        NodeMap::const_iterator const oi = known_.find(gm.range_uuid());
        if (range.lu() > range.hs()) {
            log_warn << self_string() << ": recovery request with empty range " << range
                     << " from " << gm.source() << ", ignoring";
        } else if (oi == known_.end()) {
            log_warn << self_string() << ": recovery request for unknown origin "
                     << gm.range_uuid() << " from " << gm.source() << ", ignoring";
        } else if (NodeMap::value(oi).index() == Node::invalid_index) {
            log_warn << self_string() << ": recovery request for origin " << gm.range_uuid()
                     << " without an input map slot from " << gm.source() << ", ignoring";
        } else {
            recover(gm.source(), gm.range_uuid(), range);
        }
    }

    if (state_ == S_OPERATIONAL) {
        if (output_.empty()) {
            if (last_sent_ < input_map_->max_hs()) complete_user(input_map_->max_hs());
        } else {
            while (!output_.empty()) {
                if (send_user(send_window_) != 0) break;
            }
        }
    }

    deliver();
    deliver_local(false);

    if (state_ == S_GATHER && consensus_.highest_reachable_safe_seq() == input_map_->aru_seq() &&
        prev != input_map_->safe_seq()) {
        if (!output_.empty()) ov_throw_fatal << "output_.empty() == true: ";
        if (!consensus_.is_consensus()) send_join(true);
    }
}

// ---- watermarks ------------------------------------------------------------------------------

seqno_t Proto::update_im_safe_seq(size_t index, seqno_t seq)
{
    seqno_t const prev = input_map_->safe_seq(index);
    if (prev < seq) input_map_->set_safe_seq(index, seq);
    return prev;
}

bool Proto::update_im_safe_seqs(const MessageNodeList& node_list)
{
    bool updated = false;
    for (const auto& e : node_list) {
        const Node& node(NodeMap::value(known_.find_checked(e.first)));
        const MessageNode& mn(e.second);
        if (mn.view_id() != current_view_.id()) {
            ov_throw_fatal << "node.view_id() == current_view_.id(): ";
        }
        seqno_t const prev = update_im_safe_seq(node.index(), mn.safe_seq());
        if (prev != mn.safe_seq() && input_map_->safe_seq(node.index()) == mn.safe_seq()) {
            updated = true;
        }
    }
    return updated;
}

// ---- delivery ----------------------------------------------------------------------------------

void Proto::validate_reg_msg(const UserMessage& msg)
{
    if (msg.source_view_id() != current_view_.id()) {
        ov_throw_fatal << "reg validate: not current view";
    }
    if (msg.source() != my_uuid_) return;
    if (msg.order() == O_SAFE) {
        double const lat = seconds_since(msg.tstamp());
        safe_deliv_latency_.insert(lat);
        if (info_mask_ & I_STATISTICS) hs_safe_.insert(lat);
    } else if (msg.order() == O_AGREED && (info_mask_ & I_STATISTICS)) {
        hs_agreed_.insert(seconds_since(msg.tstamp()));
    }
}

void Proto::deliver_finish(const InputMapMsg& entry)
{
    const UserMessage& msg(entry.msg());
    const Datagram&    rb(entry.rb());
    if (msg.flags() & Message::F_AGGREGATE) {
        validate_reg_msg(msg);
        if (rb.len() == 0) return;
        const PayloadView buf(rb.payload());
        size_t offset = 0;
        while (offset < buf.size()) {
            delivered_msgs_[msg.order()]++;
            AggregateMessage am;
            offset = am.unserialize(buf.data(), buf.size(), offset);
            if (am.len() > buf.size() - offset) break;
            // Each member over its bytes in the aggregate's buffer, not a copy of them.
            Datagram const dg(rb.payload_window(offset, am.len()));
            ProtoUpMeta const um(msg.source(), msg.source_view_id(), nullptr, am.user_type(),
                                 msg.order(), msg.seq());
            offset += am.len();
            send_up(dg, um);
        }
        if (offset != buf.size()) ov_throw_fatal << "offset == msg.rb().len(): ";
        return;
    }
    delivered_msgs_[msg.order()]++;
    if (msg.order() == O_DROP) return;
    validate_reg_msg(msg);
    ProtoUpMeta const um(msg.source(), msg.source_view_id(), nullptr, msg.user_type(),
                         msg.order(), msg.seq());
    try {
        send_up(rb, um);
    } catch (...) {
        log_info << "exception caused by message: " << msg << " len " << rb.len();
        throw;
    }
}

void Proto::deliver()
{
    if (delivering_) ov_throw_fatal << "Recursive enter to delivery";
    DeliveryGuard const guard(delivering_);
    if (state_ != S_LEAVING && state_ != S_GATHER && state_ != S_INSTALL &&
        state_ != S_OPERATIONAL) {
        ov_throw_fatal << "invalid state: " << to_string(state_);
    }
    evs_log_debug(D_DELIVERY) << " aru_seq=" << input_map_->aru_seq()
                              << " safe_seq=" << input_map_->safe_seq();

    while (input_map_->begin() != input_map_->end()) {
        InputMap::iterator const i = input_map_->begin();
        const InputMapMsg& m(InputMapMsgIndex::value(i));
        Order const order = m.msg().order();
        if (order > O_SAFE) {
            ov_throw_fatal << "Message with order " << order
                           << " in input map, cannot continue safely";
        }
        bool const go = input_map_->is_safe(i) || (order < O_SAFE && input_map_->is_agreed(i)) ||
                        (order < O_AGREED && input_map_->is_fifo(i));
        if (!go) break;
        // Out of the index before it goes up: a throw from above cannot bring it back.
        InputMapMsg const entry(m);
        input_map_->erase(i);
        deliver_finish(entry);
    }
}

void Proto::deliver_trans()
{
    if (delivering_) ov_throw_fatal << "Recursive enter to delivery";
    DeliveryGuard const guard(delivering_);
    if (state_ != S_LEAVING && state_ != S_INSTALL) ov_throw_fatal << "invalid state";
    evs_log_debug(D_DELIVERY) << " aru_seq=" << input_map_->aru_seq()
                              << " safe_seq=" << input_map_->safe_seq();

    InputMap::iterator i = input_map_->begin();
    while (i != input_map_->end()) {
        const InputMapMsg& m(InputMapMsgIndex::value(i));
        const UserMessage& msg(m.msg());
        Order const order = msg.order();
        if (order != O_DROP && order != O_FIFO && order != O_AGREED && order != O_SAFE) {
            ov_throw_fatal;
        }
        if (!input_map_->is_fifo(i)) {
            ++i;
            continue;
        }
        bool deliver_it = true;
        if (install_message_) {
            // An entry of this view bounds what the new view's members all hold.  A
            // member the representative knew under no view of ours, or not at all, is
            // bounded by its lu alone: the members moving on together agreed on this
            // view's ranges before committing (see handle_install).
            auto const mn = install_message_->node_list().find(msg.source());
            if (mn != install_message_->node_list().end() &&
                MessageNodeList::value(mn).view_id() == current_view_.id() &&
                msg.seq() > MessageNodeList::value(mn).im_range().hs()) {
                const MessageNode& node(MessageNodeList::value(mn));
                if (node.operational()) ov_throw_fatal << "mn.operational() == false: ";
                log_info << "filtering out trans message higher than "
                         << "install message hs " << node.im_range().hs() << ": " << msg;
                deliver_it = false;
            }
        }
        InputMapMsg const entry(m);
        InputMap::iterator const next = std::next(i);
        input_map_->erase(i);
        i = next;
        if (deliver_it) deliver_finish(entry);
    }

    while (input_map_->begin() != input_map_->end()) {
        InputMap::iterator const j = input_map_->begin();
        const UserMessage& msg(InputMapMsgIndex::value(j).msg());
        const Node& node(NodeMap::value(known_.find_checked(msg.source())));
        if (node.installed()) {
            ov_throw_fatal << "Protocol error in transitional delivery "
                           << "(self delivery constraint)";
        }
        if (input_map_->is_fifo(j)) {
            ov_throw_fatal << "Protocol error in transitional delivery "
                           << "(fifo from partitioned component)";
        }
        input_map_->erase(j);
    }
}

void Proto::deliver_local(bool trans)
{
    seqno_t const limit = trans ? last_sent_ : input_map_->safe_seq();
    Date const    now(Date::monotonic());
    while (!causal_queue_.empty() && causal_queue_.front().seqno_ <= limit) {
        CausalMessage const cm(causal_queue_.front());
        causal_queue_.pop_front();
        hs_local_causal_.insert(static_cast<double>((now - cm.tstamp_).get_nsecs()) / 1.0e9);
        deliver_causal(cm.user_type_, cm.seqno_, cm.datagram_);
    }
}

void Proto::deliver_causal(uint8_t user_type, seqno_t seqno, const Datagram& dg)
{
    delivered_msgs_[O_LOCAL_CAUSAL]++;
    send_up(dg, ProtoUpMeta(my_uuid_, current_view_.id(), nullptr, user_type, O_LOCAL_CAUSAL,
                            seqno));
}

} // namespace evs
} // namespace tessel

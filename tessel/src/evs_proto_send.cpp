// EVS protocol machine: the downward path of user data (queueing, the send window,
// numbering, aggregation, fillers and local-causal keep-alives), delegate messages, gap
// messages, and retransmission and recovery of messages other members missed.
#include "evs_proto.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

using ov::datetime::Date;
using ov::datetime::Period;

namespace {

// Bytes sent with F_MSG_MORE after which a message asks for feedback.
const size_t feedback_threshold = 0x20000;
// Extra numbers one message may claim.
const seqno_t max_seq_range = 0xff;
// A second retransmission request to one member within this period is suppressed.
const long long request_rate_period_ns = 100000000LL;

// The target is nil here, whereas delegates and retransmission requests name the member they are
// meant for.
ProtoDownMeta broadcast_meta() { return ProtoDownMeta(0xff, O_SAFE, UUID::nil(), 0); }

} // namespace

// ---- sending user messages -----------------------------------------------------------------

int Proto::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    // A refusal with EAGAIN leaves no trace: nothing has been queued or numbered, so the caller
    // can offer the same message again once the view change is over. Any other non-operational
    // state gives ENOTCONN.
    if (state_ == S_GATHER || state_ == S_INSTALL) return EAGAIN;
    if (state_ != S_OPERATIONAL) {
        log_warn << "user message in state " << to_string(state_);
        return ENOTCONN;
    }

    // A local causal message never goes on the wire itself. It is either delivered at once or
    // parked in causal_queue_ with the sequence number it has to wait for.
    if (dm.order() == O_LOCAL_CAUSAL) {
        Date const now(Date::monotonic());
        // Immediate delivery needs an empty causal queue, so nothing is overtaken, all of this
        // node's numbers safe, and a keep-alive sent within the period. A period of zero rules
        // this path out, and each causal message then sends a filler of its own.
        if (causal_queue_.empty() && last_sent_ == input_map_->safe_seq() &&
            causal_keepalive_period_ > Period(0) &&
            now < last_causal_keepalive_ + causal_keepalive_period_) {
            // Messages numbered up to last_sent_ may still sit undelivered in the input map, and
            // the causal message must not come before them.
            if (input_map_->begin() != input_map_->end() &&
                InputMapMsgIndex::key(input_map_->begin()).seq() <= last_sent_) {
                // From inside a delivery the layer above waits for it to finish.
                if (!delivering_) deliver();
                // A safe message still at the front would be overtaken, so the caller is told to
                // try again.
                if (input_map_->begin() != input_map_->end() &&
                    InputMapMsgIndex::key(input_map_->begin()).seq() <= input_map_->safe_seq()) {
                    return EAGAIN;
                }
            }
            // Nothing was waited for, so the latency sample is zero.
            hs_local_causal_.insert(0.0);
            deliver_causal(dm.user_type(), last_sent_, dg);
            return 0;
        }
        seqno_t causal_seq;
        // An empty O_DROP message is sent without a window check, and the causal message waits for
        // its number. last_sent_ has to be read after the call, because the filler may claim
        // several numbers: with last_sent_ at 10 and max_hs() at 14 it takes 11 to 14, and
        // causal_seq becomes 14.
        if (causal_keepalive_period_ == Period(0) ||
            now >= last_causal_keepalive_ + causal_keepalive_period_) {
            Datagram empty;
            (void)send_user(empty, 0xff, O_DROP, -1, -1, 1);
            last_causal_keepalive_ = now;
            causal_seq             = last_sent_;
        } else {
            // The last keep-alive is recent enough, so no traffic is added and the message waits
            // for what has been received without holes so far.
            causal_seq = input_map_->aru_seq();
        }
        causal_queue_.push_back(CausalMessage(dm.user_type(), causal_seq, dg));
        return 0;
    }

    // The limit is tested before dg is added and without counting its length, so the message that
    // crosses it is still accepted and the next one is refused.
    if (output_.outbound_bytes() >= out_queue::max_outbound_bytes) return EAGAIN;
    // The sum of queue lengths and the number of samples together give the mean queue length seen
    // by arriving messages.
    send_queue_s_ += static_cast<int64_t>(output_.size());
    ++n_send_queue_s_;

    // Anything already queued must go first; sending directly from here would let the new message
    // overtake it.
    if (!output_.empty()) {
        output_.push_back(std::make_pair(dg, dm));
        return 0;
    }
    // EAGAIN means the window is full and no number was used, so the message can be queued
    // unchanged. A failed network send does not show up here, as send_user still returns 0 for it.
    if (send_user(dg, dm.user_type(), dm.order(), user_send_window_, -1, 1) == EAGAIN) {
        output_.push_back(std::make_pair(dg, dm));
    }
    return 0;
}

// Returns the packed size of the longest run at the queue's front that shares one order and fits
// in mtu_, or 0 if fewer than two messages qualify. With s for the sub-header size, mtu_ 1000 and
// messages of 300, 400 and 500 bytes, the size grows from 300 + s to 700 + 2s, the third does not
// fit, and 700 + 2s is returned. A first message larger than mtu_ also gives 0 and is then sent
// alone.
size_t Proto::aggregate_len() const
{
    auto const& q = output_.queue();
    if (q.empty()) return 0;
    Order const order = q.front().second.order();
    size_t      size  = q.front().first.len() + AggregateMessage::serial_size();
    bool        added = false;
    for (auto i = q.begin() + 1; i != q.end(); ++i) {
        if (i->second.order() != order) break;
        size_t const next = size + i->first.len() + AggregateMessage::serial_size();
        if (next > mtu_) break;
        size  = next;
        added = true;
    }
    return added ? size : 0;
}

// Sends the front of the output queue, packed or single, and removes it only when the inner
// send_user returns 0. On EAGAIN the queue is unchanged and an aggregate is built anew at the next
// attempt. The queue must not be empty and the state must be operational.
int Proto::send_user(seqno_t win)
{
    if (output_.empty()) ov_throw_fatal << "output_.empty() == false: ";
    if (state_ != S_OPERATIONAL) ov_throw_fatal << "state() == S_OPERATIONAL: ";
    if (win > send_window_) ov_throw_fatal << "win <= send_window_: ";

    size_t const alen = use_aggregate_ ? aggregate_len() : 0;
    if (alen > 0) {
        // Filled by appending: sizing it first would clear every byte only to overwrite it.
        send_buf_.clear();
        send_buf_.reserve(alen);
        size_t offset = 0;
        size_t k      = 0;
        Order const order = output_.front().second.order();
        // The walk must take the same messages that aggregate_len() counted: offset reaches alen
        // right after the last of them, which ends the loop, and k holds their number.
        for (auto i = output_.queue().begin(); i != output_.queue().end() && offset < alen; ++i) {
            const Datagram& dg = i->first;
            // The length of a packed message is stored in two bytes, so 65535 is the most it can
            // express.
            if (dg.len() > 0xffff) {
                ov_throw_error(ERANGE) << dg.len() << " is unrepresentable with "
                                       << "unsigned" << " " << 2 << " bytes.";
            }
            AggregateMessage const am(0, dg.len(), i->second.user_type());
            if (alen - offset < dg.len() + am.serial_size()) {
                ov_throw_fatal << "alen >= dg.len() + am.serial_size(): ";
            }
            byte_t sub[AggregateMessage::serial_size()];
            (void)am.serialize(sub, sizeof(sub), 0);
            send_buf_.insert(send_buf_.end(), sub, sub + sizeof(sub));
            // The used part of a datagram's header area lies at its end, from header_offset() up
            // to header_size(), and is copied ahead of the payload.
            send_buf_.insert(send_buf_.end(), dg.header() + dg.header_offset(),
                             dg.header() + Datagram::header_size());
            send_buf_.insert(send_buf_.end(), dg.payload().begin(), dg.payload().end());
            offset += am.serial_size() + dg.len();
            ++k;
        }
        // The packed bytes become the datagram's payload (the input map keeps it), so
        // the members are copied once; the next aggregate is built in a fresh buffer.
        Datagram dg(std::make_shared<ov::Buffer>(std::move(send_buf_)));
        // A moved-from vector has no guaranteed content, so it is replaced by a fresh one.
        // SIZE_MAX stands for an unlimited mtu_, and reserving that much would throw.
        send_buf_ = std::vector<uint8_t>();
        if (mtu_ != SIZE_MAX) send_buf_.reserve(mtu_);
        // The k messages are still in the queue during this call; passing k lets send_user tell
        // whether anything remains behind them. The user type is 0xff because each packed message
        // carries its own in its sub-header.
        int const ret = send_user(dg, 0xff, order, win, -1, k);
        if (ret == 0) {
            for (size_t n = 0; n < k; ++n) output_.pop_front();
        }
        return ret;
    }

    // A copy is sent, since send_user pushes headers onto the datagram it is given while the queue
    // must keep its entry until the send is accepted.
    Datagram dg(output_.front().first);
    uint8_t const user_type = output_.front().second.user_type();
    Order const   order     = output_.front().second.order();
    int const     ret       = send_user(dg, user_type, order, win, -1, 1);
    if (ret == 0) output_.pop_front();
    return ret;
}

// True if seq lies beyond the window counted from safe_seq. With safe_seq 100 and win 10, number
// 110 may go out and 111 must wait.
bool Proto::is_flow_control(seqno_t seq, seqno_t win) const
{
    // Callers use -1 for "no window", so they have to test for it before asking here.
    if (seq == -1 || win == -1) ov_throw_fatal << "seq != -1 && win != -1: ";
    return seq > input_map_->safe_seq() + win;
}

// Tells whether dg would bring the bytes sent since the last feedback request up to the threshold
// of 131072. After 130000 bytes, a message of 2000 gives true. The counter is only read here;
// send_user adds to it or resets it.
bool Proto::request_user_msg_feedback(const Datagram& dg) const
{
    if (bytes_since_request_user_msg_feedback_ + dg.len() >= feedback_threshold) {
        evs_log_debug(D_USER_MSGS) << "bytes since request user msg feedback: "
                                   << bytes_since_request_user_msg_feedback_
                                   << " dg len: " << dg.len();
        return true;
    }
    return false;
}

// Numbers a message, stores it in this node's own slot of the input map, sends it and delivers
// what has become deliverable. EAGAIN comes only from the window check, before any state has
// changed; from then on the result is 0 even if the network send fails, because the stored copy
// can be retransmitted. An up_to_seqno other than -1 makes the message a filler that claims
// numbers towards it, and then win must be -1.
int Proto::send_user(Datagram& dg, uint8_t user_type, Order order, seqno_t win,
                     seqno_t up_to_seqno, size_t n_aggregated)
{
    seqno_t const seq = last_sent_ + 1;
    seqno_t       seq_range;
    seqno_t       last_msg_seq;
    if (up_to_seqno == -1) {
        if (win != -1 && is_flow_control(seq, win)) return EAGAIN;
        seq_range    = 0;
        last_msg_seq = seq;
    } else {
        if (!(up_to_seqno >= last_sent_)) {
            ov_throw_fatal << "up_to_seqno == -1 || up_to_seqno >= last_sent_: " << up_to_seqno
                           << " " << last_sent_;
        }
        if (win != -1) ov_throw_fatal << "up_to_seqno == -1 || win == -1: ";
        // The message covers seq to seq + seq_range. With last_sent_ 20 and up_to_seqno 25, seq is
        // 21 and the range 4, covering 21 to 25. With up_to_seqno 400 the range is cut to 255, so
        // the message ends at 276 and the rest is left unclaimed.
        seq_range    = std::min(up_to_seqno - seq, max_seq_range);
        last_msg_seq = seq + seq_range;
    }

    uint8_t flags;
    // F_MSG_MORE announces that another message follows directly, so it is set only if the queue
    // holds more than is being sent now, the next number still fits the window and no feedback is
    // due. Setting it when the next message would be held back would promise something that does
    // not come.
    bool const more = up_to_seqno == -1 && output_.size() > n_aggregated &&
                      (win == -1 ||
                       (!is_flow_control(last_msg_seq + 1, win) && !request_user_msg_feedback(dg)));
    if (more) {
        flags = Message::F_MSG_MORE;
        if (n_aggregated > 1) flags |= Message::F_AGGREGATE;
        bytes_since_request_user_msg_feedback_ += dg.len();
    } else {
        bytes_since_request_user_msg_feedback_ = 0;
        flags = n_aggregated > 1 ? Message::F_AGGREGATE : 0;
        if (up_to_seqno == -1) {
            // When others have already used higher numbers and nothing follows at once, this
            // message claims the numbers in between, so that this node's unused ones do not hold
            // up the order. With seq 11 and max_hs() 14 the range becomes 3 and last_sent_ ends at
            // 14.
            seqno_t const h = input_map_->max_hs() - seq;
            if (h > 0) {
                seq_range    = std::min(h, max_seq_range);
                last_msg_seq = seq + seq_range;
                evs_log_debug(D_USER_MSGS) << "adjusted seq range to: " << seq_range;
            }
        }
    }
    if (!(last_msg_seq >= seq && last_msg_seq - seq <= max_seq_range)) {
        ov_throw_fatal << "last_msg_seq >= seq && last_msg_seq - seq <= 0xff: ";
    }
    if (!(seq_range >= 0 && seq_range <= max_seq_range)) {
        ov_throw_fatal << "seq_range >= 0 && seq_range <= 0xff: ";
    }

    // The FIFO number is taken after the window check, so a refused attempt leaves no gap in the
    // FIFO sequence.
    ++fifo_seq_;
    UserMessage const msg(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(), seq,
                          input_map_->aru_seq(), seq_range, order, fifo_seq_, user_type, flags);
    // The message is stored before it is sent, since resend() reads it back from here. Its aru_seq
    // was taken before the insertion and so does not yet reflect the message itself. If the
    // highest number of the slot differs from last_msg_seq, the numbering and the map have
    // diverged and it is unsafe to go on.
    Range const range = input_map_->insert(NodeMap::value(self_i_).index(), msg, dg);
    if (range.hs() != last_msg_seq) {
        ov_throw_fatal << "range.hs() == last_msg_seq: " << msg << " " << *input_map_ << " "
                       << *this;
    }
    // This has to move before the deliver() call below: a message sent from within a delivery
    // takes its number from last_sent_.
    last_sent_ = last_msg_seq;
    (void)update_im_safe_seq(NodeMap::value(self_i_).index(), input_map_->aru_seq());

    evs_log_debug(D_USER_MSGS) << " sending " << msg;
    // The header is on the datagram only for the send; it is taken off again because dg belongs to
    // the caller.
    push_header(msg, dg);
    int const err = send_down(dg, broadcast_meta());
    pop_header(msg, dg);
    // An error is only logged. To the others it looks like a message lost on the way, and they can
    // ask for it again.
    if (err != 0) {
        log_debug << "send failed: " << ::strerror(err);
    }
    sent_msgs_[Message::EVS_T_USER]++;
    // When the send comes from inside a delivery, no second one is nested in it.
    if (!delivering_) {
        deliver();
        deliver_local(false);
    }
    return 0;
}

// Sends an empty O_DROP filler that claims this node's numbers up to high_seq without regard to
// the window. One call covers at most 256 numbers, so a larger distance needs further calls.
void Proto::complete_user(seqno_t high_seq)
{
    if (state_ != S_OPERATIONAL && state_ != S_GATHER) {
        ov_throw_fatal << "state() == S_OPERATIONAL || state() == S_GATHER: ";
    }
    evs_log_debug(D_USER_MSGS) << "completing seqno to " << high_seq;
    Datagram empty;
    (void)send_user(empty, 0xff, O_DROP, -1, high_seq, 1);
}

// While the node is isolated, datagrams are dropped and success is reported, so the callers carry
// on as they would after a loss on the network.
int Proto::send_down(Datagram& dg, const ProtoDownMeta& dm)
{
    if (isolation_end_ != Date(0)) return 0;
    return Protolay::send_down(dg, dm);
}

// Wraps an already framed message in a delegate header, so that this node can pass on a message
// that came from another one. The wrapper takes a FIFO number of this node, while the message
// inside keeps its own. The header is removed again before returning.
int Proto::send_delegate(Datagram& dg, const UUID& target)
{
    ++fifo_seq_;
    DelegateMessage const dmsg(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(),
                               fifo_seq_);
    push_header(dmsg, dg);
    int const ret = send_down(dg, ProtoDownMeta(target));
    pop_header(dmsg, dg);
    sent_msgs_[Message::EVS_T_DELEGATE]++;
    return ret;
}

// ---- gap messages -------------------------------------------------------------------------

// resent: a commit gap sent again by the retransmission timer.  It goes out marked as a
// retransmission, so that the receivers' FIFO check lets it through even when a later
// message of this node (the install gap sent right after it in the install state, or a
// join) overtook it on a datagram link: dropped as out of order every time, it would
// leave the others waiting for this node's commit until the install timer gives up.
void Proto::send_gap(const Caller& caller, const UUID& range_uuid, const ViewId& source_view_id,
                     const Range& range, bool commit, bool resent)
{
    bool const current = source_view_id == current_view_.id();
    // A gap that commits, or that names a view other than the current one, refers to a proposed
    // view, so an install message must be at hand; a commit gap also reads its fifo_seq below.
    if (!((commit == false && current) || install_message_ != nullptr)) {
        ov_throw_fatal << "(commit == false && source_view_id == current_view_.id()) || "
                          "install_message_ != 0: ";
    }
    ++fifo_seq_;
    seqno_t const aru_seq = current ? input_map_->aru_seq() : -1;
    // Outside the current view last_sent_ means nothing. A commit gap carries the FIFO number of
    // the install message instead, which ties it to that one proposal; other gaps carry -1.
    seqno_t const seq =
        current ? last_sent_ : (commit ? install_message_->fifo_seq() : seqno_t(-1));
    GapMessage const gm(static_cast<uint8_t>(version_), my_uuid_, source_view_id, seq, aru_seq,
                        fifo_seq_, range_uuid, range,
                        commit ? static_cast<uint8_t>(Message::F_COMMIT |
                                                      (resent ? Message::F_RETRANS : 0))
                               : uint8_t(0));
    evs_log_debug(D_GAP_MSGS) << "send_gap" << " called from " << caller.file_ << ": "
                              << caller.line_ << ": " << gm;
    ov::Buffer buf;
    (void)serialize(gm, buf);
    Datagram dg(buf);
    int const err = send_down(dg, ProtoDownMeta(range_uuid));
    if (err != 0) log_debug << "send failed: " << ::strerror(err);
    sent_msgs_[Message::EVS_T_GAP]++;
    // The node processes its own gap as it does those of the others. This can change the state, so
    // callers must check state_ and install_message_ again before relying on them.
    handle_gap(gm, self_i_);
}

// ---- retransmission requests ----------------------------------------------------------------

bool Proto::gap_rate_limit(const UUID& target, const Range&) const
{
    // An unknown target counts as limited, so no request is sent to it.
    NodeMap::const_iterator const ti = known_.find(target);
    if (ti == known_.end()) return true;
    const Node& node(NodeMap::value(ti));
    Date const now(Date::monotonic());
    // The limit is kept per target, whatever range or origin is asked for. After a request at 0
    // ms, one at 60 ms is suppressed and one at 100 ms passes.
    if (now >= node.last_requested_range_tstamp() + Period(request_rate_period_ns)) return false;
    evs_log_debug(D_GAP_MSGS) << "Rate limiting gap: now " << now
                              << " requested range tstamp: " << node.last_requested_range_tstamp()
                              << " requested range: " << node.last_requested_range();
    return true;
}

// Asks target for the messages of origin that are missing within range. The two are the same node
// when the sender is still reachable, and differ when another member has to fill in. The result is
// false if the origin is unknown or has no index, or if the rate limit applies; with again set,
// the limit is skipped.
bool Proto::request_retrans(const UUID& target, const UUID& origin, const Range& range,
                            bool again)
{
    NodeMap::iterator const oi = known_.find(origin);
    if (oi == known_.end()) {
        log_warn << "Origin " << origin << " not found from known nodes";
        return false;
    }
    const Node& origin_node(NodeMap::value(oi));
    // The index selects the node's slot in the input map; without one there are no holes to look
    // up.
    if (origin_node.index() == Node::invalid_index) {
        log_warn << "Origin " << origin << " has no index";
        return false;
    }
    if (!again && gap_rate_limit(target, range)) return false;

    evs_log_debug(D_RETRANS) << " requesting retrans from " << target << " origin " << origin
                             << " range " << range << " due to input map gap, aru "
                             << input_map_->aru_seq();
    // Only the holes are requested, each in a gap message of its own. For range 5 to 10 with 7 and
    // 8 already held, that means one for 5 to 6 and one for 9 to 10.
    for (const Range& r : input_map_->gap_range_list(origin_node.index(), range)) {
        evs_log_debug(D_RETRANS) << "Requesting retransmssion from " << target
                                 << " origin: " << origin << " range: " << r;
        send_request_retrans_gap(target, origin, r);
    }
    // The request is recorded on the target, not on the origin, because the rate limit looks at
    // the target.
    NodeMap::iterator const ti = known_.find(target);
    if (ti != known_.end()) NodeMap::value(ti).last_requested_range(range);
    return true;
}

// The gap names origin as the owner of the range but goes to target, which may be another member.
// Unlike send_gap(), it is not processed locally, since it concerns only the member asked.
void Proto::send_request_retrans_gap(const UUID& target, const UUID& origin, const Range& range)
{
    GapMessage const gm(static_cast<uint8_t>(version_), my_uuid_, current_view_.id(), last_sent_,
                        input_map_->aru_seq(), ++fifo_seq_, origin, range, Message::F_RETRANS);
    ov::Buffer buf;
    (void)serialize(gm, buf);
    Datagram dg(buf);
    int const err = send_down(dg, ProtoDownMeta(target));
    if (err != 0) log_debug << "send failed: " << ::strerror(err);
    sent_msgs_[Message::EVS_T_GAP]++;
}

void Proto::request_missing()
{
    // One pass asks a member for all it is to fill, whichever nodes the messages are
    // of; the rate limit spaces the passes.  Held to one origin per member and pass, a
    // member that had to fill the holes of several nodes (after a partition: its own
    // messages and those of the nodes cut off) was asked for them one join round after
    // the other, and on lossy links the gathering outlasted the install timers.
    std::set<UUID> asked;
    // A target enters the set only after a request to it went through, so the first one in a pass
    // is subject to the rate limit and later ones in the same pass are not. If the first is
    // suppressed, the following ones are tested again in the same way.
    auto const ask = [this, &asked](const UUID& target, const UUID& origin, const Range& r) {
        if (request_retrans(target, origin, r, asked.count(target) != 0)) asked.insert(target);
    };
    for (NodeMap::iterator i = known_.begin(); i != known_.end(); ++i) {
        const UUID& uuid(NodeMap::key(i));
        const Node& node(NodeMap::value(i));
        if (uuid == my_uuid_ || node.index() == Node::invalid_index) continue;
        Range const range(input_map_->range(node.index()));
        // lu() is the first number not held and hs() the highest one seen. Range 8 to 10 means a
        // hole at 8. With lu 11 and hs 10 there is no hole, but the node still counts as behind if
        // last_sent_ is 12.
        bool const behind = (!range.is_empty() && range.lu() <= range.hs()) ||
                            range.hs() < last_sent_;
        if (!behind) continue;
        // A leaver's messages are all asked for up to its leave seq, holes below it
        // included: the members agree only once each holds every one of them, and a
        // hole behind the last one would otherwise be filled only if the leaver itself
        // happened to send it again before it closed.
        if (node.leave_message() != nullptr && range.lu() > node.leave_message()->seq()) continue;

        // An operational node is asked for its own messages, up to the last number this node has
        // used itself.
        if (node.operational()) {
            Range const r(range.lu(), last_sent_);
            if (!r.is_empty()) ask(uuid, uuid, r);
            continue;
        }
        // Recover from the member that has seen most of the missing node's messages.
        NodeMap::const_iterator best = known_.end(), best_hs = known_.end();
        // Two candidates are kept: m is the highest lu() any member reports for the missing node,
        // so that member holds the longest unbroken run, and h is the highest hs(), which may lie
        // beyond a hole.
        seqno_t                 m = -1, h = -1;
        for (NodeMap::const_iterator j = known_.begin(); j != known_.end(); ++j) {
            const Node& other(NodeMap::value(j));
            if (NodeMap::key(j) == my_uuid_ || !other.operational()) continue;
            const JoinMessage* jm = other.join_message();
            // Sequence numbers count within one view, so ranges from a join message of another
            // view cannot be compared.
            if (jm == nullptr || jm->source_view_id() != current_view_.id()) continue;
            auto const e = jm->node_list().find(uuid);
            if (e == jm->node_list().end()) continue;
            seqno_t const lu = MessageNodeList::value(e).im_range().lu();
            if (best == known_.end() || lu > m) {
                best = j;
                m    = lu;
            }
            seqno_t const hs = MessageNodeList::value(e).im_range().hs();
            if (best_hs == known_.end() || hs > h) {
                best_hs = j;
                h       = hs;
            }
        }
        // The best member lacks m itself, so it can fill holes only up to m - 1. If this node
        // lacks 5 and m is 9, it asks for 5 to 8; if m is 5 or less, nobody can close the hole at
        // 5.
        if (best != known_.end() && !Range(range.lu(), m - 1).is_empty()) {
            ask(NodeMap::key(best), uuid, Range(range.lu(), m - 1));
        } else if (best_hs != known_.end() && h > range.hs()) {
            // Messages of a gone member past a hole nobody can fill: never delivered,
            // but the members must hold the same of them to agree on the input map.
            // Without asking for them, members that held different ones past the hole
            // never agreed and fell apart when their install timers ran out.
            ask(NodeMap::key(best_hs), uuid, Range(range.lu(), h));
        } else {
            evs_log_debug(D_RETRANS) << "Could not find a node to recover messages "
                                     << "from, missing from " << uuid << " range: " << range
                                     << " last_sent: " << last_sent_;
        }
    }
}

// Sends this node's own messages again without waiting for a request, judging from the join and
// leave messages of the others what they still lack.
void Proto::retrans_missing()
{
    for (NodeMap::const_iterator i = known_.begin(); i != known_.end(); ++i) {
        const UUID& uuid(NodeMap::key(i));
        const Node& node(NodeMap::value(i));
        if (uuid == my_uuid_) continue;
        const JoinMessage* jm = node.join_message();
        if (jm != nullptr && jm->source_view_id() == current_view_.id()) {
            auto const self = jm->node_list().find(my_uuid_);
            if (self == jm->node_list().end()) {
                log_warn << "Node join message claims to be from the same "
                         << "view but does not list this node, "
                         << "own uuid: " << my_uuid_ << " join message: " << *jm;
            } else {
                // The reported lu is the first of this node's numbers that the other lacks. The
                // test against last_sent_ keeps an empty range away from resend(), which treats
                // one as fatal.
                seqno_t const lu = MessageNodeList::value(self).im_range().lu();
                if (last_sent_ >= lu) resend(jm->source(), Range(lu, last_sent_));
            }
        }
        const LeaveMessage* lm = node.leave_message();
        if (lm != nullptr && lm->source_view_id() == current_view_.id() &&
            lm->aru_seq() < last_sent_) {
            // aru_seq is the last number held, so the first one missing is one higher: with
            // aru_seq 7 and last_sent_ 9, numbers 8 and 9 are sent.
            resend(lm->source(), Range(lm->aru_seq() + 1, last_sent_));
        }
    }
}

// Passes on the leave messages known here when node_list does not show them. Entries that already
// carry a leave seq are skipped, as are inactive nodes.
void Proto::retrans_leaves(const MessageNodeList& node_list)
{
    for (NodeMap::const_iterator i = known_.begin(); i != known_.end(); ++i) {
        const Node& node(NodeMap::value(i));
        const LeaveMessage* lm = node.leave_message();
        if (lm == nullptr || node.is_inactive()) continue;
        auto const e = node_list.find(NodeMap::key(i));
        if (e != node_list.end() && MessageNodeList::value(e).leave_seq() != -1) continue;
        // The copy keeps the leaver's source, sequence numbers and FIFO number, so it still speaks
        // for the leaver. F_SOURCE is set, as in recover(), because the message travels inside a
        // delegate sent by another node.
        LeaveMessage const send_lm(lm->version(), lm->source(), lm->source_view_id(), lm->seq(),
                                   lm->aru_seq(), lm->fifo_seq(),
                                   Message::F_RETRANS | Message::F_SOURCE);
        ov::Buffer buf;
        (void)serialize(send_lm, buf);
        Datagram dg(buf);
        (void)send_delegate(dg, UUID::nil());
    }
}

// ---- answering retransmission requests ------------------------------------------------------

void Proto::resend(const UUID& gap_source, const Range& range)
{
    if (gap_source == my_uuid_) ov_throw_fatal << "gap_source != uuid(): ";
    if (range.lu() > range.hs()) {
        ov_throw_fatal << "range.lu() <= range.hs(): lu (" << range.lu() << ") > hs("
                       << range.hs() << ")";
    }
    // Numbers up to safe_seq are no longer served, and a request starting there is dropped as a
    // whole. With safe_seq 40, a request for 40 to 45 gets no answer while one for 41 to 45 does.
    if (range.lu() <= input_map_->safe_seq()) {
        evs_log_debug(D_RETRANS) << "lu (" << range.lu() << ") <= safe_seq("
                                 << input_map_->safe_seq() << "), can't recover message";
        return;
    }
    evs_log_debug(D_RETRANS) << " retrans requested by " << gap_source << " " << range.lu()
                             << " -> " << range.hs();
    seqno_t start = std::max(range.lu(), input_map_->safe_seq() + 1);
    evs_log_debug(D_RETRANS) << "retransmitting from " << start;
    size_t const own = NodeMap::value(self_i_).index();
    // The stored entries are walked, so numbers nobody stored cost nothing.
    while (start <= range.hs()) {
        seqno_t            seq = 0;
        // Yields the first stored entry at or after start and puts its number in seq, or null if
        // there is none.
        const InputMapMsg* m   = input_map_->next_stored(own, start, &seq);
        if (m == nullptr || seq > range.hs()) break;
        const UserMessage& msg(m->msg());
        if (msg.source() != my_uuid_) ov_throw_fatal << "msg.source() == uuid(): ";
        // The stored message is sent under its old sequence and FIFO numbers but with the present
        // aru_seq, so the receiver also learns how far this node has come. Of the old flags only
        // F_AGGREGATE is kept, since the payload cannot be unpacked without it; F_MSG_MORE would
        // no longer be true.
        UserMessage const um(msg.version(), msg.source(), msg.source_view_id(), msg.seq(),
                             input_map_->aru_seq(), msg.seq_range(), msg.order(), msg.fifo_seq(),
                             msg.user_type(),
                             static_cast<uint8_t>((msg.flags() & Message::F_AGGREGATE) |
                                                  Message::F_RETRANS));
        Datagram dg(m->rb());
        push_header(um, dg);
        int const err = send_down(dg, ProtoDownMeta(gap_source));
        // After a failure the rest is left for a later request instead of being pushed at a link
        // that is not taking data.
        if (err != 0) {
            log_debug << "send failed: " << ::strerror(err);
            break;
        }
        evs_log_debug(D_RETRANS) << "retransmitted " << um;
        ++retrans_msgs_;
        // The numbers claimed by the message's range are stepped over: after seq 11 with range 3
        // the search goes on at 15.
        start = seq + msg.seq_range() + 1;
    }
}

// The counterpart of resend() for messages of another node: those of range_uuid held here are
// passed to gap_source inside delegate messages.
void Proto::recover(const UUID& gap_source, const UUID& range_uuid, const Range& range)
{
    if (gap_source == my_uuid_) {
        ov_throw_fatal << "gap_source != uuid(): gap_source (" << gap_source << ") == uuid() ("
                       << my_uuid_ << " state " << *this;
    }
    if (range.lu() > range.hs()) {
        ov_throw_fatal << "range.lu() <= range.hs(): lu (" << range.lu() << ") > hs ("
                       << range.hs() << ")";
    }
    if (range.lu() <= input_map_->safe_seq()) {
        evs_log_debug(D_RETRANS) << "lu (" << range.lu() << ") <= safe_seq("
                                 << input_map_->safe_seq() << "), can't recover message";
        return;
    }
    const Node& origin(NodeMap::value(known_.find_checked(range_uuid)));
    Range const available(input_map_->range(origin.index()));
    evs_log_debug(D_RETRANS) << " recovering message from " << range_uuid << " requested by "
                             << gap_source << " requested range " << range << " available "
                             << available;
    seqno_t start = std::max(range.lu(), input_map_->safe_seq() + 1);
    evs_log_debug(D_RETRANS) << "recovering from " << start;
    // Nothing beyond the highest number held here can be offered, however far the request reaches.
    seqno_t const end = std::min(range.hs(), available.hs());
    size_t        n   = 0;
    while (start <= end) {
        seqno_t            seq = 0;
        const InputMapMsg* m   = input_map_->next_stored(origin.index(), start, &seq);
        if (m == nullptr || seq > end) break;
        const UserMessage& msg(m->msg());
        // In contrast to resend(), the original aru_seq is kept: it states what the source had
        // received, and this node cannot answer for that.
        UserMessage const um(
            msg.version(), msg.source(), msg.source_view_id(), msg.seq(), msg.aru_seq(),
            msg.seq_range(), msg.order(), msg.fifo_seq(), msg.user_type(),
            static_cast<uint8_t>((msg.flags() & Message::F_AGGREGATE) | Message::F_RETRANS |
                                 Message::F_SOURCE));
        Datagram dg(m->rb());
        push_header(um, dg);
        int const err = send_delegate(dg, gap_source);
        if (err != 0) {
            log_debug << "send failed: " << ::strerror(err);
            break;
        }
        evs_log_debug(D_RETRANS) << "recover " << um;
        ++recovered_msgs_;
        ++n;
        start = seq + msg.seq_range() + 1;
    }
    evs_log_debug(D_RETRANS) << "recovered: " << n;
}

// ---- retransmission timer ---------------------------------------------------------------------

void Proto::handle_retrans_timer()
{
    evs_log_debug(D_TIMERS) << "retrans timer";
    // The filler ignores the window, so it goes out even when user messages are held back, and it
    // carries the current aru_seq to the others.
    if (state_ == S_OPERATIONAL) {
        seqno_t const prev_last_sent = last_sent_;
        evs_log_debug(D_TIMERS) << "sending keepalive, last_sent=" << last_sent_;
        Datagram empty;
        (void)send_user(empty, 0xff, O_DROP, -1, -1, 1);
        if (prev_last_sent == last_sent_) log_warn << "could not send keepalive";
    }
    // state_ is read anew here, because the keep-alive above may have delivered messages.
    switch (state_) {
    case S_GATHER:
        if (install_message_) {
            // Only the node that proposed the install message repeats it, and only until all have
            // committed. The flag is set on the stored message itself, so it stays set from then
            // on.
            if (!is_all_committed() && install_message_->source() == my_uuid_) {
                evs_log_debug(D_INSTALL_MSGS) << "retrans install";
                install_message_->set_flags(install_message_->flags() | Message::F_RETRANS);
                ov::Buffer buf;
                (void)serialize(*install_message_, buf);
                Datagram dg(buf);
                (void)send_down(dg, ProtoDownMeta());
            }
            evs_log_debug(D_GAP_MSGS) << "resend commit gap";
            // Whether or not it proposed the view, a node holding an install message repeats its
            // commit, in case the first one was lost.
            send_gap(EVS_CALLER, UUID::nil(), install_message_->install_view_id(),
                     Range(-1, -1), true, true);
        } else {
            evs_log_debug(D_JOIN_MSGS) << "retrans join";
            send_join(true);
        }
        break;
    case S_INSTALL:
        if (!install_message_) ov_throw_fatal << "install_message_ != 0: ";
        send_gap(EVS_CALLER, UUID::nil(), install_message_->install_view_id(), Range(-1, -1),
                 true, true);
        // The commit gap is also handled locally and may have ended the install state or dropped
        // the message, so both are checked before the second gap, which is not a commit.
        if (state_ == S_INSTALL && install_message_) {
            send_gap(EVS_CALLER, UUID::nil(), install_message_->install_view_id(),
                     Range(-1, -1), false);
        }
        break;
    case S_LEAVING:
        evs_log_debug(D_TIMERS) << "send leave timer";
        // The leave message is followed by this node's own messages that others still lack, since
        // they have to come from it while it is still here.
        send_leave(false);
        retrans_missing();
        break;
    default: break;
    }
}

} // namespace evs
} // namespace tessel

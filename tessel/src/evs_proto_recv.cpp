// EVS protocol machine: the receive path (reading and checking a datagram, dispatch to
// the handler of its kind), the timer list, status variables, statistics and the debug
// dump.
#include "evs_proto.hpp"

#include <cerrno>
#include <exception>
#include <iomanip>
#include <iostream>
#include <ostream>
#include <sstream>

#include "ov_logger.hpp"

namespace tessel {
namespace evs {

using ov::datetime::Date;
using ov::datetime::Period;

namespace {

// An object of the kind named by the first byte of a message, so that the body is read
// into the class that owns its layout.  Kind 0 gives a plain header, which the reader
// then refuses.
std::unique_ptr<Message> new_message(const Datagram& rb)
{
    // Bits 2 to 4 of the first byte hold the kind: 0x15 shifted right by two is 5, and the mask
    // keeps it within 0 to 7. An empty datagram has no byte to look at and is treated as kind 0.
    const byte_t* const p = begin(rb);
    int const kind = (p != nullptr && available(rb) > 0) ? ((*p >> 2) & 0x7) : 0;
    switch (kind) {
    case Message::EVS_T_USER: return std::unique_ptr<Message>(new UserMessage());
    case Message::EVS_T_DELEGATE: return std::unique_ptr<Message>(new DelegateMessage());
    case Message::EVS_T_GAP: return std::unique_ptr<Message>(new GapMessage());
    case Message::EVS_T_JOIN: return std::unique_ptr<Message>(new JoinMessage());
    case Message::EVS_T_INSTALL: return std::unique_ptr<Message>(new InstallMessage());
    case Message::EVS_T_LEAVE: return std::unique_ptr<Message>(new LeaveMessage());
    case Message::EVS_T_DELAYED_LIST:
        return std::unique_ptr<Message>(new DelayedListMessage());
    default: return std::unique_ptr<Message>(new Message());
    }
}

// Runs after the header has been read: off is where the body starts, and the result is where it
// ends.
template <typename M> size_t read_body(Message* msg, const byte_t* buf, size_t len, size_t off)
{
    // The object was chosen from the raw first byte, while M follows from the type in the parsed
    // header. The pointer form of the cast yields null if the two disagree, so the mismatch raises
    // an error here instead of reading into the wrong layout.
    M* const m = dynamic_cast<M*>(msg);
    if (m == nullptr) ov_throw_fatal << "message object does not match its kind";
    return m->unserialize(buf, len, off, true);
}

} // namespace

// Reads the header first, then the body its type calls for, into an object that new_message() made
// from the same bytes. Bad input is reported by exception, so callers must be ready to catch. A
// nil source says that the caller has no sender to offer for a header that lacks one.
size_t Proto::unserialize_message(const UUID& source, const Datagram& rb, Message* msg)
{
    const byte_t* const buf = begin(rb);
    size_t const        len = buf != nullptr ? available(rb) : 0;
    // Gives the readers a valid pointer along with length 0 when the datagram has no bytes.
    static const byte_t none[1] = {0};
    const byte_t* const b = buf != nullptr ? buf : none;

    size_t offset = msg->unserialize(b, len, 0);
    // A header without F_SOURCE takes the sender supplied by the caller. Setting the flag as well
    // keeps header and source consistent, but it also means that later code can't tell from msg
    // whether the sender was in the bytes.
    if (!(msg->flags() & Message::F_SOURCE)) {
        if (source == UUID::nil()) ov_throw_fatal << "source != UUID::nil()" << ": ";
        msg->set_flags(msg->flags() | Message::F_SOURCE);
        msg->set_source(source);
    }
    switch (msg->type()) {
    case Message::EVS_T_USER: offset = read_body<UserMessage>(msg, b, len, offset); break;
    case Message::EVS_T_DELEGATE: offset = read_body<DelegateMessage>(msg, b, len, offset); break;
    case Message::EVS_T_GAP: offset = read_body<GapMessage>(msg, b, len, offset); break;
    case Message::EVS_T_JOIN: offset = read_body<JoinMessage>(msg, b, len, offset); break;
    case Message::EVS_T_INSTALL: offset = read_body<InstallMessage>(msg, b, len, offset); break;
    case Message::EVS_T_LEAVE: offset = read_body<LeaveMessage>(msg, b, len, offset); break;
    case Message::EVS_T_DELAYED_LIST:
        offset = read_body<DelayedListMessage>(msg, b, len, offset);
        break;
    // Reached by a plain header object, whose kind has no body class.
    default: ov_throw_fatal;
    }
    // The readers count from begin(rb), while the caller hands the result to Datagram(rb, offset),
    // so the datagram's own offset is added. With an offset of 8 and a message ending 24 bytes
    // after it, the result is 32.
    return offset + rb.offset();
}

// Entry point for datagrams from the transport. Reading errors end in a dropped datagram, whereas
// errors raised while handling a well-formed message go on to the caller.
void Proto::handle_up(const void*, const Datagram& rb, const ProtoUpMeta& um)
{
    if (state_ == S_CLOSED || um.source() == my_uuid_ || is_evicted(um.source())) return;
    if (um.source() == UUID::nil()) {
        log_warn << self_string() << ": datagram without source, dropping";
        return;
    }

    // Created outside the try block so that the handlers below can still print whatever was read
    // before the failure.
    std::unique_ptr<Message> msg(new_message(rb));
    size_t offset = 0;
    bool   had_source = false;
    try {
        // Whatever a peer sends is checked while reading; a datagram that does not read
        // is dropped and never ends the stack.
        const byte_t* const p = begin(rb);
        // Taken from the raw bytes before parsing, because unserialize_message() sets F_SOURCE
        // itself when it fills in the sender. The length must exceed flags_offset, not just equal
        // it, for that byte to exist.
        had_source = p != nullptr && available(rb) > Message::flags_offset &&
                     (p[Message::flags_offset] & Message::F_SOURCE);
        offset = unserialize_message(um.source(), rb, msg.get());
    } catch (const ov::Exception& e) {
        if (e.get_errno() == EPROTONOSUPPORT) {
            log_warn << e.what();
        } else {
            log_warn << "invalid message: " << *msg << ": " << e.what();
        }
        return;
    }

    // The transport source is known to be non-nil here, so a nil source can only have been written
    // in the header itself.
    if (msg->source() == UUID::nil()) {
        log_warn << self_string() << ": message with nil source, dropping: " << *msg;
        return;
    }
    bool const direct = !(msg->flags() & Message::F_RETRANS);
    // A node speaks for itself only: a direct message naming another source is not
    // believed.  Retransmitted copies carry their original sender.
    if (had_source && direct && msg->source() != um.source()) {
        log_warn << self_string() << ": message source " << msg->source()
                 << " differs from transport source " << um.source() << ", dropping";
        return;
    }

    // Unlike a reading error, a failure here may leave the protocol state half changed, so the
    // state is dumped and the exception passed on instead of being swallowed.
    try {
        // The handlers get a view that starts after the protocol message, which is where a user
        // payload begins.
        handle_msg(*msg, Datagram(rb, offset), direct);
    } catch (const std::exception&) {
        log_fatal << "exception caused by message: " << *msg;
        std::cerr << " state after handling message: " << *this << std::endl;
        throw;
    }
}

// Filters a parsed message and dispatches it by kind. handle_up() calls it for each datagram, and
// handle_delegate() calls it again for the wrapped message with direct set to false. The order of
// the checks matters: a message dropped early must not touch the sender's timestamp, its fifo
// position or the counters.
void Proto::handle_msg(const Message& msg, const Datagram& rb, bool direct)
{
    // Also bounds the type before it is used as an index into recvd_msgs_ further down.
    if (msg.type() > Message::EVS_T_DELAYED_LIST || state_ == S_CLOSED) return;
    // Date(0) stands for no isolation. The test is whether an end time is set, not whether it has
    // passed, so messages are dropped until the field is back at Date(0).
    if (isolation_end_ != Date(0)) {
        evs_log_debug(D_STATE) << " dropping message due to isolation";
        return;
    }
    // handle_up() compares the transport source, but a copy of our own message relayed by a peer
    // arrives under that peer's address and is caught only here.
    if (msg.source() == my_uuid_) {
        evs_log_debug(D_FOREIGN_MSGS) << " dropping own message";
        return;
    }
    // Versions 0 and 1 are accepted.
    if (msg.version() > 1) {
        log_info << "incompatible protocol version " << static_cast<int>(msg.version());
        return;
    }
    if (msg.source() == UUID::nil()) {
        log_warn << self_string() << ": message with nil source, dropping: " << msg;
        return;
    }

    // Done before the sender is looked up, so an unsound join or install neither reaches
    // handle_foreign() nor refreshes a known node's timestamp.
    if ((msg.type() == Message::EVS_T_JOIN || msg.type() == Message::EVS_T_INSTALL) &&
        !is_membership_msg_sound(msg)) {
        return;
    }

    NodeMap::iterator ii = known_.find(msg.source());
    if (ii == known_.end()) {
        handle_foreign(msg);
        return;
    }
    Node& node(NodeMap::value(ii));
    // A relayed copy proves that the relay is alive, not the original sender, so only direct
    // messages count as a sign of life.
    if (direct) node.set_seen_tstamp(Date::monotonic());

    bool skip_fifo = false;
    // While leaving, messages of the current view are let through even from a node that is no
    // longer operational, but they still have to pass the fifo check.
    if (state_ == S_LEAVING && msg.source_view_id() == current_view_.id()) {
        evs_log_debug(D_FOREIGN_MSGS) << "Allow message from current view "
                                      << "in leaving state" << msg;
    } else if (!node.operational() && node.leave_message() == nullptr) {
        // From a non-operational node that has sent no leave message, only retransmitted copies
        // are still of use.
        if (!(msg.flags() & Message::F_RETRANS)) {
            evs_log_debug(D_FOREIGN_MSGS) << " dropping message from unoperational source "
                                          << node;
            return;
        }
        skip_fifo = true;
    }

    // A delegate carries a copy of another node's message, sent again for a member
    // that lacks it: the order of the relay's own messages says nothing about it.  On a
    // link that reorders, one later message of the relay overtaking the copies would
    // otherwise drop them all and leave the hole until the next request.
    if (msg.type() == Message::EVS_T_DELEGATE) skip_fifo = true;

    // A sequence number of -1 means the message carries none. Numbers must rise strictly but may
    // have gaps: with the node at 10, a 12 is accepted, and an 11 arriving after it is dropped.
    // Retransmitted copies are late by nature and are exempt.
    if (!skip_fifo && msg.fifo_seq() != -1 && !(msg.flags() & Message::F_RETRANS)) {
        if (msg.fifo_seq() <= node.fifo_seq()) {
            evs_log_debug(D_FOREIGN_MSGS) << "droppoing non-fifo message " << msg
                                          << " fifo seq " << node.fifo_seq();
            return;
        }
        // Stored before the view is checked, so a message dropped below for its view still uses up
        // its number.
        node.set_fifo_seq(msg.fifo_seq());
    }

    // Membership messages must get through from any view, since they are how views change. Other
    // kinds are handled only if they belong to the current view or to the one the pending install
    // message announces.
    if (msg.is_membership() || msg.source_view_id() == current_view_.id() ||
        (install_message_ && msg.source_view_id() == install_message_->install_view_id())) {
        // This applies to membership messages too, as they pass the condition above whatever view
        // they name.
        if (node.index() == Node::invalid_index &&
            msg.source_view_id() == current_view_.id()) {
            log_warn << "Message from node that claims to come from same view but is not in "
                        "current view "
                     << msg;
            return;
        }
        // Counts only messages that passed every filter. A delegated user message is counted
        // twice, once as the delegate and once under its own kind.
        recvd_msgs_[msg.type()]++;
        switch (msg.type()) {
        case Message::EVS_T_USER:
            // The reference casts throw on a mismatch, but read_body() has already matched the
            // object to its type.
            handle_user(dynamic_cast<const UserMessage&>(msg), ii, rb);
            break;
        case Message::EVS_T_DELEGATE:
            handle_delegate(dynamic_cast<const DelegateMessage&>(msg), ii, rb);
            break;
        case Message::EVS_T_GAP: handle_gap(dynamic_cast<const GapMessage&>(msg), ii); break;
        case Message::EVS_T_JOIN: handle_join(dynamic_cast<const JoinMessage&>(msg), ii); break;
        case Message::EVS_T_INSTALL:
            handle_install(dynamic_cast<const InstallMessage&>(msg), ii);
            break;
        case Message::EVS_T_LEAVE: handle_leave(dynamic_cast<const LeaveMessage&>(msg), ii); break;
        case Message::EVS_T_DELAYED_LIST:
            handle_delayed_list(dynamic_cast<const DelayedListMessage&>(msg), ii);
            break;
        default: log_warn << "invalid message type " << static_cast<int>(msg.type());
        }
        return;
    }

    // The message is dropped in any case; this block only reports the foreign view.
    // new_view_logged_ limits the report to one until the flag is cleared, and it is set even when
    // I_STATE logging is off.
    if (node.installed() && node.operational() && !is_msg_from_previous_view(msg) &&
        state_ != S_LEAVING && !new_view_logged_) {
        if (info_mask_ & I_STATE) {
            log_info << self_string() << ": " << " detected new view from operational source "
                     << msg.source() << ": " << msg.source_view_id();
        }
        new_view_logged_ = true;
    }
    evs_log_debug(D_FOREIGN_MSGS) << "dropping non-membership message from foreign view";
}

// A delegate carries a retransmitted message of another node (a recovered user message
// or a re-broadcast leave).  The wrapped header must name its own source: a peer's
// bytes never get read as coming from nobody.
void Proto::handle_delegate(const DelegateMessage& msg, NodeMap::iterator ii, const Datagram& rb)
{
    if (ii == known_.end()) ov_throw_fatal << "ii != known_.end(): ";
    evs_log_debug(D_DELEGATE_MSGS) << "delegate message " << msg;

    const byte_t* const p = begin(rb);
    size_t const        n = p != nullptr ? available(rb) : 0;
    // The checks up to the parsing work on raw bytes, so the length has to cover the flags byte,
    // the furthest one they read.
    if (n <= Message::flags_offset) {
        log_warn << self_string() << ": empty delegate message from " << msg.source()
                 << ", dropping";
        return;
    }
    int const kind = (p[Message::type_offset] >> 2) & 0x7;
    // Refusing every other kind also rules out a delegate inside a delegate, so the call back into
    // handle_msg() can't nest any deeper.
    if (kind != Message::EVS_T_USER && kind != Message::EVS_T_LEAVE) {
        log_warn << self_string() << ": delegate message from " << msg.source()
                 << " wraps a message of kind " << kind << ", dropping";
        return;
    }
    if (!(p[Message::flags_offset] & Message::F_SOURCE)) {
        log_warn << self_string() << ": delegate message from " << msg.source()
                 << " wraps a message without its source, dropping";
        return;
    }

    std::unique_ptr<Message> inner(new_message(rb));
    size_t offset = 0;
    try {
        // The nil source is deliberate: the relay's identity must not stand in for a sender
        // missing from the wrapped header.
        offset = unserialize_message(UUID::nil(), rb, inner.get());
    } catch (const ov::Exception& e) {
        log_warn << self_string() << ": invalid message in delegate from " << msg.source()
                 << ": " << e.what();
        return;
    }
    if (inner->source() == UUID::nil()) {
        log_warn << self_string() << ": delegate message from " << msg.source()
                 << " wraps a message with nil source, dropping";
        return;
    }
    // With direct false, the original sender's last-seen time is not refreshed by a relay's
    // traffic.
    handle_msg(*inner, Datagram(rb, offset), false);
}

// ---- timers ---------------------------------------------------------------------------------

Date Proto::next_expiration(Timer t) const
{
    // A closed machine has no next expiry, so callers must check the state before rearming a
    // timer.
    if (state_ == S_CLOSED) ov_throw_fatal << "state() != S_CLOSED" << ": ";
    Date const now(Date::monotonic());
    switch (t) {
    case T_INACTIVITY: return now + inactive_check_period_;
    case T_RETRANS:
        // Gathering and installing resend on the join period, the other two states on the ordinary
        // one.
        switch (state_) {
        case S_LEAVING:
        case S_OPERATIONAL: return now + retrans_period_;
        case S_GATHER:
        case S_INSTALL: return now + join_retrans_period_;
        default: ov_throw_fatal;
        }
        break;
    case T_INSTALL:
        // Outside gather and install the timer stays in the list but never comes due, so
        // handle_timers() can rearm every kind the same way.
        return (state_ == S_GATHER || state_ == S_INSTALL) ? now + install_timeout_ : Date::max();
    case T_STATS: return now + stats_report_period_;
    }
    ov_throw_fatal;
    return Date::max(); // not reached
}

void Proto::cancel_timer(Timer t)
{
    // The list is ordered by expiry time, so finding a kind takes a full scan. erase() returns the
    // next element, which keeps the loop valid after a removal.
    for (auto i = timers_.begin(); i != timers_.end();) {
        if (i->second == t) {
            i = timers_.erase(i);
        } else {
            ++i;
        }
    }
}

void Proto::reset_timer(Timer t)
{
    // Removing the old entry first keeps at most one entry per kind, so rearming moves the expiry
    // instead of adding a second one.
    cancel_timer(t);
    timers_.insert(std::make_pair(next_expiration(t), t));
}

// Runs every timer that is due and returns when the next one expires, or Date::max() if there is
// nothing to wait for. With expiries at 100 and 250 and the clock at 120, the first runs and is
// rearmed, and the result is the earlier of its new expiry and 250.
Date Proto::handle_timers()
{
    // Read once for the whole call. Rearming uses a fresh clock reading plus a period, so a timer
    // with a positive period lands after this moment and the loop ends.
    Date const now(Date::monotonic());
    while (true) {
        if (timers_.empty()) {
            evs_log_debug(D_TIMERS) << "no timers set";
            return Date::max();
        }
        auto const first = timers_.begin();
        if (now < first->first) return first->first;
        Timer const t = first->second;
        // The kind is copied and the entry erased before the handler runs, so a handler that
        // changes timers_ can't leave an iterator dangling here.
        timers_.erase(first);
        switch (t) {
        case T_RETRANS: handle_retrans_timer(); break;
        case T_INACTIVITY: handle_inactivity_timer(); break;
        case T_INSTALL: handle_install_timer(); break;
        case T_STATS: handle_stats_timer(); break;
        }
        // A handler may close the machine, and next_expiration() throws in that state.
        if (state_ == S_CLOSED) return Date::max();
        reset_timer(t);
    }
}

void Proto::handle_stats_timer() { reset_stats(); }

// Calling it again replaces the earlier end time instead of adding to it. handle_msg() drops
// incoming messages while the field is set.
void Proto::isolate(Period period) { isolation_end_ = Date::monotonic() + period; }

// ---- statistics and status -------------------------------------------------------------------

void Proto::reset_stats()
{
    // Starts a new measuring interval for the histograms, the latency and the queue average. The
    // per-kind message counters are not touched and keep running.
    hs_agreed_.clear();
    hs_safe_.clear();
    hs_local_causal_.clear();
    safe_deliv_latency_.clear();
    send_queue_s_       = 0;
    n_send_queue_s_     = 0;
    last_stats_report_  = Date::monotonic();
}

std::string Proto::stats() const
{
    std::ostringstream os;
    double const secs =
        static_cast<double>((Date::monotonic() - last_stats_report_).get_nsecs()) / Period::Sec;
    os << "\n\tnodes " << current_view_.members().size();
    os << "\n\tagreed deliv hist {" << hs_agreed_ << "} ";
    os << "\n\tsafe deliv hist {" << hs_safe_ << "} ";
    os << "\n\tcaus deliv hist {" << hs_local_causal_ << "} ";
    // Both operands are cast so that the average keeps its fraction: a sum of 7 over 2 samples
    // gives 3.5, not 3.
    os << "\n\toutq avg " << static_cast<double>(send_queue_s_) / static_cast<double>(n_send_queue_s_);
    os << "\n\tsent {";
    for (int64_t v : sent_msgs_) os << v << ",";
    os << "}\n\tsent per sec {";
    for (size_t i = 0; i < 7; ++i) os << static_cast<double>(sent_msgs_[i]) / secs << ",";
    os << "}\n\trecvd { ";
    for (int64_t v : recvd_msgs_) os << v << ",";
    os << "}\n\trecvd per sec {";
    for (size_t i = 0; i < 7; ++i) os << static_cast<double>(recvd_msgs_[i]) / secs << ",";
    os << "}\n\tretransmitted " << retrans_msgs_ << " ";
    os << "\n\trecovered " << recovered_msgs_;
    os << "\n\tdelivered {";
    for (int64_t v : delivered_msgs_) os << v << ", ";
    int32_t n_delivered = 0;
    // Only these four orders enter the ratio, although the line above prints every slot. 50
    // delivered for 100 sent gives 0.5.
    for (int o : {O_UNRELIABLE, O_FIFO, O_AGREED, O_SAFE}) {
        n_delivered += static_cast<int32_t>(delivered_msgs_[o]);
    }
    int32_t n_sent = 0;
    for (int64_t v : sent_msgs_) n_sent += static_cast<int32_t>(v);
    os << "}\n\teff(delivered/sent) " << static_cast<double>(n_delivered) / static_cast<double>(n_sent);
    return os.str();
}

void Proto::handle_get_status(ov::Status& status) const
{
    status.insert("evs_state", to_string(state_));
    status.insert("evs_repl_latency", safe_deliv_latency_.to_string());

    std::ostringstream delayed;
    bool first = true;
    for (const auto& e : delayed_list_) {
        // An evicted node is listed only while it is still a member of the current view; after
        // that it shows up in evs_evict_list alone.
        if (is_evicted(e.first) && !current_view_.is_member(e.first)) continue;
        if (!first) delayed << ",";
        first = false;
        // Each entry reads uuid:address:count, with commas between entries; with no delayed nodes
        // the value is an empty string.
        delayed << e.first.full_str() << ":" << e.second.addr_ << ":"
                << e.second.state_change_cnt_;
    }
    status.insert("evs_delayed", delayed.str());

    std::ostringstream evicted;
    first = true;
    for (const auto& e : evict_list()) {
        if (!first) evicted << ",";
        first = false;
        evicted << e.first.full_str();
    }
    status.insert("evs_evict_list", evicted.str());

    if (info_mask_ & I_STATISTICS) {
        status.insert("evs_safe_hs", hs_safe_.to_string());
        status.insert("evs_causal_hs", hs_local_causal_.to_string());
        std::ostringstream avg;
        // Without samples this is 0/0, a NaN whose sign may be set; std::abs clears the sign, so
        // it prints as nan and not as -nan.
        avg << std::setprecision(15)
            << std::abs(static_cast<double>(send_queue_s_) / static_cast<double>(n_send_queue_s_));
        status.insert("evs_outq_avg", avg.str());
        status.insert("evs_sent_user", std::to_string(sent_msgs_[Message::EVS_T_USER]));
        status.insert("evs_sent_delegate", std::to_string(sent_msgs_[Message::EVS_T_DELEGATE]));
        status.insert("evs_sent_gap", std::to_string(sent_msgs_[Message::EVS_T_GAP]));
        status.insert("evs_sent_join", std::to_string(sent_msgs_[Message::EVS_T_JOIN]));
        status.insert("evs_sent_install", std::to_string(sent_msgs_[Message::EVS_T_INSTALL]));
        status.insert("evs_sent_leave", std::to_string(sent_msgs_[Message::EVS_T_LEAVE]));
        status.insert("evs_retransmitted", std::to_string(retrans_msgs_));
        status.insert("evs_recovered", std::to_string(recovered_msgs_));
        status.insert("evs_deliv_safe", std::to_string(delivered_msgs_[O_SAFE]));
    }
}

// handle_up() writes this dump when a handler throws, so it has to cope with a state caught in the
// middle of a change.
std::ostream& operator<<(std::ostream& os, const Proto& p)
{
    os << "evs::proto(" << p.self_string() << ", " << Proto::to_string(p.state_) << ") {\n";
    os << "current_view=" << p.current_view_ << ",\n";
    os << "input_map=" << *p.input_map_ << ",\n";
    os << "fifo_seq=" << p.fifo_seq_ << ",\n";
    os << "last_sent=" << p.last_sent_ << ",\n";
    os << "known:\n";
    for (const auto& e : p.known_) {
        os << e.first << " at " << p.get_address(e.first) << "\n" << e.second << "\n";
    }
    // The install message exists only during a view change and is tested first, whereas input_map_
    // is dereferenced above without a test and must be set.
    if (p.install_message_) os << "install msg=" << *p.install_message_ << "\n";
    os << " }";
    return os;
}

} // namespace evs
} // namespace tessel

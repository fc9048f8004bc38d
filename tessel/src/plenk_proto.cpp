// The link protocol machine of the group multicast transport.
#include "plenk_proto.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_uri.hpp"
#include "tessel/conf.hpp"
#include "tessel/datagram.hpp"

namespace tessel {
namespace plenk {

// These texts go out in FAIL messages, and handle_failed compares the received text with "evicted"
// and "duplicate uuid" exactly. If one of those two is reworded, a peer still using the old text
// sees just an ordinary failed link. The other two are only logged by the receiver.
const std::string plenk_proto_err_evicted("evicted");
const std::string plenk_proto_err_invalid_group("invalid group");
const std::string plenk_proto_err_duplicate_uuid("duplicate uuid");
const std::string plenk_proto_err_invalid_addr("invalid node address");

namespace {

// Indexed directly by State, so the order must follow the enum, as must the rows and columns of
// the table below. A new state needs an entry in each, and the range checks on S_CLOSED below must
// still cover it.
const char* const state_names[] = {"INIT", "HANDSHAKE_SENT", "HANDSHAKE_WAIT",
                                   "HANDSHAKE_RESPONSE_SENT", "OK", "FAILED", "CLOSED"};

// Rows: current state, columns: new state.
const bool allowed_changes[7][7] = {
    // INIT HS_SENT HS_WAIT HSR_SENT OK FAILED CLOSED
    {0, 1, 1, 0, 0, 1, 0}, // INIT
    {0, 0, 0, 0, 1, 1, 0}, // HANDSHAKE_SENT
    {0, 0, 0, 1, 0, 1, 0}, // HANDSHAKE_WAIT
    {0, 0, 0, 0, 1, 1, 0}, // HANDSHAKE_RESPONSE_SENT
    {0, 0, 0, 0, 1, 1, 1}, // OK
    {0, 0, 0, 0, 0, 1, 1}, // FAILED
    {0, 0, 0, 0, 0, 0, 0}, // CLOSED
};

} // namespace

bool is_link_address(const std::string& addr)
{
    try {
        ov::URI u(addr);
        if (u.get_scheme() != "tcp" && u.get_scheme() != "ssl") return false;
        return !u.get_host().empty() && !u.get_port().empty();
    } catch (const ov::Exception&) {
    } catch (const ov::NotSet&) {
    } catch (const ov::NotFound&) {
    }
    return false;
}

// All timestamps start at construction time, not at zero, so a new link does not look long silent.
// created_ is initialised from recv_tstamp_ and relies on being declared after it in the class.
Proto::Proto(LinkHost& host, int version, SocketPtr tp, const std::string& local_addr,
             const std::string& remote_addr, const std::string& mcast_addr, uint8_t local_segment,
             const std::string& group_name)
    : version_(version), handshake_uuid_(), remote_uuid_(), local_segment_(local_segment),
      remote_segment_(0), local_addr_(local_addr), remote_addr_(remote_addr), mcast_addr_(mcast_addr),
      group_name_(group_name), changed_(false), state_(S_INIT), propagate_remote_(false),
      tp_(std::move(tp)), link_map_(), send_tstamp_(ov::datetime::Date::monotonic()),
      recv_tstamp_(ov::datetime::Date::monotonic()), created_(recv_tstamp_), host_(host)
{}

Proto::~Proto()
{
    // The event loop may hold its own reference to the socket, so dropping tp_ alone need not
    // close it.
    if (tp_) tp_->close();
}

const char* Proto::to_string(State s)
{
    if (s < S_INIT || s > S_CLOSED) return "UNKNOWN";
    return state_names[s];
}

// The range check comes first because both values index the table. For example S_OK to S_CLOSED
// reads row 4, column 6 and is allowed, while S_INIT to S_OK reads row 0, column 4 and is not. The
// S_CLOSED row is all zero, so nothing leaves that state.
bool Proto::allowed(State from, State to)
{
    if (from < S_INIT || from > S_CLOSED || to < S_INIT || to > S_CLOSED) return false;
    return allowed_changes[from][to];
}

// S_OK to S_OK and S_FAILED to S_FAILED are legal changes, and callers depend on it: a repeated OK
// sets S_OK again, and code that sends a FAIL sets S_FAILED even when the send has already done
// so.
void Proto::set_state(State s)
{
    if (!allowed(state_, s)) {
        ov_throw_fatal << "Invalid state change: " << to_string(state_) << " -> " << to_string(s);
    }
    log_debug << *this << " from state: " << to_string(state_) << " to state: " << to_string(s);
    state_ = s;
}

void Proto::protocol_error(const std::string& what)
{
    // A closed link may not become S_FAILED. Without this test set_state would raise its fatal
    // error in place of EPROTO, and a peer's fault would stop the node.
    if (allowed(state_, S_FAILED)) set_state(S_FAILED);
    ov_throw_error(EPROTO) << what;
    std::abort(); // not reached: the error throws
}

// A send error is not thrown; it shows only as state_ being S_FAILED on return. Callers that want
// to move on to another state must therefore test state_ first, since S_FAILED leads only to
// itself or S_CLOSED. With ignore_no_buffer_space, ENOBUFS drops the message and leaves the state
// alone.
void Proto::send_msg(const Message& msg, bool ignore_no_buffer_space)
{
    ov::Buffer buf;
    (void)serialize(msg, buf);
    const Datagram dg(buf);
    const int      err = tp_->send(msg.segment_id(), dg);
    if (err == 0 || (err == ENOBUFS && ignore_no_buffer_space)) return;
    log_debug << "Send failed: " << std::strerror(err);
    set_state(S_FAILED);
}

void Proto::send_handshake()
{
    // The connecting side copies this UUID in handle_handshake. When a node has connected to
    // itself, both of its links then carry the same one, which is how is_own recognises the case.
    handshake_uuid_ = UUID(nullptr, 0);
    send_msg(Message(version_, Message::PLENK_T_HANDSHAKE, handshake_uuid_, host_.uuid(), local_segment_),
             false);
    // A send that failed has left the link S_FAILED already.
    if (state_ != S_FAILED) set_state(S_HANDSHAKE_SENT);
}

// Sends nothing. It must run before the peer's handshake is handled, because handle_handshake
// accepts one only in S_HANDSHAKE_WAIT and otherwise fails the link.
void Proto::wait_handshake()
{
    if (state_ != S_INIT) ov_throw_fatal << "Invalid state: " << to_string(state_);
    set_state(S_HANDSHAKE_WAIT);
}

void Proto::handle_message(const Message& msg)
{
    switch (msg.type()) {
    case Message::PLENK_T_HANDSHAKE: handle_handshake(msg); break;
    case Message::PLENK_T_HANDSHAKE_RESPONSE: handle_handshake_response(msg); break;
    case Message::PLENK_T_OK: handle_ok(msg); break;
    case Message::PLENK_T_FAIL: handle_failed(msg); break;
    case Message::PLENK_T_TOPOLOGY_CHANGE: handle_topology_change(msg); break;
    case Message::PLENK_T_KEEPALIVE: handle_keepalive(msg); break;
    // Fatal, unlike the peer faults in the handlers: callers must sort out user messages before
    // coming here.
    default: ov_throw_fatal << "invalid message type: " << int(msg.type());
    }
}

void Proto::handle_handshake(const Message& hs)
{
    if (state_ != S_HANDSHAKE_WAIT) protocol_error(std::string("Invalid state: ") + to_string(state_));
    if (hs.version() != version_) {
        log_warn << "incompatible protocol version: " << hs.version();
        // A version mismatch ends the link quietly, with neither a FAIL to the peer nor an
        // exception, so the caller has to look at the state.
        set_state(S_FAILED);
        return;
    }
    if (hs.source_uuid() == UUID::nil() || hs.handshake_uuid() == UUID::nil()) {
        protocol_error("handshake without node or handshake UUID");
    }
    // The UUIDs are stored before validation because the host's checks receive only this link and
    // read them from it.
    handshake_uuid_ = hs.handshake_uuid();
    remote_uuid_    = hs.source_uuid();
    remote_segment_ = hs.segment_id();
    if (!validate_handshake_uuid()) return;
    send_msg(Message(version_, Message::PLENK_T_HANDSHAKE_RESPONSE, handshake_uuid_, host_.uuid(),
                     local_addr_, group_name_, local_segment_),
             false);
    if (state_ != S_FAILED) set_state(S_HANDSHAKE_RESPONSE_SENT);
}

// The view file goes first, since the throw ends the function. Left in place, it would give the
// restarted node the same UUID again.
void Proto::duplicate_uuid_fatal()
{
    host_.remove_viewstate_file();
    ov_throw_fatal << "A node with the same UUID already exists in the cluster. "
                   << "Removing orvview.dat file, this node will generate a new "
                   << "UUID when restarted.";
    std::abort(); // not reached: the fatal error throws
}

// Runs on both sides, after the remote UUID is stored. Whenever it returns false the link is
// already S_FAILED, so callers simply return.
bool Proto::validate_handshake_uuid()
{
    // This test must precede the next one: a link to ourselves also carries our own UUID and would
    // otherwise be taken for a clash with another node.
    if (host_.is_own(this)) {
        log_info << host_.self_string() << " Found matching local endpoint for a connection, "
                 << "blacklisting address " << remote_addr_;
        host_.blacklist(this);
        set_state(S_FAILED);
        return false;
    }
    // A peer that claims our UUID.  Before our first primary view this node may be the
    // copy (a saved view file taken from another node), but only the answer of a node
    // it connected to may stop it: on a link we opened, the handshake goes on and the
    // accepting side answers "duplicate uuid" (handle_failed).  Anything else is a
    // stranger's word, which anyone can send after our own handshake told it our UUID:
    // the link fails with "duplicate uuid", the node and its view file stay.
    if (remote_uuid_ == host_.uuid() && !host_.prim_view_reached() && state_ == S_HANDSHAKE_WAIT) {
        return true;
    }
    if (host_.is_not_own_and_duplicate_exists(this)) {
        evict_duplicate_uuid();
        return false;
    }
    return true;
}

void Proto::handle_handshake_response(const Message& hs)
{
    // Kept outside the try block, so that EPROTO reaches the caller instead of being answered as
    // an invalid address.
    if (state_ != S_HANDSHAKE_SENT) protocol_error(std::string("Invalid state: ") + to_string(state_));
    try {
        if (hs.group_name() != group_name_) {
            log_info << "handshake failed, my group: '" << group_name_ << "', peer group: '"
                     << hs.group_name() << "'";
            send_msg(Message(version_, Message::PLENK_T_FAIL, host_.uuid(), local_segment_,
                             plenk_proto_err_invalid_group),
                     false);
            set_state(S_FAILED);
            return;
        }
        if (hs.source_uuid() == UUID::nil()) ov_throw_error(EINVAL) << "nil source UUID";
        remote_uuid_    = hs.source_uuid();
        remote_segment_ = hs.segment_id();
        const ov::URI remote(tp_->remote_addr());
        const ov::URI announced(hs.node_address());
        const std::string scheme = remote.get_scheme();
        const std::string host   = remote.get_host();
        const std::string port   = announced.get_port();
        if (scheme.empty() || host.empty() || port.empty()) ov_throw_error(EINVAL) << "missing part";
        remote_addr_ = uri_string(scheme, host, port);
        if (host_.is_evicted(remote_uuid_)) {
            log_info << "peer " << remote_uuid_ << " from " << remote_addr_
                     << " has been evicted out, rejecting connection";
            evict();
            return;
        }
        if (!validate_handshake_uuid()) return;
        propagate_remote_ = true;
        // An empty error text leaves out the optional 64-byte field, so this OK is the 20-byte
        // header alone.
        send_msg(Message(version_, Message::PLENK_T_OK, host_.uuid(), local_segment_, ""), false);
        if (state_ != S_FAILED) set_state(S_OK);
    } catch (...) {
        std::string what = "unknown error";
        try {
            // Rethrows the current exception to sort it by type. The last handler keeps "unknown
            // error", so whatever was thrown, the peer still gets its FAIL.
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (const ov::NotSet&) {
            what = "part not set";
        } catch (const ov::NotFound&) {
            what = "not found";
        } catch (...) {
        }
        log_warn << "Parsing peer address '" << hs.node_address() << "' failed: " << what;
        send_msg(Message(version_, Message::PLENK_T_FAIL, host_.uuid(), local_segment_,
                         plenk_proto_err_invalid_addr),
                 false);
        set_state(S_FAILED);
    }
}

// An OK either completes the connecting side's handshake or answers a keepalive. In
// S_HANDSHAKE_SENT the remote UUID is still nil, as only a handshake response sets it there, so an
// OK in that state always ends in an error.
void Proto::handle_ok(const Message&)
{
    if (state_ == S_OK) {
        log_debug << "handshake ok: " << *this;
    } else if (state_ != S_HANDSHAKE_SENT && state_ != S_HANDSHAKE_RESPONSE_SENT) {
        protocol_error(std::string("Invalid state change: ") + to_string(state_) + " -> " +
                       to_string(S_OK));
    } else if (remote_uuid_ == UUID::nil()) {
        // An OK in place of the handshake response: the peer never said who it is.
        protocol_error("handshake ok from an unidentified peer");
    } else if (remote_uuid_ == host_.uuid()) {
        // Our own UUID, let through for the accepting side to judge: it must have
        // answered "duplicate uuid"; a link to ourselves never becomes established.
        protocol_error("handshake ok from a peer with our UUID");
    }
    propagate_remote_ = true;
    set_state(S_OK);
}

void Proto::handle_failed(const Message& msg)
{
    log_warn << "handshake with " << remote_uuid_ << " " << remote_addr_ << " failed: '"
             << msg.error() << "'";
    // The protocol sends these two only as the accepting side's answer to the handshake
    // response of the connecting side, so only a link that this node opened and that
    // has sent its response takes them to heart.  On a link that connected to us
    // (HANDSHAKE_SENT) anyone could send them before showing anything, and on an
    // established link no node sends them: there they end only this link.
    const bool answered = state_ == S_HANDSHAKE_RESPONSE_SENT;
    // The answered flag has to be read before set_state overwrites state_. A closed link is
    // diverted here because its change to S_FAILED would be fatal.
    if (state_ == S_CLOSED) protocol_error("FAIL on a closed link");
    set_state(S_FAILED);
    if (!answered) return;
    if (msg.error() == plenk_proto_err_evicted) {
        host_.remove_viewstate_file();
        ov_throw_fatal << "this node has been evicted out of the cluster, "
                       << "tessel backend restart is required";
    }
    if (msg.error() == plenk_proto_err_duplicate_uuid) {
        // Before the first primary view the clash stops this node; afterwards only the link is
        // lost.
        if (!host_.prim_view_reached()) duplicate_uuid_fatal();
        log_warn << "Received duplicate UUID error from other node "
                 << "while in primary component. This may mean that "
                 << "this node's IP address has changed. Will close "
                 << "connection and keep on retrying";
    }
}

// The text stops the peer's node only if its link is in S_HANDSHAKE_RESPONSE_SENT; in other states
// handle_failed ends just the link.
void Proto::evict()
{
    send_msg(Message(version_, Message::PLENK_T_FAIL, host_.uuid(), local_segment_,
                     plenk_proto_err_evicted),
             false);
    set_state(S_FAILED);
}

void Proto::evict_duplicate_uuid()
{
    send_msg(Message(version_, Message::PLENK_T_FAIL, host_.uuid(), local_segment_,
                     plenk_proto_err_duplicate_uuid),
             false);
    set_state(S_FAILED);
}

// A full send buffer is tolerated, as a skipped keepalive does no harm to the protocol; other send
// errors fail the link.
void Proto::send_keepalive()
{
    log_debug << "sending keepalive: " << *this;
    send_msg(Message(version_, Message::PLENK_T_KEEPALIVE, host_.uuid(), local_segment_, ""), true);
}

// The reply is an OK, not another keepalive. handle_ok sends nothing back, so the exchange stops
// after one round.
void Proto::handle_keepalive(const Message&)
{
    log_debug << "keepalive: " << *this;
    send_msg(Message(version_, Message::PLENK_T_OK, host_.uuid(), local_segment_, ""), true);
}

// um should hold one address per UUID: a LinkMap can keep the same UUID under two addresses, but
// the node list is keyed by UUID alone. Multicast addresses are sent empty.
void Proto::send_topology_change(const LinkMap& um)
{
    Message::NodeList nl;
    for (LinkMap::const_iterator i = um.begin(); i != um.end(); ++i) {
        if (i->uuid() == UUID::nil() || i->addr().empty()) {
            // The receiver would fail the link over such an entry, so it is caught here as a local
            // error.
            ov_throw_fatal << "nil uuid or empty address";
        }
        nl.insert_unique(std::make_pair(i->uuid(), Node(i->addr(), "")));
    }
    send_msg(Message(version_, Message::PLENK_T_TOPOLOGY_CHANGE, host_.uuid(), group_name_, nl), false);
}

void Proto::handle_topology_change(const Message& msg)
{
    if (state_ != S_OK) {
        protocol_error(std::string("topology change in state ") + to_string(state_));
    }
    // Built aside and swapped in at the end, so a bad entry leaves the previous link_map_ and
    // changed_ as they were.
    LinkMap new_map;
    const Message::NodeList& nl = msg.node_list();
    for (Message::NodeList::const_iterator i = nl.begin(); i != nl.end(); ++i) {
        const UUID& uuid = Message::NodeList::key(i);
        const Node& node = Message::NodeList::value(i);
        if (uuid == UUID::nil() || !is_link_address(node.addr())) {
            protocol_error("topology change with a bad entry " + uuid.short_str() + " '" +
                           node.addr() + "'");
        }
        // The peer's own entry can supply its multicast address, but only while none is known; a
        // later, different one is ignored.
        if (uuid == remote_uuid_ && mcast_addr_.empty() && !node.mcast_addr().empty()) {
            mcast_addr_ = node.mcast_addr();
        }
        new_map.insert(Link(uuid, node.addr(), node.mcast_addr()));
    }
    // Link equality covers UUID and address only. An update that alters just a multicast address
    // is stored without setting changed_. The flag stays set until check_changed_and_reset clears
    // it.
    if (new_map != link_map_) changed_ = true;
    link_map_ = new_map;
}

std::ostream& operator<<(std::ostream& os, const Proto& p)
{
    // The segments are cast to int because a uint8_t would be printed as a character.
    return os << "v=" << p.version_ << "," << "hu=" << p.handshake_uuid_ << ","
              << "lu=" << p.host_.uuid() << "," << "ru=" << p.remote_uuid_ << ","
              << "ls=" << int(p.local_segment_) << "," << "rs=" << int(p.remote_segment_) << ","
              << "la=" << p.local_addr_ << "," << "ra=" << p.remote_addr_ << ","
              << "mc=" << p.mcast_addr_ << "," << "gn=" << p.group_name_ << ","
              << "ch=" << int(p.changed_) << "," << "st=" << Proto::to_string(p.state_) << ","
              << "pr=" << int(p.propagate_remote_) << "," << "tp=" << static_cast<const void*>(p.tp_.get())
              << "," << "rts=" << p.recv_tstamp_.get_utc() << "," << "sts=" << p.send_tstamp_.get_utc();
}

} // namespace plenk
} // namespace tessel

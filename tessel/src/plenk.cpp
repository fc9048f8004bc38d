// The group multicast transport: set-up, links, peer address lists, stable views and
// run-time parameters.  The data path and the periodic check are in plenk_data.cpp.
#include "plenk.hpp"

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_resolver.hpp"
#include "ov_uri.hpp"
#include "tessel/conf.hpp"
#include "tessel/view.hpp"

namespace tessel {

using plenk::Proto;
using plenk::ProtoMap;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

// Takes the host part of an address string, or "" when the URI has none. Only NotSet is caught, so
// an address that does not parse still throws to the caller.
std::string host_of(const std::string& addr)
{
    try {
        return ov::URI(addr).get_host();
    } catch (const ov::NotSet&) {
        return "";
    }
}

} // namespace

// One-line form of an address entry for logs. The maximum retry count is left out, so the line
// alone does not tell whether the entry is used up.
std::ostream& operator<<(std::ostream& os, const Plenk::AddrEntry& ae)
{
    return os << ae.uuid() << " last_seen=" << ae.last_seen() << " next_reconnect=" << ae.next_reconnect()
              << " retry_cnt=" << ae.retry_cnt();
}

// Works in a fixed order: read the settings, parse the initial peers, settle the listen address
// and port, remove this node from its own peer list, settle the multicast address, then write the
// effective values back to the configuration. No socket is opened here; that is left to connect().
// A null uuid makes the node generate its own. The object throws from here on a missing group or a
// bad address, so its destructor does not run in that case.
Plenk::Plenk(Protonet& pnet, const ov::URI& uri, const UUID* uuid)
    : Transport(pnet, uri),
      version_(check_range(Conf::PlenkVersion, param<int>(conf_, uri, Conf::PlenkVersion, "0"), 0,
                           max_version_ + 1)),
      segment_(static_cast<uint8_t>(
          check_range(Conf::PlenkSegment, param<int>(conf_, uri, Conf::PlenkSegment, "0"), 0, 255))),
      my_uuid_(uuid ? *uuid : UUID(nullptr, 0)),
      use_ssl_(param<bool>(conf_, uri, "socket.ssl", "false")),
      group_name_(param<std::string>(conf_, uri, Conf::PlenkGroup, "")),
      listen_addr_(param<std::string>(conf_, uri, Conf::PlenkListenAddr, get_scheme(use_ssl_) + "://0.0.0.0")),
      initial_addrs_(), mcast_addr_(param<std::string>(conf_, uri, Conf::PlenkMCastAddr, "")), bind_ip_(),
      mcast_ttl_(check_range(Conf::PlenkMCastTTL, param<int>(conf_, uri, Conf::PlenkMCastTTL, "1"), 1, 256)),
      listener_(nullptr), mcast_(), pending_addrs_(), remote_addrs_(), addr_blacklist_(), relaying_(false),
      isolate_(0), prim_view_reached_(false), proto_map_(std::make_unique<ProtoMap>()), relay_set_(), segment_map_(),
      self_index_(std::numeric_limits<size_t>::max()),
      time_wait_(param<Period>(conf_, uri, Conf::PlenkTimeWait, Defaults::PlenkTimeWait)),
      check_period_("PT0.5S"),
      peer_timeout_(param<Period>(conf_, uri, Conf::PlenkPeerTimeout, Defaults::PlenkPeerTimeout)),
      handshake_timeout_(param<Period>(conf_, uri, Conf::PlenkHandshakeTimeout, Defaults::PlenkHandshakeTimeout)),
      max_handshake_links_(check_range(Conf::PlenkMaxHandshakeLinks,
                                       param<int>(conf_, uri, Conf::PlenkMaxHandshakeLinks,
                                                  Defaults::PlenkMaxHandshakeLinks),
                                       1, INT_MAX)),
      max_initial_reconnect_attempts_(param<int>(conf_, uri, Conf::PlenkMaxInitialReconnectAttempts,
                                                 std::to_string(max_retry_cnt_))),
      next_check_(Date::monotonic())
{
    log_info << "Plenk version " << version_;
    // The group name is the one setting without a usable default, so an empty one stops the set-up
    // before any address is resolved.
    if (group_name_.empty()) {
        ov_throw_error(EINVAL) << "Group not defined in URL: " << uri_.to_string();
    }
    set_initial_addr(uri_);
    try {
        // An option in the URI wins over the value the initializer list took; without one that
        // value stays.
        listen_addr_ = uri_.get_option(Conf::PlenkListenAddr);
    } catch (const ov::NotFound&) {
    }
    ov::URI listen_uri("tcp://0.0.0.0");
    {
        // Only an address without a scheme gets one; any other that does not parse
        // is the operator's to mend, with the parser's reason.
        std::string const given = listen_addr_;
        // The missing scheme follows use_ssl_, so a bare host gets the same scheme as the
        // addresses this node connects to.
        if (listen_addr_.find("://") == std::string::npos) {
            listen_addr_ = uri_string(get_scheme(use_ssl_), listen_addr_);
        }
        try {
            listen_uri = ov::URI(listen_addr_);
        } catch (const ov::Exception& e) {
            // The message quotes the text as it was given and not listen_addr_, which may have had
            // a scheme added by now.
            ov_throw_error(EINVAL) << "Bad value '" << given << "' for '" << Conf::PlenkListenAddr
                                   << "': " << e.reason();
        } catch (const ov::NotFound&) {
            ov_throw_error(EINVAL) << "Bad value '" << given << "' for '" << Conf::PlenkListenAddr
                                   << "': the port number is too long";
        }
    }
    std::string scheme;
    try {
        scheme = listen_uri.get_scheme();
    } catch (const ov::NotSet&) {
    }
    // A URI without a scheme leaves the string empty and is refused here together with unsupported
    // schemes.
    if (scheme != "tcp" && scheme != "ssl") {
        ov_throw_error(EINVAL) << "listen addr '" << listen_addr_ << "' does not specify supported protocol";
    }
    // With a specific listen address, outgoing connects are bound to the same host (see
    // plenk_connect). With the wildcard address bind_ip_ stays empty and no interface is set for
    // them.
    if (!ov::net::resolve(listen_uri).get_addr().is_anyaddr()) bind_ip_ = listen_uri.get_host();

    std::string port;
    // The port is looked for in the listen address, then in the base port setting, then in the
    // group URI, and last in the built-in default. An explicit port in the listen address is not
    // appended again.
    try {
        port = listen_uri.get_port();
    } catch (const ov::NotSet&) {
        try {
            port = conf_.get(BASE_PORT_KEY);
        } catch (const ov::NotFound&) {
        } catch (const ov::NotSet&) {
        }
        if (port.empty()) {
            try {
                port = uri_.get_port();
            } catch (const ov::NotSet&) {
                port = Defaults::PlenkTcpPort;
            }
        }
        listen_addr_ += ":" + port;
    }
    // The chosen port is stored as the base port, so that later lookups, such as the one in
    // set_initial_addr for a URI given to connect(), find the port this node really settled on.
    if (conf_.has(BASE_PORT_KEY)) {
        conf_.set(BASE_PORT_KEY, port);
    } else {
        conf_.add(BASE_PORT_KEY, port);
    }
    // Must come before the erase below: the initial addresses were stored in resolved form, and
    // the strings are compared as text. An unresolved host name would not match its own entry, and
    // the node would take itself for a peer.
    listen_addr_ = resolved(listen_addr_);
    if (initial_addrs_.erase(listen_addr_) > 0) {
        log_debug << "removing own listen address '" << listen_addr_ << "' from initial address list";
    }
    if (!mcast_addr_.empty()) {
        // The multicast port starts as the listen port, is replaced by a non-empty configured
        // value, and that in turn by an option in the URI.
        std::string mport = port;
        try {
            const std::string v = conf_.get(Conf::PlenkMCastPort);
            if (!v.empty()) mport = v;
        } catch (const ov::NotFound&) {
        } catch (const ov::NotSet&) {
        }
        try {
            mport = uri_.get_option(Conf::PlenkMCastPort);
        } catch (const ov::NotFound&) {
        }
        mcast_addr_ = ov::net::resolve(ov::URI(uri_string("udp", mcast_addr_, mport))).to_string();
    }
    log_info << self_string() << " listening at " << listen_addr_;
    log_info << self_string() << " multicast: " << mcast_addr_ << ", ttl: " << mcast_ttl_;

    // What is written back are the resolved and checked values, so a reader of the configuration
    // sees what is in force and not what was typed.
    conf_.set(Conf::PlenkListenAddr, listen_addr_);
    conf_.set(Conf::PlenkMCastAddr, mcast_addr_);
    conf_.set(Conf::PlenkVersion, std::to_string(version_));
    conf_.set(Conf::PlenkTimeWait, (std::ostringstream() << time_wait_).str());
    conf_.set(Conf::PlenkMCastTTL, std::to_string(mcast_ttl_));
    conf_.set(Conf::PlenkPeerTimeout, (std::ostringstream() << peer_timeout_).str());
    conf_.set(Conf::PlenkSegment, std::to_string(segment_));
    // This key and the next are written only when the configuration already has them.
    if (conf_.has(Conf::PlenkHandshakeTimeout)) {
        conf_.set(Conf::PlenkHandshakeTimeout, (std::ostringstream() << handshake_timeout_).str());
    }
    if (conf_.has(Conf::PlenkMaxHandshakeLinks)) {
        conf_.set(Conf::PlenkMaxHandshakeLinks, std::to_string(max_handshake_links_));
    }
}

// A non-null listener_ means the transport is still connected, since close() sets it to null and
// raises a fatal error when it is null already. Exceptions are caught because one leaving a
// destructor would end the process. The last loop frees the links that remain if close() was
// skipped or stopped halfway; after a full close() the map is empty.
Plenk::~Plenk()
{
    if (listener_ != nullptr) {
        try {
            close(false);
        } catch (const std::exception& e) {
            log_warn << "closing transport failed: " << e.what();
        }
    }
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) delete i->second;
}

std::string Plenk::resolved(const std::string& addr) const
{
    std::string r = ov::net::resolve(ov::URI(addr)).to_string();
    if (use_ssl_) r.replace(0, 3, "ssl");
    return r;
}

std::string Plenk::self_string() const
{
    std::ostringstream os;
    os << "(" << my_uuid_ << ", '" << listen_addr_ << "')";
    return os.str();
}

void Plenk::remove_viewstate_file() const { ViewState::remove_file(conf_); }

// Adds each usable host of the URI's authority list to initial_addrs_ in resolved form. The set
// drops repeated addresses, for instance two names of one host. It adds to what is there and does
// not clear it, so connect(uri) extends the list the constructor made.
void Plenk::set_initial_addr(const ov::URI& uri)
{
    const ov::URI::AuthorityList& al = uri.get_authority_list();
    for (ov::URI::AuthorityList::const_iterator i = al.begin(); i != al.end(); ++i) {
        std::string host;
        try {
            host = i->host();
        } catch (const ov::NotSet&) {
            ov_throw_error(EINVAL) << "Unset host in URL " << uri.to_string();
        }
        // An empty or wildcard host names no peer and is skipped. find() gives the largest size_t
        // when the text is absent, so "<= 1" holds just for a match at index 0 or 1, the latter
        // for a host that starts with a bracket.
        if (host.empty() || host == "0.0.0.0" || host.find("::/128") <= 1) continue;
        std::string port;
        try {
            port = i->port();
        } catch (const ov::NotSet&) {
            try {
                port = conf_.get(BASE_PORT_KEY);
            } catch (const ov::NotFound&) {
            } catch (const ov::NotSet&) {
            }
            if (port.empty()) port = Defaults::PlenkTcpPort;
        }
        const std::string s = uri_string(get_scheme(use_ssl_), host, port);
        std::string       addr;
        try {
            addr = resolved(s);
        } catch (const ov::Exception&) {
            // One name that cannot be resolved does not stop the start: the node can still join
            // through the other addresses.
            log_warn << "Failed to resolve " << s;
            continue;
        }
        const std::string scheme = ov::URI(addr).get_scheme();
        if (scheme != "tcp" && scheme != "ssl") {
            ov_throw_error(EINVAL) << "initial addr '" << addr << "' is not valid";
        }
        log_debug << self_string() << " initial addr: " << addr;
        initial_addrs_.insert(addr);
    }
}

// A node that may not start a primary component by itself needs someone to join, so an empty list
// is fatal for it. With start_prim set an empty list is fine.
void Plenk::connect_precheck(bool start_prim)
{
    if (!start_prim && initial_addrs_.empty()) ov_throw_fatal << "No address to connect";
}

// Puts the transport on the protocol stack, starts listening, then connects to the peers. Each
// failure undoes what was done before it and throws again, so the caller finds the object
// unconnected and listener_ null.
void Plenk::connect()
{
    pstack_.push_proto(this);
    log_debug << "plenk " << my_uuid_ << " connect";
    ov::URI listen_uri(listen_addr_);
    listen_uri.set_query_param("tcp.non_blocking", "1", true);
    listener_ = pnet_.acceptor(listen_uri);
    try {
        listener_->listen(listen_uri);
    } catch (...) {
        // close() is not used at this point: just the listener and the stack entry exist so far,
        // and these two are undone by hand.
        delete listener_;
        listener_ = nullptr;
        pstack_.pop_proto(this);
        throw;
    }
    // A listen port of 0 lets the system choose: announce and compare the real one.
    if (ov::URI(listen_addr_).get_port() == "0") {
        // Has to happen before connect_peers(), because insert_address() and plenk_connect()
        // recognise this node by comparing with listen_addr_.
        listen_addr_ = listener_->listen_addr();
        if (use_ssl_) listen_addr_.replace(0, 3, "ssl");
    }
    try {
        connect_peers();
    } catch (...) {
        // Leave nothing listening or stacked behind a connect that failed.
        close(false);
        throw;
    }
}

// Opens the multicast socket if an address is set, then starts a connect to each initial address.
// An address enters the pending list before its connect, so if the attempt fails at once the entry
// is there for reconnect() to try again.
void Plenk::connect_peers()
{
    if (!mcast_addr_.empty()) {
        ov::URI mcast_uri(mcast_addr_ + "?" + Socket::OptIfAddr + "=" + host_of(listen_addr_) + "&" +
                          Socket::OptNonBlocking + "=1&" + Socket::OptMcastTTL + "=" +
                          std::to_string(mcast_ttl_));
        try {
            mcast_ = pnet_.socket(mcast_uri);
            mcast_->connect(mcast_uri);
        } catch (const std::bad_cast& e) {
            // The socket layer's different exception types are turned into one EINVAL that names
            // the address; connect() then closes everything.
            ov_throw_error(EINVAL) << "multicast address '" << mcast_uri.to_string() << "': " << e.what();
        } catch (const std::out_of_range& e) {
            ov_throw_error(EINVAL) << "multicast address '" << mcast_uri.to_string() << "': " << e.what();
        } catch (const ov::NotFound&) {
            ov_throw_error(EINVAL) << "multicast address '" << mcast_uri.to_string() << "' not found";
        }
    }
    for (std::set<std::string>::const_iterator i = initial_addrs_.begin(); i != initial_addrs_.end(); ++i) {
        // The nil UUID says that the node behind the address is not known yet; it is learned when
        // the link is established.
        insert_address(*i, UUID::nil(), pending_addrs_);
        AddrList::iterator ai = pending_addrs_.find(*i);
        // Initial addresses get max_retry_cnt_ whatever max_initial_reconnect_attempts_ says; that
        // setting is for addresses learned from peers or added at run time.
        if (ai != pending_addrs_.end()) AddrList::value(ai).set_max_retries(static_cast<int>(max_retry_cnt_));
        plenk_connect(*i);
    }
}

void Plenk::connect(const ov::URI& uri)
{
    set_initial_addr(uri);
    connect();
}

// Takes the transport off the stack, then closes the sockets and frees all links. Calling it
// without a listener is fatal, so it works once per connect. The initial addresses and the
// blacklist are kept, and a later connect() starts from the same initial list.
void Plenk::close(bool)
{
    log_debug << "plenk " << my_uuid_ << " close";
    pstack_.pop_proto(this);
    if (mcast_) mcast_->close();
    if (listener_ == nullptr) ov_throw_fatal << "listener_ != 0" << ": ";
    listener_->close();
    delete listener_;
    listener_ = nullptr;
    // The segment map and the relay set hold plain pointers to the links, so both are emptied
    // before the links are deleted.
    segment_map_.clear();
    relay_set_.clear();
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) delete i->second;
    proto_map_->clear();
    pending_addrs_.clear();
    remote_addrs_.clear();
    prim_view_reached_ = false;
}

// Closes the links to one node and keeps it from coming back for time_wait_; the transport itself
// stays up.
void Plenk::close(const UUID& uuid) { plenk_forget(uuid, time_wait_); }

void Plenk::listen() { ov_throw_fatal << "plenk transport listen not implemented"; }

Transport* Plenk::accept()
{
    ov_throw_fatal << "plenk transport accept not implemented";
    return nullptr;
}

// Asks the listener instead of returning listen_addr_, so it works only while connected; otherwise
// it throws ENOTCONN.
std::string Plenk::listen_addr() const
{
    if (listener_ == nullptr) ov_throw_error(ENOTCONN) << "not connected";
    return listener_->listen_addr();
}

// The payload left in a network packet once this layer's own header has taken its part; upper
// layers size their messages by it.
size_t Plenk::mtu() const { return pnet_.mtu() - plenk::Message::header_size_; }

// The list is keyed by address, so finding a node means a scan. If a node has several addresses
// the first in key order is returned. Pending addresses are not searched, and an unknown node
// gives "".
std::string Plenk::handle_get_address(const UUID& uuid) const
{
    for (AddrList::const_iterator i = remote_addrs_.begin(); i != remote_addrs_.end(); ++i) {
        if (AddrList::value(i).uuid() == uuid) return AddrList::key(i);
    }
    return "";
}

// Detects a connection from this node to itself. Both of its ends are links in the same map, so
// the peer has our UUID and another link carries the same handshake UUID. Our UUID without such a
// partner is not enough: that is another node using it, which the next method reports.
bool Plenk::is_own(const Proto* p) const
{
    if (p->remote_uuid() != my_uuid_) return false;
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        if (i->second != p && i->second->handshake_uuid() == p->handshake_uuid()) return true;
    }
    return false;
}

// True when another node uses a UUID that is already taken: either ours, or that of a linked peer
// at a different address. A second link to the same peer at the same address is no clash. The
// first loop rules out both ends of one connection, which share a handshake UUID.
bool Plenk::is_not_own_and_duplicate_exists(const Proto* p) const
{
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        if (i->second != p && i->second->handshake_uuid() == p->handshake_uuid()) return false;
    }
    if (p->remote_uuid() == my_uuid_) return true;
    // The answer comes from the first other link with this UUID; further ones are not compared.
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        if (i->second != p && i->second->remote_uuid() == p->remote_uuid()) {
            return i->second->remote_addr() != p->remote_addr();
        }
    }
    return false;
}

// Drops the address from the initial and pending lists, so it is not tried again from there, and
// records it so that update_addresses() does not learn it anew from a peer's link list.
void Plenk::blacklist(const Proto* p)
{
    initial_addrs_.erase(p->remote_addr());
    pending_addrs_.erase(p->remote_addr());
    addr_blacklist_.insert(
        std::make_pair(p->remote_addr(), AddrEntry(Date::monotonic(), Date::monotonic(), p->remote_uuid())));
}

void Plenk::isolation_fatal() const
{
    ov_throw_fatal << "Tessel backend termination was " << "requested by setting plenk.isolate=2.";
    std::abort(); // not reached: the fatal error throws
}

// Takes one connection from the listener and makes a link for it. The accepting side speaks first:
// it sends the handshake, while the connecting side waits for one in plenk_connect(). A failed
// accept is logged and costs nothing but that connection.
void Plenk::plenk_accept()
{
    SocketPtr tp;
    try {
        tp = listener_->accept();
    } catch (const ov::Exception& e) {
        log_warn << e.what();
        return;
    }
    // The connection is accepted and then closed, since leaving it in the listener's queue would
    // keep the peer waiting.
    if (isolate_ == 1) {
        log_debug << "dropping accepted socket due to isolation";
        tp->close();
        return;
    }
    if (isolate_ == 2) isolation_fatal();
    // The remote address is empty for now: an incoming connection does not tell on which port its
    // peer listens.
    Proto* p = new Proto(*this, version_, tp, listener_->listen_addr(), "", mcast_addr_, segment_, group_name_);
    if (!proto_map_->insert(std::make_pair(tp->id(), p)).second) {
        delete p;
        ov_throw_fatal << "Failed to add peer to map";
    }
    // Runs after the insert so that the new link is looked at together with the older ones.
    cap_handshake_links();
    if (tp->state() == Socket::S_CONNECTED) {
        // A socket still connecting cannot carry the handshake yet; handle_connected() sends it
        // when the socket is ready.
        p->send_handshake();
    } else {
        log_debug << "accepted socket is connecting";
    }
    log_debug << "handshake sent";
}

void Plenk::cap_handshake_links()
{
    // Anyone can connect and then say nothing useful: each such link holds a descriptor
    // and a receive buffer.  The oldest goes first, since a peer of the group finishes
    // its handshake in a few round trips.  Our own connects are not counted, so that
    // strangers cannot push them out.
    for (;;) {
        // Counting starts again after each closing, because handle_failed() erases the link and,
        // through update_addresses(), perhaps others, so no iterator or count is kept. With a
        // limit of 2 and 4 such links, the passes see 4, 3 and 2, and two links are closed.
        int    n      = 0;
        Proto* oldest = nullptr;
        for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
            Proto* p = i->second;
            if (!p->accepted_in_handshake()) continue;
            ++n;
            if (oldest == nullptr || p->created() < oldest->created()) oldest = p;
        }
        if (n <= max_handshake_links_) return;
        log_info << self_string() << " " << n << " accepted links in their handshake, more than "
                 << max_handshake_links_ << " (" << Conf::PlenkMaxHandshakeLinks << "): closing the oldest, from "
                 << oldest->socket()->remote_addr();
        oldest->set_state(Proto::S_FAILED);
        handle_failed(oldest);
    }
}

// Starts a non-blocking connect and adds a link for it; the result arrives later through
// handle_connected() or handle_failed(). The own address is ignored. An attempt that fails at once
// makes no link and leaves the retry count of the address entry as it is.
void Plenk::plenk_connect(const std::string& remote_addr)
{
    if (remote_addr == listen_addr_) return;
    SocketPtr tp;
    try {
        ov::URI uri(remote_addr);
        uri.set_query_param("tcp.non_blocking", "1", true);
        if (!bind_ip_.empty()) uri.set_query_param(Socket::OptIfAddr, bind_ip_, true);
        // The new socket's id is the key of the link in proto_map_; erase_proto() finds the link
        // by the same id.
        tp = pnet_.socket(uri);
        tp->connect(uri);
    } catch (const std::exception& e) {
        log_debug << "Connect failed: " << e.what();
        return;
    } catch (...) {
        // A learned address without a port and the like: retried at the next check.
        log_debug << "Connect failed: " << remote_addr << " is not a usable address";
        return;
    }
    Proto* p = new Proto(*this, version_, tp, listener_->listen_addr(), remote_addr, mcast_addr_, segment_,
                         group_name_);
    if (!proto_map_->insert(std::make_pair(tp->id(), p)).second) {
        delete p;
        ov_throw_fatal << "Failed to add peer to map";
    }
    // Moves the link on so that it expects the peer's handshake. As it is no longer in S_INIT,
    // handle_connected() does not send one from this side.
    p->wait_handshake();
}

// Concerns accepted sockets that were still connecting in plenk_accept(). The state test keeps the
// handshake from being sent twice, or from the connecting side.
void Plenk::handle_connected(Proto* p)
{
    log_debug << "transport " << static_cast<const void*>(p->socket().get()) << " connected";
    if (p->state() == Proto::S_INIT) {
        log_debug << "sending handshake";
        p->send_handshake();
    }
}

// The one place where a single link is removed and freed. Afterwards the iterator and each pointer
// to the link are invalid, so loops over proto_map_ save the next iterator first, and callers that
// erase their own link return without touching it. The relay set and the segments are not rebuilt
// here; update_addresses() does that for the segments.
void Plenk::erase_proto(ProtoMap::iterator i)
{
    Proto* p = ProtoMap::value(i);
    // The set's key contains the socket pointer, so it must be read while the link still exists. A
    // link that does not relay is not in the set, and the erase does nothing.
    relay_set_.erase(RelayEntry(p, p->socket().get()));
    for (SegmentMap::iterator s = segment_map_.begin(); s != segment_map_.end(); ++s) {
        for (Segment::iterator e = s->second.begin(); e != s->second.end();) {
            // erase() returns the element after the removed one, so the iterator must not be
            // advanced as well.
            e = e->proto == p ? s->second.erase(e) : e + 1;
        }
    }
    proto_map_->erase(i);
    delete p;
}

void Plenk::erase_proto(Proto* p) { erase_proto(proto_map_->find_checked(p->socket()->id())); }

bool Plenk::is_connected(const std::string& addr, const UUID& uuid) const
{
    // A link whose peer is not yet identified (nil UUID) holds back no address: it may
    // be anyone, and a client that connects and never finishes its handshake would
    // otherwise keep a starting node from ever trying its initial addresses again.  Two
    // links to one node that this may make are resolved when both are established.
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        if (i->second->remote_addr() == addr) return true;
        if (uuid != UUID::nil() && i->second->remote_uuid() == uuid) return true;
    }
    return false;
}

// Both times of a new entry are now, so reconnect() may try it at its next run. A duplicate is
// logged and the old entry stays with its UUID and counts. The own address is fatal, because a
// node connecting to itself would never settle.
void Plenk::insert_address(const std::string& addr, const UUID& uuid, AddrList& list)
{
    if (addr == listen_addr_) ov_throw_fatal << "Trying to add self addr " << addr << " to addr list";
    if (list.insert(std::make_pair(addr, AddrEntry(Date::monotonic(), Date::monotonic(), uuid))).second) {
        log_debug << self_string() << ": new address entry " << uuid << " " << addr;
    } else {
        log_warn << "Duplicate entry: " << addr;
    }
}

// Runs when a link has finished its handshake, and decides whether it stays. It is closed if the
// peer is evicted, announces our address, is in its waiting time, or has a better link already.
// Otherwise its address moves from the pending to the remote list. Each way out calls
// update_addresses(), since the set of links has changed.
void Plenk::handle_established(Proto* est)
{
    log_info << self_string() << " connection established to " << est->remote_uuid() << " "
             << est->remote_addr();
    if (is_evicted(est->remote_uuid())) {
        log_warn << "Closing connection to evicted node " << est->remote_uuid();
        erase_proto(est);
        update_addresses();
        return;
    }
    if (est->remote_addr() == listen_addr_) {
        // Only the accepting side computes the address, from the host the connection
        // comes from and the port the peer announces: a client on our host that
        // announces our port.  No node can listen there but this one.
        log_warn << "peer " << est->remote_uuid() << " announces this node's own address "
                 << est->remote_addr() << ", closing its link";
        erase_proto(est);
        update_addresses();
        return;
    }
    if (pending_addrs_.erase(est->remote_addr()) > 0) {
        log_debug << "Erasing " << est->remote_addr() << " from panding list";
    }
    // The address may be known from another peer's link list or from an earlier connection. The
    // entry is then kept, with any waiting time plenk_forget() put on it.
    AddrList::iterator i = remote_addrs_.find(est->remote_addr());
    if (i == remote_addrs_.end()) {
        log_debug << "Inserting " << est->remote_addr() << " to remote list";
        insert_address(est->remote_addr(), est->remote_uuid(), remote_addrs_);
        i = remote_addrs_.find(est->remote_addr());
    } else if (AddrList::value(i).uuid() != est->remote_uuid()) {
        log_info << "remote endpoint " << est->remote_addr() << " changed identity " << AddrList::value(i).uuid()
                 << " -> " << est->remote_uuid();
        // Another node now lives at this address, for example after a restart with a new UUID. The
        // fresh entry drops the counts that belonged to the former node.
        AddrList::value(i) = AddrEntry(Date::monotonic(), Date::monotonic(), est->remote_uuid());
    }
    AddrEntry& entry = AddrList::value(i);
    // plenk_forget() sets the count to 1 and the maximum to 0, and 1 > 0 marks a node in its
    // waiting time. The peer may connect to us during that time, so the test is needed here and
    // not just in reconnect().
    if (entry.retry_cnt() > entry.max_retries()) {
        log_warn << "discarding established (time wait) " << est->remote_uuid() << " (" << est->remote_addr()
                 << ") ";
        erase_proto(est);
        update_addresses();
        return;
    }
    // The count starts at -1, so the first failure brings it to 0.
    entry.set_retry_cnt(-1);
    entry.set_max_retries(max_initial_reconnect_attempts_);

    for (ProtoMap::iterator j = proto_map_->begin(); j != proto_map_->end();) {
        Proto* p = ProtoMap::value(j);
        ProtoMap::iterator next = j;
        ++next;
        if (p != est && p->remote_uuid() == est->remote_uuid()) {
            // Of two links to one node the one with the greater handshake UUID stays. The choice
            // depends on the two UUIDs and not on which link was established first. If they are
            // equal both pass here, and update_addresses() drops the later one in map order.
            if (p->handshake_uuid() < est->handshake_uuid()) {
                log_debug << self_string() << " cleaning up duplicate " << static_cast<const void*>(p->socket().get())
                          << " after established " << static_cast<const void*>(est->socket().get());
                erase_proto(j);
            } else if (est->handshake_uuid() < p->handshake_uuid()) {
                log_debug << self_string() << " cleaning up established "
                          << static_cast<const void*>(est->socket().get()) << " which is duplicate of "
                          << static_cast<const void*>(p->socket().get());
                erase_proto(est);
                update_addresses();
                // est is freed at this point, so the loop and the code after it must not go on.
                return;
            }
        }
        j = next;
    }
    bool found = false;
    for (AddrList::iterator k = remote_addrs_.begin(); k != remote_addrs_.end(); ++k) {
        // A node can be listed under several addresses; the connect time goes to the first entry
        // with its UUID.
        if (AddrList::value(k).uuid() == est->remote_uuid()) {
            AddrList::value(k).set_last_connect();
            found = true;
            break;
        }
    }
    if (!found) log_warn << "peer " << est->remote_addr() << " not found from remote addresses";
    update_addresses();
}

// Called for a link that broke or was given up. It delays the next attempt to its address, then
// frees the link. The delay is skipped while another link to the address is alive, and for
// accepted links that have not yet told their address.
void Plenk::handle_failed(Proto* failed)
{
    log_debug << "handle failed: " << *failed;
    // This refers to a string inside the link, so the link is erased only after the last use of
    // addr.
    const std::string& addr = failed->remote_addr();
    bool               live = false;
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        const Proto* p = i->second;
        // The comparison relies on the order of the state enum: the states up to S_OK belong to
        // links being set up or in use, and those after it to links that are finished.
        if (p != failed && p->state() <= Proto::S_OK && p->remote_addr() == addr) {
            log_debug << "found live " << *p;
            live = true;
            break;
        }
    }
    if (!live && !addr.empty()) {
        AddrList::iterator i = pending_addrs_.find(addr);
        if (i == pending_addrs_.end()) i = remote_addrs_.find(addr);
        if (i != remote_addrs_.end() && i != pending_addrs_.end()) {
            AddrEntry& e = AddrList::value(i);
            // The count grows by one per failure, and reconnect() drops the address once the count
            // is above the maximum. With a maximum of 2 a count of 2 is still tried, and 3 ends
            // it.
            e.set_retry_cnt(e.retry_cnt() + 1);
            e.set_next_reconnect(Date::monotonic() + Period("PT1S"));
            log_debug << self_string() << " setting next reconnect time to " << e.next_reconnect() << " for "
                      << addr;
        }
    }
    erase_proto(failed);
    update_addresses();
}

// Tries again each address that has no link and whose time has come, and removes those whose
// retries are used up. Pending addresses are matched by address alone. Remote ones are also
// matched by UUID, so a node linked under one address is not dialled at its others.
void Plenk::reconnect()
{
    if (isolate_ == 1) {
        log_debug << "skipping reconnect due to isolation";
        return;
    }
    if (isolate_ == 2) isolation_fatal();
    const Date now = Date::monotonic();
    for (AddrList::iterator i = pending_addrs_.begin(); i != pending_addrs_.end();) {
        AddrList::iterator next = i;
        ++next;
        // A copy, because erasing the entry destroys the key that it would otherwise refer to.
        const std::string addr = AddrList::key(i);
        const AddrEntry&  e    = AddrList::value(i);
        if (!is_connected(addr, UUID::nil()) && !(now < e.next_reconnect())) {
            if (e.retry_cnt() > e.max_retries()) {
                log_info << "cleaning up pending addr " << addr;
                pending_addrs_.erase(i);
            } else {
                log_debug << "connecting to pending " << addr;
                plenk_connect(addr);
            }
        }
        i = next;
    }
    for (AddrList::iterator i = remote_addrs_.begin(); i != remote_addrs_.end();) {
        AddrList::iterator next = i;
        ++next;
        const std::string addr = AddrList::key(i);
        const AddrEntry&  e    = AddrList::value(i);
        // Our UUID in the remote list would make the node dial itself, so this is treated as a
        // broken invariant.
        if (e.uuid() == my_uuid_) ov_throw_fatal << "remote_uuid != uuid()" << ": ";
        if (!is_connected(addr, e.uuid()) && !(now < e.next_reconnect())) {
            // For a forgotten node this is the end of its waiting time: its count of 1 is above
            // its maximum of 0, so it is removed at the first check after next_reconnect instead
            // of being dialled.
            if (e.retry_cnt() > e.max_retries()) {
                log_info << " cleaning up " << e.uuid() << " (" << addr << ")";
                remote_addrs_.erase(i);
            } else {
                // Keeps the log short: attempts 0, 30, 60 and so on are reported. The first try at
                // -1 is not, since -1 % 30 is -1 in C++.
                if (e.retry_cnt() % 30 == 0) {
                    log_info << self_string() << " reconnecting to " << e.uuid() << " (" << addr << "), attempt "
                             << e.retry_cnt();
                }
                plenk_connect(addr);
            }
        }
        i = next;
    }
}

// Brings everything derived from the links up to date and is called after each change to them. In
// order, it drops unusable and duplicate links, tells the peers which links we have, learns new
// addresses from their lists, and rebuilds the segment map with self_index_. The first step must
// come first, as the others use the links that remain.
void Plenk::update_addresses()
{
    plenk::LinkMap link_map;
    std::set<UUID> seen;
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end();) {
        ProtoMap::iterator next = i;
        ++next;
        Proto* p = ProtoMap::value(i);
        if (p->state() == Proto::S_OK) {
            // An established link must know who its peer is and where it listens; the lists sent
            // to other nodes are built from these values.
            if (p->remote_addr().empty() || p->remote_uuid() == UUID::nil()) {
                ov_throw_fatal << "Protocol error: local: (" << my_uuid_ << ", '" << listen_addr_ << "'), remote: ("
                               << p->remote_uuid() << ", '" << p->remote_addr() << "')";
            }
            if (p->remote_addr() == listen_addr_) {
                log_warn << "peer " << p->remote_uuid() << " announces this node's own address "
                         << p->remote_addr() << ", closing its link";
                erase_proto(i);
                i = next;
                continue;
            }
            if (remote_addrs_.find(p->remote_addr()) == remote_addrs_.end()) {
                log_warn << "Connection exists but no addr on addr list for " << p->remote_addr();
                insert_address(p->remote_addr(), p->remote_uuid(), remote_addrs_);
            }
            // seen holds the UUIDs met so far, so the first link to a node in map order stays and
            // later ones are closed.
            if (!seen.insert(p->remote_uuid()).second) {
                log_debug << self_string() << " dropping duplicate entry";
                erase_proto(i);
            } else {
                link_map.insert(plenk::Link(p->remote_uuid(), p->remote_addr(), p->mcast_addr()));
            }
        }
        i = next;
    }
    // A pass of its own, because link_map is complete only after the loop above; sent from within
    // it, the first peers would get a partial list.
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        if (ProtoMap::value(i)->state() == Proto::S_OK) ProtoMap::value(i)->send_topology_change(link_map);
    }
    const Date now = Date::monotonic();
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        const Proto* p = ProtoMap::value(i);
        if (p->state() != Proto::S_OK) continue;
        // This is how the group becomes fully linked: a node that knows one member learns the
        // addresses of the others from that member's list and then connects to them itself.
        for (plenk::LinkMap::const_iterator l = p->link_map().begin(); l != p->link_map().end(); ++l) {
            // The link checked each entry on receipt; our own address is skipped.
            if (l->uuid() == UUID::nil() || l->addr().empty()) {
                ov_throw_fatal << "link_uuid != UUID::nil() && link_addr != \"\": ";
            }
            if (addr_blacklist_.find(l->addr()) != addr_blacklist_.end()) {
                log_debug << self_string() << " address '" << l->addr() << "' pointing to uuid " << l->uuid()
                          << " is blacklisted, skipping";
                continue;
            }
            if (l->addr() == listen_addr_) continue;
            // A known address is left alone whatever UUID the peer gives for it, so a waiting time
            // or retry count is not reset by hearsay.
            if (l->uuid() != my_uuid_ && remote_addrs_.find(l->addr()) == remote_addrs_.end() &&
                pending_addrs_.find(l->addr()) == pending_addrs_.end()) {
                log_debug << self_string() << " conn refers to but no addr in addr list for " << l->addr();
                insert_address(l->addr(), l->uuid(), remote_addrs_);
                AddrEntry& e = AddrList::value(remote_addrs_.find(l->addr()));
                e.set_retry_cnt(-1);
                e.set_max_retries(max_initial_reconnect_attempts_);
                // The random part spreads the first connects to learned addresses, since several
                // nodes may hear of the same address at the same moment. next_check_ is moved
                // forward when needed, so that the check does not come later than the chosen time.
                const Date when = now + Period(std::rand() % 100000000);
                e.set_next_reconnect(when);
                if (when < next_check_) next_check_ = when;
            }
        }
    }

    log_debug << self_string() << " --- mcast tree begin ---";
    // Built from nothing each time, so no entry of a freed link can remain. The reference to the
    // own segment is taken after the clear, which would have made it invalid.
    segment_map_.clear();
    Segment& own = segment_map_[segment_];
    if (mcast_) {
        log_debug << mcast_addr_;
        // The multicast socket belongs to no link, hence the null pointer in its entry. It comes
        // first in the own segment.
        own.push_back(RelayEntry(nullptr, mcast_.get()));
    }
    self_index_ = 0;
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        Proto* p = ProtoMap::value(i);
        log_debug << "Proto: " << *p;
        if (p->state() != Proto::S_OK) continue;
        if (p->remote_segment() == segment_) {
            // A peer in our segment with our multicast address is reached by the one multicast
            // send. An entry of its own would make it receive each message twice, so it gets none
            // and is not counted in self_index_ either.
            if (p->mcast_addr().empty() || p->mcast_addr() != mcast_addr_) {
                segment_map_[segment_].push_back(RelayEntry(p, p->socket().get()));
                // self_index_ becomes this node's rank by UUID among the peers listed here. With
                // UUIDs A < B < C in one segment and no multicast, A computes 0, B 1 and C 2,
                // without exchanging a message.
                if (p->remote_uuid() < my_uuid_) ++self_index_;
            }
        } else {
            segment_map_[p->remote_segment()].push_back(RelayEntry(p, p->socket().get()));
        }
    }
    log_debug << self_string() << " self index: " << self_index_;
    log_debug << self_string() << " --- mcast tree end ---";
}

// Closes the links to an address whoever is behind it, including those whose peer is not
// identified yet. The address lists are not touched, and the caller has to run update_addresses().
void Plenk::erase_links_to(const std::string& addr)
{
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end();) {
        ProtoMap::iterator next = i;
        ++next;
        if (ProtoMap::value(i)->remote_addr() == addr) {
            log_info << "deleting entry " << addr;
            erase_proto(i);
        }
        i = next;
    }
}

// Closes the links to a node and keeps its addresses listed, but marked as used up, until wait has
// passed. The mark is what refuses the node meanwhile: without an entry, handle_established()
// would accept it as new. An unknown UUID changes no entry, yet the addresses are still updated.
void Plenk::plenk_forget(const UUID& uuid, const Period& wait)
{
    for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end();) {
        ProtoMap::iterator next = i;
        ++next;
        if (ProtoMap::value(i)->remote_uuid() == uuid) erase_proto(i);
        i = next;
    }
    for (AddrList::iterator ai = remote_addrs_.begin(); ai != remote_addrs_.end(); ++ai) {
        AddrEntry& e = AddrList::value(ai);
        if (e.uuid() != uuid) continue;
        const std::string& addr = AddrList::key(ai);
        log_info << "forgetting " << uuid << " (" << addr << ")";
        // Links matched by UUID are gone already; this catches those to the same address that have
        // not learned their peer's UUID.
        erase_links_to(addr);
        e.set_retry_cnt(1);
        e.set_max_retries(0);
        const Date rtime = Date::monotonic() + wait;
        // A later time set by an earlier call is kept: if 10 s are left and wait is 5 s, the 10 s
        // stand. Date::max() means no time at all and is replaced, as the entry would otherwise
        // stay for ever.
        if (e.next_reconnect() < rtime || e.next_reconnect() == Date::max()) {
            e.set_next_reconnect(rtime);
        } else {
            log_debug << "not decreasing next reconnect for " << uuid;
        }
    }
    update_addresses();
}

// Aligns the address lists with a view agreed by the upper layers. A primary view is final about
// who belongs, so nodes not in it are forgotten. A regular view forgets just the nodes it lists as
// left, as other absent ones may be cut off for a while and must still be dialled.
void Plenk::handle_stable_view(const View& view)
{
    log_debug << "Plenk::handle_stable_view: " << view;
    if (view.type() == V_PRIM) {
        // The UUIDs are collected first because plenk_forget() ends in update_addresses(), which
        // can insert into the list being scanned. The set also handles a node with several
        // addresses once.
        std::set<UUID> gone;
        for (AddrList::const_iterator i = remote_addrs_.begin(); i != remote_addrs_.end(); ++i) {
            const UUID& u = AddrList::value(i).uuid();
            if (view.members().find(u) == view.members().end()) gone.insert(u);
        }
        for (std::set<UUID>::const_iterator u = gone.begin(); u != gone.end(); ++u) {
            // Half the usual waiting time: 2.5 s for a time_wait_ of 5 s.
            plenk_forget(*u, time_wait_ / 2);
        }
        for (NodeList::const_iterator m = view.members().begin(); m != view.members().end(); ++m) {
            for (AddrList::iterator i = remote_addrs_.begin(); i != remote_addrs_.end(); ++i) {
                if (AddrList::value(i).uuid() == NodeList::key(m)) {
                    AddrList::value(i).set_retry_cnt(-1);
                    // Members get the long retry limit in place of
                    // max_initial_reconnect_attempts_, so a member is not given up after a short
                    // break in the network.
                    AddrList::value(i).set_max_retries(static_cast<int>(max_retry_cnt_));
                    break;
                }
            }
        }
        for (AddrList::iterator i = pending_addrs_.begin(); i != pending_addrs_.end();) {
            AddrList::iterator next = i;
            ++next;
            // An initial address that no node has answered from by now is dropped with its links:
            // the members are known from the view, and their addresses are in the remote list.
            if (AddrList::value(i).uuid() == UUID::nil()) {
                const std::string addr = AddrList::key(i);
                log_info << "discarding pending addr without UUID: " << addr;
                for (ProtoMap::iterator j = proto_map_->begin(); j != proto_map_->end();) {
                    ProtoMap::iterator jn = j;
                    ++jn;
                    if (ProtoMap::value(j)->remote_addr() == addr) {
                        log_info << "discarding pending addr proto entry " << static_cast<const void*>(ProtoMap::value(j));
                        erase_proto(j);
                    }
                    j = jn;
                }
                pending_addrs_.erase(i);
            }
            i = next;
        }
        prim_view_reached_ = true;
    } else if (view.type() == V_REG) {
        for (NodeList::const_iterator m = view.members().begin(); m != view.members().end(); ++m) {
            for (AddrList::iterator i = remote_addrs_.begin(); i != remote_addrs_.end(); ++i) {
                if (AddrList::value(i).uuid() == NodeList::key(m)) {
                    log_info << "declaring " << NodeList::key(m) << " at " << handle_get_address(NodeList::key(m))
                             << " stable";
                    AddrList::value(i).set_retry_cnt(-1);
                    AddrList::value(i).set_max_retries(static_cast<int>(max_retry_cnt_));
                    break;
                }
            }
        }
        for (NodeList::const_iterator l = view.left().begin(); l != view.left().end(); ++l) {
            plenk_forget(NodeList::key(l), time_wait_);
        }
    }
    check_liveness();
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
        log_debug << "proto: " << *i->second;
    }
}

// An evicted node has been forgotten before; doing it again could push its waiting time further
// out.
void Plenk::handle_evict(const UUID& uuid)
{
    if (is_evicted(uuid)) return;
    plenk_forget(uuid, time_wait_);
}

// Carries out a run-time command on the peer list: "add:" or "del:", each four characters,
// followed by an address. Other text is EINVAL. An added address is dialled by the next
// reconnect(), not from here.
void Plenk::add_or_del_addr(const std::string& value)
{
    if (value.compare(0, 4, "add:") == 0) {
        const ov::URI     uri(value.substr(4));
        // A missing host or port throws NotSet, which set_param() reports as EINVAL.
        const std::string addr = resolved(uri_string(get_scheme(use_ssl_), uri.get_host(), uri.get_port()));
        log_info << "inserting address '" << addr << "'";
        insert_address(addr, UUID::nil(), remote_addrs_);
        AddrEntry& e = AddrList::value(remote_addrs_.find(addr));
        // Also applies when the address was listed already: insert_address() then just warns, and
        // the old entry gets its retries back.
        e.set_retry_cnt(-1);
        e.set_max_retries(max_initial_reconnect_attempts_);
    } else if (value.compare(0, 4, "del:") == 0) {
        const std::string  addr = value.substr(4);
        // The text is compared as given, without resolving it, so it must be written exactly as in
        // the list, scheme and port included.
        AddrList::iterator ai   = remote_addrs_.find(addr);
        if (ai == remote_addrs_.end()) {
            log_info << "address '" << addr << "' not found from remote addrs list";
            return;
        }
        erase_links_to(addr);
        AddrEntry& e = AddrList::value(ai);
        // The same mark plenk_forget() uses: 1 > 0 refuses the address until time_wait_ has
        // passed, and reconnect() then removes it.
        e.set_retry_cnt(1);
        e.set_max_retries(0);
        e.set_next_reconnect(Date::monotonic() + time_wait_);
        update_addresses();
    } else {
        ov_throw_error(EINVAL) << "invalid peer address '" << value << "'";
    }
}

// Returns true when the key was handled here and false when it is not one of this layer's, so the
// caller can offer it elsewhere. Whatever a bad value throws leaves here as an ov exception.
// Values are parsed before they are stored, so a refused one leaves the old setting in force.
bool Plenk::set_param(const std::string& key, const std::string& value, sync_param_cb_t&)
{
    try {
        if (key == Conf::PlenkMaxInitialReconnectAttempts) {
            // Entries keep the maximum they have; the new value is used when an entry is set up or
            // established from now on.
            max_initial_reconnect_attempts_ = ov::from_string<int>(value);
            return true;
        }
        if (key == Conf::PlenkPeerAddr) {
            try {
                add_or_del_addr(value);
            } catch (const ov::NotFound&) {
                ov_throw_error(EINVAL) << "invalid peer address '" << value << "'";
            } catch (const ov::NotSet&) {
                ov_throw_error(EINVAL) << "invalid peer address '" << value << "'";
            }
            return true;
        }
        if (key == Conf::PlenkIsolate) {
            const int n = ov::from_string<int>(value);
            if (n < 0 || n > 2) ov_throw_error(EINVAL) << "invalid value for plnek.isolate: '" << n << "'";
            // 0 is normal running, 1 refuses and makes no connections, and 2 ends the process. The
            // fatal error for 2 is not raised here but by the next plenk_accept() or reconnect().
            isolate_ = n;
            log_info << "turning isolation " << (n == 1 ? "on" : (n == 2 ? "force quit" : "off"));
            if (n != 0) {
                while (!proto_map_->empty()) erase_proto(proto_map_->begin());
                // erase_proto() removes the entries of links, but not the multicast socket's,
                // whose link pointer is null. Clearing the map stops that path too. The address
                // lists are kept, so setting 0 again lets reconnect() restore the links.
                segment_map_.clear();
            }
            return true;
        }
        if (key == Conf::SocketRecvBufSize) {
            Conf::check_recv_buf_size(value);
            conf_.set(key, value);
            for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
                // Sockets that are open already are changed as well, so the new size does not wait
                // for a reconnect.
                ProtoMap::value(i)->socket()->set_option(key, value);
            }
            return true;
        }
        if (key == Conf::PlenkHandshakeTimeout) {
            handshake_timeout_ = Period(value);
            conf_.set(key, value);
            return true;
        }
        if (key == Conf::PlenkMaxHandshakeLinks) {
            // A lower limit closes nothing at once; it is applied when cap_handshake_links() runs
            // for the next accepted connection.
            max_handshake_links_ = check_range(key, ov::from_string<int>(value), 1, INT_MAX);
            conf_.set(key, value);
            return true;
        }
        if (key == Conf::PlenkGroup || key == Conf::PlenkListenAddr || key == Conf::PlenkMCastAddr ||
            key == Conf::PlenkMCastPort || key == Conf::PlenkMCastTTL || key == Conf::PlenkTimeWait ||
            key == Conf::PlenkPeerTimeout || key == Conf::PlenkSegment) {
            // These keys do belong to this layer, so the answer is an error and not false, which
            // would say that the key is unknown.
            ov_throw_error(EPERM) << "can't change value during runtime";
        }
        return false;
    } catch (const ov::Exception&) {
        // Passed on unchanged so that its own code, such as the EPERM above, is not turned into
        // EINVAL by the handlers below.
        throw;
    } catch (const std::exception& e) {
        ov_throw_error(EINVAL) << e.what();
    } catch (...) {
        ov_throw_error(EINVAL) << "exception";
    }
    return false;
}

} // namespace tessel

// tessel::plenk::Proto: one point-to-point link of the group multicast transport, over
// one TCP or SSL stream socket, and the link's view of its peer's links.
//
// The accepting side sends the handshake once its socket is connected (send_handshake);
// the connecting side waits for it (wait_handshake), answers with a handshake response
// carrying its listen address and group name; the accepting side checks the group and
// answers OK.  Both sides then exchange keepalives and topology changes.
//
// Peer input never stops the node: a message that arrives in a state where the protocol
// does not send it, a FAIL "evicted" / "duplicate uuid" other than the answer to our
// handshake response, a peer claiming our UUID, a topology change from a link that has
// not finished its handshake or with a bad entry, fail this link (state S_FAILED) and
// raise ov::Exception EPROTO for the transport to log (or answer FAIL).  Only a fatal
// error (ENOTRECOVERABLE) stops the node: our own misuse of set_state or wait_handshake,
// and an eviction or a UUID clash that the accepting side answers on a link this node
// opened.
//
// Owned by the transport (tessel::Plenk), which outlives it; the socket is shared with
// the event loop.  No lock, no thread: every call is made with the network mutex held.
#ifndef TESSEL_PLENK_PROTO_HPP
#define TESSEL_PLENK_PROTO_HPP

#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>

#include "ov_date.hpp"
#include "plenk_message.hpp"
#include "tessel/map.hpp"
#include "tessel/socket.hpp"
#include "tessel/uuid.hpp"

namespace tessel {
namespace plenk {

class Proto;

// What a link asks of its transport.
class LinkHost {
public:
    virtual ~LinkHost() = default;

    virtual const UUID& uuid() const = 0;
    // The link's remote UUID is ours and another link shares its handshake UUID.
    virtual bool is_own(const Proto* p) const = 0;
    virtual bool is_not_own_and_duplicate_exists(const Proto* p) const = 0;
    // Puts the link's remote address on the blacklist.
    virtual void        blacklist(const Proto* p) = 0;
    virtual std::string self_string() const       = 0;
    virtual bool        prim_view_reached() const = 0;
    virtual bool        is_evicted(const UUID& uuid) const = 0;
    virtual void        remove_viewstate_file() const = 0;
};

// One link a peer announces: its UUID, address and multicast address; ordered by
// (UUID, address).
class Link {
public:
    Link(const UUID& uuid, const std::string& addr, const std::string& mcast_addr)
        : uuid_(uuid), addr_(addr), mcast_addr_(mcast_addr)
    {}
    const UUID&        uuid() const { return uuid_; }
    const std::string& addr() const { return addr_; }
    const std::string& mcast_addr() const { return mcast_addr_; }

    bool operator<(const Link& o) const
    {
        if (uuid_ < o.uuid_) return true;
        if (o.uuid_ < uuid_) return false;
        return addr_ < o.addr_;
    }
    bool operator==(const Link& o) const { return uuid_ == o.uuid_ && addr_ == o.addr_; }

private:
    UUID        uuid_;
    std::string addr_;
    std::string mcast_addr_;
};

class LinkMap {
public:
    typedef std::set<Link>::const_iterator const_iterator;

    void           insert(const Link& l) { link_map_.insert(l); }
    const_iterator find(const Link& l) const { return link_map_.find(l); }
    size_t         size() const { return link_map_.size(); }
    bool           empty() const { return link_map_.empty(); }
    const_iterator begin() const { return link_map_.begin(); }
    const_iterator end() const { return link_map_.end(); }
    bool           operator==(const LinkMap& o) const { return link_map_ == o.link_map_; }
    bool           operator!=(const LinkMap& o) const { return !(*this == o); }

private:
    std::set<Link> link_map_;
};

// Texts of the fail messages.
extern const std::string plenk_proto_err_evicted;        // "evicted"
extern const std::string plenk_proto_err_invalid_group;  // "invalid group"
extern const std::string plenk_proto_err_duplicate_uuid; // "duplicate uuid"
extern const std::string plenk_proto_err_invalid_addr;   // "invalid node address"

class Proto {
public:
    enum State {
        S_INIT                    = 0,
        S_HANDSHAKE_SENT          = 1,
        S_HANDSHAKE_WAIT          = 2,
        S_HANDSHAKE_RESPONSE_SENT = 3,
        S_OK                      = 4,
        S_FAILED                  = 5,
        S_CLOSED                  = 6
    };

    Proto(LinkHost& host, int version, SocketPtr tp, const std::string& local_addr,
          const std::string& remote_addr, const std::string& mcast_addr, uint8_t local_segment,
          const std::string& group_name);
    // Closes the socket first.
    ~Proto();
    Proto(const Proto&)            = delete;
    Proto& operator=(const Proto&) = delete;

    State state() const { return state_; }
    // Fatal "Invalid state change: A -> B" for a change the table forbids.
    void               set_state(State s);
    static const char* to_string(State s);
    // True when the table allows from -> to.
    static bool allowed(State from, State to);

    // Accepting side, once the socket is connected.
    void send_handshake();
    // Connecting side; fatal "Invalid state: X" unless S_INIT.
    void wait_handshake();

    // Received link message (never a user message).  Peer faults fail the link and
    // raise EPROTO; see the header comment for the fatal ones.
    void handle_message(const Message& msg);

    void send_keepalive();
    // Fatal "nil uuid or empty address" for such an entry of um.
    void send_topology_change(const LinkMap& um);

    void evict();
    void evict_duplicate_uuid();
    [[nodiscard]] bool validate_handshake_uuid();

    int                version() const { return version_; }
    const UUID&        handshake_uuid() const { return handshake_uuid_; }
    const UUID&        local_uuid() const { return host_.uuid(); }
    const UUID&        remote_uuid() const { return remote_uuid_; }
    uint8_t            local_segment() const { return local_segment_; }
    uint8_t            remote_segment() const { return remote_segment_; }
    const SocketPtr&   socket() const { return tp_; }
    const std::string& local_addr() const { return local_addr_; }
    const std::string& remote_addr() const { return remote_addr_; }
    const std::string& mcast_addr() const { return mcast_addr_; }
    const std::string& group_name() const { return group_name_; }
    const LinkMap&     link_map() const { return link_map_; }
    bool               propagate_remote() const { return propagate_remote_; }
    [[nodiscard]] bool check_changed_and_reset()
    {
        const bool ret = changed_;
        changed_       = false;
        return ret;
    }
    void               set_recv_tstamp(const ov::datetime::Date& d) { recv_tstamp_ = d; }
    ov::datetime::Date recv_tstamp() const { return recv_tstamp_; }
    void               set_send_tstamp(const ov::datetime::Date& d) { send_tstamp_ = d; }
    ov::datetime::Date send_tstamp() const { return send_tstamp_; }
    // When the link was made: its handshake deadline runs from here.
    ov::datetime::Date created() const { return created_; }
    // In the handshake, on a socket that this node accepted (the accepting side).
    bool accepted_in_handshake() const { return state_ == S_INIT || state_ == S_HANDSHAKE_SENT; }

private:
    friend std::ostream& operator<<(std::ostream& os, const Proto& p);

    void send_msg(const Message& msg, bool ignore_no_buffer_space);
    // Fails the link and raises EPROTO with the text.
    [[noreturn]] void protocol_error(const std::string& what);
    void handle_handshake(const Message& hs);
    void handle_handshake_response(const Message& hs);
    void handle_ok(const Message& msg);
    void handle_failed(const Message& msg);
    void handle_topology_change(const Message& msg);
    void handle_keepalive(const Message& msg);
    [[noreturn]] void duplicate_uuid_fatal();

    int                version_;
    UUID               handshake_uuid_;
    UUID               remote_uuid_;
    uint8_t            local_segment_;
    uint8_t            remote_segment_;
    std::string        local_addr_;
    std::string        remote_addr_;
    std::string        mcast_addr_;
    std::string        group_name_;
    bool               changed_;
    State              state_;
    bool               propagate_remote_;
    SocketPtr          tp_;
    LinkMap            link_map_;
    ov::datetime::Date send_tstamp_;
    ov::datetime::Date recv_tstamp_;
    ov::datetime::Date created_;
    LinkHost&          host_;
};

std::ostream& operator<<(std::ostream& os, const Proto& p);

// The transport's links by their socket's id; does not own the links.
class ProtoMap : public Map<const void*, Proto*> {};

// True for a URI text "tcp://host:port" or "ssl://host:port" with host and port.
[[nodiscard]] bool is_link_address(const std::string& addr);

} // namespace plenk
} // namespace tessel

#endif // TESSEL_PLENK_PROTO_HPP

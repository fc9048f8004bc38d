// tessel::Plenk: the group multicast transport, the lowest layer of the group
// communication stack.
//
// Keeps one link (tessel::plenk::Proto) over a TCP or SSL stream to every other member
// and optionally one UDP multicast socket.  It listens, connects to its initial
// addresses and to the addresses its established peers announce, retries with a 1 s
// back-off, blacklists addresses that lead back to itself, forgets nodes that leave the
// stable view, keeps one link per pair of nodes (the one with the greater handshake
// UUID), fails links that stay silent for the peer timeout and sends keepalives.  Every
// datagram sent down goes to every member (or one target) with a 20-byte link header;
// within the own segment to each peer (or once to the multicast group), to another
// segment through one peer there, and through relay peers while some member is not
// reachable directly.  Received user messages go up with their sender's UUID.
//
// A peer's bad or ill-timed message fails that link only, with a warning; fatal errors
// (ENOTRECOVERABLE) are left for this node's own broken invariants, an eviction or a
// UUID clash answered on a link this node opened, and isolation mode 2.  A peer that has
// not proved itself holds no more than a link: every link must finish its handshake
// within plenk.handshake_timeout, at most plenk.max_handshake_links accepted links are in
// their handshake at a time, and they never hold back the connects to our own addresses.
//
// Owned by the stack's builder; the event loop (Protonet) must outlive it.  No thread
// and no lock of its own: every call is made with the event loop's network mutex held.
#ifndef TESSEL_PLENK_HPP
#define TESSEL_PLENK_HPP

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ov_date.hpp"
#include "plenk_message.hpp"
#include "plenk_proto.hpp"
#include "tessel/socket.hpp"
#include "tessel/transport.hpp"

namespace tessel {

class Plenk : public Transport, public plenk::LinkHost {
public:
    class AddrEntry {
    public:
        AddrEntry(const ov::datetime::Date& last_seen, const ov::datetime::Date& next_reconnect,
                  const UUID& uuid)
            : uuid_(uuid), last_seen_(last_seen), next_reconnect_(next_reconnect), last_connect_(0),
              retry_cnt_(0), max_retries_(0)
        {}
        const UUID&        uuid() const { return uuid_; }
        ov::datetime::Date last_seen() const { return last_seen_; }
        ov::datetime::Date next_reconnect() const { return next_reconnect_; }
        ov::datetime::Date last_connect() const { return last_connect_; }
        int                retry_cnt() const { return retry_cnt_; }
        int                max_retries() const { return max_retries_; }
        void set_last_seen(const ov::datetime::Date& d) { last_seen_ = d; }
        void set_next_reconnect(const ov::datetime::Date& d) { next_reconnect_ = d; }
        void set_last_connect() { last_connect_ = ov::datetime::Date::monotonic(); }
        void set_retry_cnt(int r) { retry_cnt_ = r; }
        void set_max_retries(int r) { max_retries_ = r; }

    private:
        UUID               uuid_;
        ov::datetime::Date last_seen_;
        ov::datetime::Date next_reconnect_;
        ov::datetime::Date last_connect_;
        int                retry_cnt_;
        int                max_retries_;
    };

    typedef Map<std::string, AddrEntry> AddrList;

    // A link (or, with a null proto, the multicast socket) that messages go through.
    struct RelayEntry {
        RelayEntry(plenk::Proto* p, Socket* s) : proto(p), socket(s) {}
        bool operator<(const RelayEntry& o) const { return socket < o.socket; }
        plenk::Proto* proto;
        Socket*       socket;
    };
    typedef std::set<RelayEntry>        RelaySet;
    typedef std::vector<RelayEntry>     Segment;
    typedef std::map<uint8_t, Segment>  SegmentMap;

    static const long long max_retry_cnt_ = INT_MAX;
    static const int       max_version_   = 0;

    // Reads the configuration (URI options first), resolves the initial and listen
    // addresses and writes the values in force back.  uuid: the node's saved UUID, or
    // null for a new one.
    Plenk(Protonet& pnet, const ov::URI& uri, const UUID* uuid = nullptr);
    ~Plenk() override;

    // Fatal "No address to connect" unless start_prim or an initial address is known.
    void connect_precheck(bool start_prim);
    void connect() override;
    void connect(const ov::URI& uri) override;
    void connect(bool) override { connect(); }
    void close(bool force = false) override;
    void close(const UUID& uuid) override;

    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    void handle_stable_view(const View& view) override;
    void handle_evict(const UUID& uuid) override;
    std::string        handle_get_address(const UUID& uuid) const override;
    ov::datetime::Date handle_timers() override;
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb) override;

    size_t      mtu() const override;
    const UUID& uuid() const override { return my_uuid_; }
    void        listen() override;
    std::string configured_listen_addr() const override { return listen_addr_; }
    std::string listen_addr() const override;
    Transport*  accept() override;

    uint8_t segment() const { return segment_; }

    // What the links ask (plenk::LinkHost).
    bool        is_own(const plenk::Proto* p) const override;
    bool        is_not_own_and_duplicate_exists(const plenk::Proto* p) const override;
    void        blacklist(const plenk::Proto* p) override;
    std::string self_string() const override;
    bool        prim_view_reached() const override { return prim_view_reached_; }
    bool        is_evicted(const UUID& uuid) const override { return Protolay::is_evicted(uuid); }
    void        remove_viewstate_file() const override;

    // The periodic check: fails silent links, sends keepalives, decides relaying.
    void check_liveness();

    // For tests and status.
    const AddrList&        pending_addrs() const { return pending_addrs_; }
    const AddrList&        remote_addrs() const { return remote_addrs_; }
    const AddrList&        addr_blacklist() const { return addr_blacklist_; }
    const plenk::ProtoMap& links() const { return *proto_map_; }
    const RelaySet&        relay_set() const { return relay_set_; }
    bool                   relaying() const { return relaying_; }
    const SegmentMap&      segment_map() const { return segment_map_; }
    size_t                 self_index() const { return self_index_; }
    int                    isolate() const { return isolate_; }
    const std::set<std::string>& initial_addrs() const { return initial_addrs_; }
    ov::datetime::Period   peer_timeout() const { return peer_timeout_; }
    ov::datetime::Period   handshake_timeout() const { return handshake_timeout_; }

private:
    static std::string get_scheme(bool use_ssl) { return use_ssl ? "ssl" : "tcp"; }
    // The resolved form of a tcp/ssl address, "ssl" in front with SSL on.
    std::string resolved(const std::string& addr) const;

    void set_initial_addr(const ov::URI& uri);
    void plenk_accept();
    // Drops the oldest accepted links in their handshake while more than the cap are.
    void cap_handshake_links();
    void plenk_connect(const std::string& remote_addr);
    // The multicast socket and the links to the initial addresses.
    void connect_peers();
    void handle_connected(plenk::Proto* p);
    void handle_established(plenk::Proto* p);
    void handle_failed(plenk::Proto* p);
    void erase_proto(plenk::ProtoMap::iterator i);
    void erase_proto(plenk::Proto* p);
    // Erases every link whose remote address is addr, with an info line each.
    void erase_links_to(const std::string& addr);
    bool is_connected(const std::string& addr, const UUID& uuid) const;
    void insert_address(const std::string& addr, const UUID& uuid, AddrList& list);
    void reconnect();
    void update_addresses();
    void plenk_forget(const UUID& uuid, const ov::datetime::Period& wait);
    void add_or_del_addr(const std::string& value);
    [[noreturn]] void isolation_fatal() const;

    void send(const RelayEntry& re, int segment, Datagram& dg);
    void relay(const plenk::Message& msg, const Datagram& dg, const void* exclude_id);
    void handle_link_datagram(plenk::Proto* p, const void* id, const Datagram& dg);

    int                  version_;
    uint8_t              segment_;
    UUID                 my_uuid_;
    bool                 use_ssl_;
    std::string          group_name_;
    std::string          listen_addr_;
    std::set<std::string> initial_addrs_;
    std::string          mcast_addr_;
    std::string          bind_ip_;
    int                  mcast_ttl_;
    Acceptor*            listener_;
    SocketPtr            mcast_;
    AddrList             pending_addrs_;
    AddrList             remote_addrs_;
    AddrList             addr_blacklist_;
    bool                 relaying_;
    int                  isolate_;
    bool                 prim_view_reached_;
    std::unique_ptr<plenk::ProtoMap> proto_map_;
    RelaySet             relay_set_;
    SegmentMap           segment_map_;
    size_t               self_index_;
    ov::datetime::Period time_wait_;
    ov::datetime::Period check_period_;
    ov::datetime::Period peer_timeout_;
    ov::datetime::Period handshake_timeout_;
    int                  max_handshake_links_;
    int                  max_initial_reconnect_attempts_;
    ov::datetime::Date   next_check_;
};

std::ostream& operator<<(std::ostream& os, const Plenk::AddrEntry& ae);
std::ostream& operator<<(std::ostream& os, const SocketStats& stats);

} // namespace tessel

#endif // TESSEL_PLENK_HPP

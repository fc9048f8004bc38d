// The link protocol machine: the state table, the handshake between the two sides over
// in-memory sockets, its failures, keepalives and topology changes, and peer messages
// that arrive at the wrong time (they fail the link, never the node).
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "plenk_proto.hpp"
#include "support/fake_socket.hpp"

using tessel::UUID;
using tessel::plenk::Link;
using tessel::plenk::LinkMap;
using tessel::plenk::Message;
using tessel::plenk::Proto;
using tessel::test::FakeSocket;
using tessel::test::FakeSocketPtr;
using orv_testing::expect_error;

namespace {

// Stands in for the node that owns a link. Its answers come from public fields that a test sets
// before the message that makes the link ask, and it records the link's effects on the node, so
// that a test can tell a failed link from a stopped node.
class FakeHost : public tessel::plenk::LinkHost {
public:
    const UUID& uuid() const override { return uuid_; }
    bool        is_own(const Proto*) const override { return own; }
    bool        is_not_own_and_duplicate_exists(const Proto* p) const override
    {
        // A peer that carries this host's own UUID counts as a duplicate without the flag, so the
        // UUID clash cases need no more than equal uuid_ values.
        return duplicate || p->remote_uuid() == uuid_;
    }
    void        blacklist(const Proto* p) override { blacklisted = p->remote_addr(); }
    std::string self_string() const override { return "(" + uuid_.short_str() + ")"; }
    bool        prim_view_reached() const override { return prim; }
    bool        is_evicted(const UUID& u) const override { return u == evicted; }
    // Counts the calls, since removing the view state marks the cases where the whole node has to
    // stop. The method is const, hence the mutable counter.
    void        remove_viewstate_file() const override { ++view_removed; }

    UUID        uuid_{nullptr, 0};
    bool        own = false, duplicate = false, prim = false;
    // Nil by default, so no peer with a real UUID counts as evicted until a test sets it.
    UUID        evicted;
    std::string blacklisted;
    mutable int view_removed = 0;
};

// Decodes the newest datagram written to the socket without removing it. With nothing sent it
// records a test failure and returns a default message, so back() is not called on an empty list.
Message last(const FakeSocket& s)
{
    EXPECT_FALSE(s.sent.empty());
    Message m;
    if (!s.sent.empty()) m.unserialize(s.sent.back().data(), s.sent.back().size(), 0);
    return m;
}

// Side A (accepting, socket from 10.0.0.5) and side C (connecting) of one link.
struct Pair {
    // The accepting side gets an empty remote address and learns it in the handshake; the
    // connecting side is given the address it dialled. The segments differ, 1 and 2, so that a
    // mix-up of own and remote segment shows.
    explicit Pair(const std::string& c_listen = "tcp://0.0.0.0:4567",
                  const std::string& a_group = "grp", const std::string& c_group = "grp")
        : a_sock(std::make_shared<FakeSocket>("tcp://10.0.0.5:40001")),
          c_sock(std::make_shared<FakeSocket>("tcp://10.0.0.1:4567")),
          a(a_host, 0, a_sock, "tcp://10.0.0.1:4567", "", "", 1, a_group),
          c(c_host, 0, c_sock, c_listen, "tcp://10.0.0.1:4567", "", 2, c_group)
    {}

    // Hands the last message of one side to the other.
    void to_c() { c.handle_message(last(*a_sock)); }
    // Delivery does not consume the message: a second call with no send in between hands over the
    // same one again.
    void to_a() { a.handle_message(last(*c_sock)); }
    // Takes both sides to OK. The three deliveries carry the HANDSHAKE to C, the
    // HANDSHAKE_RESPONSE to A and the OK to C. C has to be waiting before the first one arrives.
    void handshake()
    {
        a.send_handshake();
        c.wait_handshake();
        to_c();
        to_a();
        to_c();
    }

    // Declaration order matters: the links are built from the hosts and sockets, so they come last
    // and are destroyed first.
    FakeHost      a_host, c_host;
    FakeSocketPtr a_sock, c_sock;
    Proto         a, c;
};

// The position in this array is the row and column number in the StateTable test, so the two must
// be changed together.
const Proto::State all_states[] = {Proto::S_INIT,     Proto::S_HANDSHAKE_SENT,
                                   Proto::S_HANDSHAKE_WAIT, Proto::S_HANDSHAKE_RESPONSE_SENT,
                                   Proto::S_OK,       Proto::S_FAILED,
                                   Proto::S_CLOSED};

} // namespace

TEST(PlenkProto, StateTable)
{
    // Rows are the old state, columns the new one. Row 2, HANDSHAKE_WAIT, has ones in columns 3
    // and 5: it may go to HANDSHAKE_RESPONSE_SENT or FAILED. OK and FAILED may be set again on
    // themselves, and nothing leaves CLOSED.
    const int expected[7][7] = {
        {0, 1, 1, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 0, 1, 0}, {0, 0, 0, 0, 1, 1, 0},
        {0, 0, 0, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 0},
    };
    for (int from = 0; from < 7; ++from) {
        for (int to = 0; to < 7; ++to) {
            EXPECT_EQ(expected[from][to] == 1, Proto::allowed(all_states[from], all_states[to]))
                << Proto::to_string(all_states[from]) << " -> " << Proto::to_string(all_states[to]);
        }
    }
    EXPECT_STREQ("UNKNOWN", Proto::to_string(static_cast<Proto::State>(7)));
    EXPECT_STREQ("HANDSHAKE_RESPONSE_SENT", Proto::to_string(Proto::S_HANDSHAKE_RESPONSE_SENT));

    FakeHost host;
    Proto    p(host, 0, std::make_shared<FakeSocket>(), "", "", "", 0, "g");
    // The refused change must leave the link in INIT, the one state that leads to HANDSHAKE_WAIT,
    // or the wait_handshake() that follows would throw.
    expect_error([&] { p.set_state(Proto::S_OK); }, ENOTRECOVERABLE, "Invalid state change: INIT -> OK");
    p.wait_handshake();
    expect_error([&] { p.wait_handshake(); }, ENOTRECOVERABLE, "Invalid state: HANDSHAKE_WAIT");
}

TEST(PlenkProto, HandshakeEstablishesBothSides)
{
    Pair p;
    p.a.send_handshake();
    EXPECT_EQ(Proto::S_HANDSHAKE_SENT, p.a.state());
    // Kept now, because A's next send replaces it as the last message, and the handshake UUID is
    // compared further down.
    const Message hs = last(*p.a_sock);
    EXPECT_EQ(Message::PLENK_T_HANDSHAKE, hs.type());
    EXPECT_EQ(1, hs.segment_id());
    p.c.wait_handshake();
    p.to_c();
    EXPECT_EQ(Proto::S_HANDSHAKE_RESPONSE_SENT, p.c.state());
    // C takes over the handshake UUID that A chose, so both ends know the link by the same one.
    EXPECT_EQ(hs.handshake_uuid(), p.c.handshake_uuid());
    EXPECT_EQ(p.a_host.uuid(), p.c.remote_uuid());
    EXPECT_EQ(1, p.c.remote_segment());
    p.to_a();
    // A is established as soon as it accepts the response; C has to wait for the OK that A sends
    // back.
    EXPECT_EQ(Proto::S_OK, p.a.state());
    EXPECT_EQ(p.c_host.uuid(), p.a.remote_uuid());
    EXPECT_EQ(2, p.a.remote_segment());
    // The host the connection comes from, the port the peer listens on.
    EXPECT_EQ("tcp://10.0.0.5:4567", p.a.remote_addr());
    p.to_c();
    EXPECT_EQ(Proto::S_OK, p.c.state());
    EXPECT_TRUE(p.a.propagate_remote());
    EXPECT_TRUE(p.c.propagate_remote());
}

TEST(PlenkProto, HandshakeFailures)
{
    {
        SCOPED_TRACE("group differs by a trailing blank");
        orv_testing::LogCapture log;
        // The blank has to survive the trip and count in the comparison, so "grp" and "grp " are
        // two different groups.
        Pair                    p("tcp://0.0.0.0:4567", "grp", "grp ");
        p.a.send_handshake();
        p.c.wait_handshake();
        p.to_c();
        p.to_a();
        EXPECT_EQ(Proto::S_FAILED, p.a.state());
        EXPECT_EQ("invalid group", last(*p.a_sock).error());
        p.to_c();
        EXPECT_EQ(Proto::S_FAILED, p.c.state());
        EXPECT_TRUE(log.contains("failed: 'invalid group'"));
    }
    {
        SCOPED_TRACE("announced address without port");
        orv_testing::LogCapture log;
        // Without a port in the announced address, A cannot put together an address at which
        // others could reach C, so it refuses the link.
        Pair                    p("tcp://0.0.0.0");
        p.a.send_handshake();
        p.c.wait_handshake();
        p.to_c();
        p.to_a();
        EXPECT_EQ(Proto::S_FAILED, p.a.state());
        EXPECT_EQ("invalid node address", last(*p.a_sock).error());
        EXPECT_TRUE(log.contains("Parsing peer address 'tcp://0.0.0.0' failed"));
    }
    {
        SCOPED_TRACE("other version");
        Pair p;
        p.c.wait_handshake();
        // Given to the link as an object: on the wire the message reader would already refuse
        // version 1, and the link's own check would not be reached.
        p.c.handle_message(Message(1, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), UUID(nullptr, 0), 0));
        EXPECT_EQ(Proto::S_FAILED, p.c.state());
        // A version mismatch fails the link without an answer to the peer.
        EXPECT_TRUE(p.c_sock->sent.empty());
    }
    {
        SCOPED_TRACE("evicted peer");
        Pair p;
        // A finds the peer's UUID in the HANDSHAKE_RESPONSE, so the refusal comes at that step and
        // not earlier.
        p.a_host.evicted = p.c_host.uuid();
        p.a.send_handshake();
        p.c.wait_handshake();
        p.to_c();
        p.to_a();
        EXPECT_EQ(Proto::S_FAILED, p.a.state());
        EXPECT_EQ("evicted", last(*p.a_sock).error());
        // The evicted node stops: the protocol sent FAIL "evicted" in its handshake.
        expect_error([&] { p.to_c(); }, ENOTRECOVERABLE, "has been evicted out of the cluster");
        EXPECT_EQ(1, p.c_host.view_removed);
    }
    {
        SCOPED_TRACE("self connection");
        Pair p;
        // The link asks the host while it handles the HANDSHAKE, so this must be set before
        // to_c().
        p.c_host.own = true;
        p.c.wait_handshake();
        p.a.send_handshake();
        p.to_c();
        EXPECT_EQ(Proto::S_FAILED, p.c.state());
        // The address that C dialled is the one blacklisted. C sends nothing, as the other end is
        // the same node.
        EXPECT_EQ("tcp://10.0.0.1:4567", p.c_host.blacklisted);
        EXPECT_TRUE(p.c_sock->sent.empty());
    }
    for (bool ok_answer : {false, true}) {
        SCOPED_TRACE(ok_answer ? "peer with our UUID on a link we opened, answering OK"
                               : "peer with our UUID before a primary view, on a link we opened");
        Pair p;
        // Set after the links were built, so the case relies on a link asking its host for the
        // UUID when it needs it.
        p.c_host.uuid_ = p.a_host.uuid();
        p.c.wait_handshake();
        p.a.send_handshake();
        // The handshake goes on; the node it connected to judges the clash.
        p.to_c();
        EXPECT_EQ(Proto::S_HANDSHAKE_RESPONSE_SENT, p.c.state());
        if (ok_answer) {
            // An OK would mean that the peer accepted the clash. That is a protocol error of this
            // link, and the view state stays.
            expect_error([&] { p.c.handle_message(Message(0, Message::PLENK_T_OK, p.a_host.uuid(), 0, "")); },
                         EPROTO, "our UUID");
            EXPECT_EQ(0, p.c_host.view_removed);
        } else {
            p.to_a();
            EXPECT_EQ(Proto::S_FAILED, p.a.state());
            EXPECT_EQ("duplicate uuid", last(*p.a_sock).error());
            // A accepted the link, so it refuses the newcomer and keeps its own view state; the
            // stop falls on C, which opened the link.
            EXPECT_EQ(0, p.a_host.view_removed);
            // Its answer stops the copy, which makes a new UUID at its restart.
            expect_error([&] { p.to_c(); }, ENOTRECOVERABLE, "A node with the same UUID already exists");
            EXPECT_EQ(1, p.c_host.view_removed);
        }
        EXPECT_EQ(Proto::S_FAILED, p.c.state());
    }
    {
        SCOPED_TRACE("a client that connected to us claims our UUID before a primary view");
        Pair p;
        p.a.send_handshake();
        // Made by hand with the handshake UUID that A sent and A's own UUID as source, so the UUID
        // clash is what A answers with FAIL.
        p.a.handle_message(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, p.a.handshake_uuid(),
                                   p.a_host.uuid(), "tcp://0.0.0.0:4567", "grp", 0));
        EXPECT_EQ(Proto::S_FAILED, p.a.state());
        EXPECT_EQ("duplicate uuid", last(*p.a_sock).error());
        EXPECT_EQ(0, p.a_host.view_removed);
    }
    {
        SCOPED_TRACE("peer with our UUID after a primary view");
        Pair p;
        p.c_host.uuid_ = p.a_host.uuid();
        // Having reached a primary view, C judges the clash itself on the HANDSHAKE, where the
        // cases above let the handshake go on.
        p.c_host.prim  = true;
        p.c.wait_handshake();
        p.a.send_handshake();
        p.to_c();
        EXPECT_EQ(Proto::S_FAILED, p.c.state());
        EXPECT_EQ("duplicate uuid", last(*p.c_sock).error());
        p.a_host.prim = true;
        p.to_a(); // said to the side that accepted the link: that link only
        EXPECT_EQ(Proto::S_FAILED, p.a.state());
    }
}

TEST(PlenkProto, SendErrorsAndKeepalives)
{
    struct Case {
        const char* what;
        int         err;
        bool        keepalive; // else a topology change
        bool        stays_ok;
    } const cases[] = {
        {"keepalive ENOBUFS", ENOBUFS, true, true},
        {"keepalive ENOTCONN", ENOTCONN, true, false},
        {"topology ENOBUFS", ENOBUFS, false, false},
        {"topology ENOTCONN", ENOTCONN, false, false},
    };
    // A full queue, ENOBUFS, is forgiven for a keepalive, but a topology change that is not sent
    // fails the link whatever the error. ENOTCONN fails the link in both cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.handshake();
        // Set after the handshake, which needs working sends to reach OK.
        p.a_sock->send_result = c.err;
        if (c.keepalive) {
            p.a.send_keepalive();
        } else {
            p.a.send_topology_change(LinkMap());
        }
        EXPECT_EQ(c.stays_ok ? Proto::S_OK : Proto::S_FAILED, p.a.state());
    }
    // A keepalive is answered with OK, also when the answer meets a full queue.
    Pair p;
    p.handshake();
    p.a.send_keepalive();
    p.to_c();
    EXPECT_EQ(Message::PLENK_T_OK, last(*p.c_sock).type());
    // The OK arrives on a link already in OK, which is why the state table allows OK to follow
    // itself.
    p.to_a();
    EXPECT_EQ(Proto::S_OK, p.a.state());
    // Now it is C's answer that meets the full queue, while A's keepalive still goes out.
    p.c_sock->send_result = ENOBUFS;
    p.a.send_keepalive();
    p.to_c();
    EXPECT_EQ(Proto::S_OK, p.c.state());
}

TEST(PlenkProto, TopologyChanges)
{
    Pair p;
    p.handshake();
    LinkMap um;
    um.insert(Link(p.a_host.uuid(), "tcp://10.0.0.5:4567", ""));
    um.insert(Link(UUID(nullptr, 0), "tcp://10.0.0.9:4567", ""));
    p.a.send_topology_change(um);
    const Message tc = last(*p.a_sock);
    // The message carries segment 0 although A is in segment 1, and it is also handed to the
    // socket with segment 0.
    EXPECT_EQ(0, tc.segment_id());
    EXPECT_EQ(0, p.a_sock->segments.back());
    p.to_c();
    // The first call reports the change and clears it, so the second one finds nothing new.
    EXPECT_TRUE(p.c.check_changed_and_reset());
    EXPECT_FALSE(p.c.check_changed_and_reset());
    EXPECT_EQ(um, p.c.link_map());

    // The peer's own entry fills an empty multicast address; that change alone is no
    // topology change.
    Message::NodeList nl = tc.node_list();
    // Changes A's entry in a copy of the list just sent. It is found under the sender's UUID,
    // which is how C knows the multicast address to be that of its peer.
    nl.find(p.a_host.uuid())->second = tessel::plenk::Node("tcp://10.0.0.5:4567", "udp://239.1.1.1:4567");
    p.c.handle_message(Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, p.a_host.uuid(), "grp", nl));
    EXPECT_EQ("udp://239.1.1.1:4567", p.c.mcast_addr());
    EXPECT_FALSE(p.c.check_changed_and_reset());

    p.a.send_topology_change(LinkMap());
    // An empty map is still sent: 20 bytes of header, 32 of group name and 4 of count.
    EXPECT_EQ(56u, p.a_sock->sent.back().size());

    LinkMap bad;
    // A nil UUID in the node's own map is an internal error, ENOTRECOVERABLE; the same entry
    // received from a peer gives EPROTO, as the next test shows.
    bad.insert(Link(UUID(), "tcp://10.0.0.9:4567", ""));
    expect_error([&] { p.a.send_topology_change(bad); }, ENOTRECOVERABLE, "nil uuid or empty address");
}

// A faulty or hostile peer: each message fails only this link, with EPROTO, never the
// node.
TEST(PlenkProto, IllTimedPeerMessagesFailTheLinkOnly)
{
    const UUID peer(nullptr, 0);
    Message::NodeList nil_entry, no_port, good;
    nil_entry.insert_unique(std::make_pair(UUID(), tessel::plenk::Node("tcp://10.0.0.9:4567")));
    no_port.insert_unique(std::make_pair(UUID(nullptr, 0), tessel::plenk::Node("tcp://10.0.0.9")));
    good.insert_unique(std::make_pair(UUID(nullptr, 0), tessel::plenk::Node("tcp://10.0.0.9:1")));
    // These messages come from a UUID that belongs to neither host of the Pair, so no case here
    // runs into the check for a duplicate UUID.
    const Message hs(0, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), peer, 0);
    const Message hs_nil(0, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), UUID(), 0);
    const Message hsr(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(nullptr, 0), peer, "tcp://1.1.1.1:1",
                      "grp", 0);
    const Message ok(0, Message::PLENK_T_OK, peer, 0, "");
    const Message evicted(0, Message::PLENK_T_FAIL, peer, 0, "evicted");
    const Message dup(0, Message::PLENK_T_FAIL, peer, 0, "duplicate uuid");
    const Message tc_nil(0, Message::PLENK_T_TOPOLOGY_CHANGE, peer, "grp", nil_entry);
    const Message tc_port(0, Message::PLENK_T_TOPOLOGY_CHANGE, peer, "grp", no_port);
    const Message tc_good(0, Message::PLENK_T_TOPOLOGY_CHANGE, peer, "grp", good);

    enum Start { INIT, SENT, WAIT, RESPONSE_SENT, OK, FAILED };
    struct Case {
        const char*    what;
        Start          start;
        // A reference to one of the messages above, which therefore have to be declared before the
        // table and outlive it.
        const Message& msg;
        bool           eproto; // else failed silently with a warning
    } const cases[] = {
        {"HANDSHAKE in HANDSHAKE_SENT", SENT, hs, true},
        {"HANDSHAKE in OK", OK, hs, true},
        {"HANDSHAKE with nil source", WAIT, hs_nil, true},
        {"HANDSHAKE_RESPONSE in HANDSHAKE_WAIT", WAIT, hsr, true},
        {"HANDSHAKE_RESPONSE in OK", OK, hsr, true},
        {"OK in INIT", INIT, ok, true},
        {"OK in HANDSHAKE_SENT before the response", SENT, ok, true},
        {"OK in HANDSHAKE_WAIT", WAIT, ok, true},
        {"OK in FAILED", FAILED, ok, true},
        {"FAIL evicted in OK", OK, evicted, false},
        {"FAIL evicted in INIT", INIT, evicted, false},
        {"FAIL evicted on a link that connected to us", SENT, evicted, false},
        {"FAIL duplicate uuid on a link that connected to us", SENT, dup, false},
        {"FAIL duplicate uuid in OK", OK, dup, false},
        {"FAIL duplicate uuid in HANDSHAKE_WAIT", WAIT, dup, false},
        {"TOPOLOGY_CHANGE in HANDSHAKE_WAIT", WAIT, tc_good, true},
        {"TOPOLOGY_CHANGE with a nil UUID", OK, tc_nil, true},
        {"TOPOLOGY_CHANGE address without port", OK, tc_port, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair   p;
        // SENT and OK are tried on the accepting side A, which sends the HANDSHAKE; the other
        // states are tried on the connecting side C.
        Proto& l = c.start == SENT || c.start == OK ? p.a : p.c;
        switch (c.start) {
        case INIT: break;
        case SENT: p.a.send_handshake(); break;
        case WAIT: p.c.wait_handshake(); break;
        case RESPONSE_SENT:
            p.a.send_handshake();
            p.c.wait_handshake();
            p.to_c();
            break;
        case OK: p.handshake(); break;
        // The state table lets INIT go straight to FAILED, so no handshake is needed.
        case FAILED: p.c.set_state(Proto::S_FAILED); break;
        }
        if (c.eproto) {
            expect_error([&] { l.handle_message(c.msg); }, EPROTO, "");
        } else {
            EXPECT_NO_THROW(l.handle_message(c.msg));
        }
        EXPECT_EQ(Proto::S_FAILED, l.state());
        // Neither node may give up its view state. In HandshakeFailures the same "evicted" and
        // "duplicate uuid" texts do stop C, but there C had opened the link and was waiting for
        // the answer to its response.
        EXPECT_EQ(0, p.a_host.view_removed + p.c_host.view_removed);
    }
}

TEST(PlenkProto, UserMessageTypeAndDestruction)
{
    FakeHost      host;
    FakeSocketPtr sock = std::make_shared<FakeSocket>();
    {
        Proto p(host, 0, sock, "", "", "", 0, "g");
        // User messages are not for the link machine to handle. One that gets here is reported as
        // an internal error, ENOTRECOVERABLE, and not as the peer's EPROTO.
        expect_error([&] { p.handle_message(Message(0, Message::PLENK_T_USER_BASE, UUID(), 0)); },
                     ENOTRECOVERABLE, "invalid message type: 8");
        EXPECT_EQ(0, sock->closes);
    }
    // The destructor closes the socket once. The test's own shared pointer keeps the socket alive,
    // so the count can still be read.
    EXPECT_EQ(1, sock->closes);
}

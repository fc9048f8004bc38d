// The group transport on a seeded in-memory socket network with the simulated clock:
// timeouts and keepalives, relaying around a missing link, segments, isolation,
// forgetting, run-time addresses, self connections and sockets that never connect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_log.h"
#include "plenk.hpp"
#include "support/recording_layers.hpp"
#include "support/sock_network.hpp"

using ov::datetime::Date;
using ov::datetime::Period;
using tessel::Plenk;
using tessel::UUID;
using tessel::plenk::Proto;
using tessel::test::SockNetwork;
using tessel::test::SockProtonet;

namespace {

// Constructed before main() runs, so setting PLENK_DEBUG to any value, even an empty one, turns on
// debug logging for the whole test binary.
struct DebugOn { DebugOn() { if (std::getenv("PLENK_DEBUG")) ov_conf_debug_on(); } } debug_on;

// Read in base 10: PLENK_SEED=7 gives 7, unset gives 42, and text without leading digits gives 0,
// as strtoull reports no error here.
uint64_t test_seed()
{
    const char* s = std::getenv("PLENK_SEED");
    return s ? std::strtoull(s, nullptr, 10) : 42;
}

// One group member with its own configuration, network endpoint and protocol stack: the Plenk
// transport below, a recording layer on top. The constructor already connects, so a test needs
// just to advance the simulated clock afterwards.
struct Node {
    Node(SockNetwork& net, const std::string& host, const std::string& peers, const std::string& opts = "",
         const std::string& listen = "")
        : host(host)
    {
        // Parameters have to be registered before the endpoint and the recording layer are built,
        // since both take this conf.
        tessel::Conf::register_params(conf);
        ov::ssl_register_params(conf);
        pnet.reset(new SockProtonet(conf, net, host));
        top.reset(new tessel::test::RecordingTop(conf));
        // An empty peers string gives a node with no address to contact, which waits for others.
        // opts is pasted onto the end of the query, so it has to begin with "&". The group "t" is
        // the one the hand-made messages in the tests below repeat.
        tp.reset(new Plenk(*pnet,
                           ov::URI("pc://" + peers + "?plenk.group=t&plenk.listen_addr=" +
                                   (listen.empty() ? "tcp://" + host + ":4567" : listen) + opts),
                           nullptr));
        // The transport goes in first and the recording layer second; the destructor pops them in
        // the reverse order.
        stack.push_proto(tp.get());
        stack.push_proto(top.get());
        pnet->insert(&stack);
        tp->connect_precheck(true);
        tp->connect();
    }
    ~Node()
    {
        // The stack leaves the endpoint first, so nothing is dispatched into it while it is taken
        // apart. The transport is then closed and destroyed while the endpoint it refers to still
        // exists.
        pnet->erase(&stack);
        stack.pop_proto(top.get());
        stack.pop_proto(tp.get());
        tp->close();
        tp.reset();
    }

    std::string addr() const { return "tcp://" + host + ":4567"; }
    // Counts established links; links() also holds those still in their handshake, so its size can
    // be larger.
    size_t      ok_links() const
    {
        size_t n = 0;
        for (const auto& l : tp->links()) n += l.second->state() == Proto::S_OK;
        return n;
    }
    // One-sided: it looks at this node's links and says nothing about the other end. mesh() calls
    // it in both directions.
    bool linked_to(const Node& o) const
    {
        for (const auto& l : tp->links()) {
            if (l.second->remote_uuid() == o.tp->uuid() && l.second->state() == Proto::S_OK) return true;
        }
        return false;
    }
    // Matches the originating node, not the neighbour that passed the message on, so relayed
    // messages count too. A result of 1 therefore proves both delivery and the absence of
    // duplicates.
    size_t ups(const Node& from, const std::string& payload) const
    {
        size_t n = 0;
        for (const auto& r : top->ups) {
            n += r.source == from.tp->uuid() && std::string(r.payload.begin(), r.payload.end()) == payload;
        }
        return n;
    }
    // A nil target means the whole group; another UUID is put into the metadata as the
    // destination. The tests expect 0 for success.
    int send(const std::string& payload, const UUID& target = UUID::nil())
    {
        return top->send(payload, target == UUID::nil() ? tessel::ProtoDownMeta() : tessel::ProtoDownMeta(target));
    }

    // Declaration order matters: members are destroyed from the bottom up, so the stack goes
    // before the layers it pointed to, and the endpoint and conf outlive the transport built on
    // them.
    std::string                                 host;
    ov::Config                                  conf;
    std::unique_ptr<SockProtonet>               pnet;
    std::unique_ptr<tessel::test::RecordingTop> top;
    std::unique_ptr<Plenk>                      tp;
    tessel::Protostack                          stack;
};

class PlenkFakeNet : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts with an empty network and the
    // same seed. Nodes are locals of the test body and are gone before net is destroyed.
    PlenkFakeNet() : net(test_seed()) {}
    void TearDown() override
    {
        // A failure can depend on the seeded run, so the value is printed for a rerun with
        // PLENK_SEED set to it.
        if (HasFailure()) std::cerr << "seed: " << net.seed() << " (PLENK_SEED)\n";
    }

    // Runs in 10 ms steps until done() or the simulated limit; true when done.
    bool run_until(const std::function<bool()>& done, Period limit = Period("PT20S"))
    {
        // The condition is tested before the clock, so one that already holds costs no simulated
        // time, and one that becomes true in the last step still counts. Durations measured around
        // this call can come out up to one 10 ms step too long.
        const Date end = Date::monotonic() + limit;
        while (!done()) {
            if (Date::monotonic() >= end) return false;
            net.run_for(Period("PT0.01S"));
        }
        return true;
    }
    // True when every ordered pair is linked and no node has a surplus link. With four nodes each
    // must hold exactly three, so a duplicate or a link still in its handshake makes it false.
    static bool mesh(const std::vector<Node*>& nodes)
    {
        for (Node* n : nodes) {
            for (Node* m : nodes) {
                if (n != m && !n->linked_to(*m)) return false;
            }
            if (n->tp->links().size() != nodes.size() - 1) return false;
        }
        return true;
    }
    // Stricter than mesh(): relaying continues for some seconds after the last missing link is up.
    // Tests that count frames or deliveries wait for this state, so that relayed traffic does not
    // disturb them.
    static bool settled(const std::vector<Node*>& nodes)
    {
        if (!mesh(nodes)) return false;
        for (Node* n : nodes) {
            if (n->tp->relaying()) return false;
        }
        return true;
    }

    SockNetwork net;
};

// Separate loopback addresses stand for separate hosts, so each node can use the same port 4567.
const char* const hA = "127.0.0.2";
const char* const hB = "127.0.0.3";
const char* const hC = "127.0.0.4";
const char* const hD = "127.0.0.5";

} // namespace

TEST_F(PlenkFakeNet, SilentPeerTimesOutAndReconnects)
{
    orv_testing::LogCapture log;
    Node                    a(net, hA, "");
    Node                    b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b}); }));
    // Idle links stay up: keepalives every check once nothing was sent for a third of
    // the timeout.
    const size_t before = net.frames(hA, hB);
    net.run_for(Period("PT10S"));
    EXPECT_TRUE(mesh({&a, &b}));
    // 18 is nine rounds of two frames, a little less than ten seconds of idling is expected to
    // give.
    EXPECT_GE(net.frames(hA, hB) - before, 18u); // keepalives and answers, ~2 per check

    // Stops the direction from B to A without closing the sockets, so A sees an open link gone
    // quiet and has to end it by its own timeout.
    net.cut(hB, hA, false);
    const Date cut_at = Date::monotonic();
    ASSERT_TRUE(run_until([&] { return a.tp->links().empty(); }));
    const Period took = Date::monotonic() - cut_at;
    EXPECT_GE(took, Period("PT3S"));
    // The 0.6 s above the PT3S timeout leave room for the periodic check that notices the silence
    // and for the 10 ms step of run_until().
    EXPECT_LE(took, Period("PT3.6S"));
    EXPECT_TRUE(log.contains("timed out, no messages seen in PT3S (plenk.peer_timeout)"));

    // The same two Plenk objects have to find each other again; no node is restarted.
    net.cut(hB, hA, true);
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
}

TEST_F(PlenkFakeNet, FullQueueDropsKeepalivesNotTheLink)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b}); }));
    net.fill(hA, hB, true);
    // Two seconds stay below the 3 s peer timeout, so the lost keepalives alone must not cost the
    // link.
    net.run_for(Period("PT2S"));
    EXPECT_TRUE(a.linked_to(b));
    net.fill(hA, hB, false);
    // Five seconds are longer than the peer timeout, so the link can survive them only if
    // keepalives flow again after the queue is freed.
    net.run_for(Period("PT5S"));
    EXPECT_TRUE(mesh({&a, &b}));
}

TEST_F(PlenkFakeNet, RelaysAroundAMissingLink)
{
    // Set before the nodes exist, because the Node constructor connects at once. B is left as the
    // one neighbour A and C share.
    net.partition(hA, hC, false);
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    Node c(net, hC, std::string(hB) + ":4567");
    ASSERT_TRUE(run_until([&] { return a.linked_to(b) && c.linked_to(b) && a.tp->relaying(); }));
    // Gives the choice of relay a moment to settle before its single entry is examined.
    net.run_for(Period("PT1S"));
    ASSERT_EQ(1u, a.tp->relay_set().size());
    EXPECT_EQ(b.tp->uuid(), a.tp->relay_set().begin()->proto->remote_uuid());
    // A has no link to C, yet knows its address from what B told it.
    EXPECT_EQ(c.addr(), a.tp->handle_get_address(c.tp->uuid()));

    EXPECT_EQ(0, a.send("via b"));
    net.run_for(Period("PT0.1S"));
    // C gets the message through B, and B delivers it to its own upper layer as well; a count of 1
    // on both shows that relaying makes no duplicates.
    EXPECT_EQ(1u, c.ups(a, "via b"));
    EXPECT_EQ(1u, b.ups(a, "via b"));

    net.partition(hA, hC, true);
    ASSERT_TRUE(run_until([&] { return a.linked_to(c); }));
    const Date linked = Date::monotonic();
    ASSERT_TRUE(run_until([&] { return !a.tp->relaying(); }));
    // Relaying must outlast the new link by a while, so that it is not switched off the moment the
    // link appears; the upper bound checks that it does end.
    EXPECT_GE(Date::monotonic() - linked, Period("PT2.5S"));
    EXPECT_LE(Date::monotonic() - linked, Period("PT4S"));
    EXPECT_TRUE(a.tp->relay_set().empty());
}

TEST_F(PlenkFakeNet, LearnedAddressTriedWithin100ms)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
    // Only C's own attempt may link C and A.
    net.refuse(hA, hC, true);
    // C is given B's address alone and has to learn A's from B.
    Node c(net, hC, std::string(hB) + ":4567");
    const Date give_up = Date::monotonic() + Period("PT5S");
    // Steps of 1 ms instead of run_until()'s 10 ms, because the interval measured next is only
    // about 100 ms. give_up keeps the loop finite if the address is not learned.
    while (c.tp->remote_addrs().find(a.addr()) == c.tp->remote_addrs().end() && Date::monotonic() < give_up) {
        net.run_for(Period("PT0.001S"));
    }
    ASSERT_FALSE(c.linked_to(a));
    const Date learned = Date::monotonic();
    // Both directions are summed, so the first frame ends the wait whichever side sends it.
    const size_t before = net.frames(hC, hA) + net.frames(hA, hC);
    while (net.frames(hC, hA) + net.frames(hA, hC) == before && Date::monotonic() - learned < Period("PT1S")) {
        net.run_for(Period("PT0.001S"));
    }
    // The first frame (A's handshake) follows the connect by one latency (< 1 ms).
    EXPECT_LT(Date::monotonic() - learned, Period("PT0.11S"));
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b, &c}); }));
}

TEST_F(PlenkFakeNet, TwoSegmentsDeliverOnce)
{
    const std::string seg1 = "&plenk.segment=1";
    Node              a(net, hA, "");
    Node              b(net, hB, std::string(hA) + ":4567");
    // C and D are put in segment 1, while A and B keep the default segment. Between segments a
    // message should cross once and be spread on the far side.
    Node              c(net, hC, std::string(hA) + ":4567", seg1);
    Node              d(net, hD, std::string(hA) + ":4567", seg1);
    std::vector<Node*> all{&a, &b, &c, &d};
    ASSERT_TRUE(run_until([&] { return settled(all); }, Period("PT30S")));
    ASSERT_EQ(2u, a.tp->segment_map().size());
    const Plenk::Segment& other = a.tp->segment_map().at(1);
    ASSERT_EQ(2u, other.size());
    // Repeats the sender's choice among the two links into the other segment: self_index() 0 picks
    // entry 1, and 1 picks entry 0. If the selection in Plenk changes, this line has to follow.
    const Proto* chosen = other[(a.tp->self_index() + 1) % 2].proto;
    const Node*  relay  = chosen->remote_uuid() == c.tp->uuid() ? &c : &d;
    const Node*  rest   = relay == &c ? &d : &c;
    const size_t to_relay = net.frames(hA, relay->host), to_rest = net.frames(hA, rest->host);

    // Sockets count frames as they are sent, before any timer can add one.
    EXPECT_EQ(0, a.send("across"));
    // One frame enters segment 1, to the chosen node; the other node there gets its copy from that
    // one, not from A.
    EXPECT_EQ(to_relay + 1, net.frames(hA, relay->host));
    EXPECT_EQ(to_rest, net.frames(hA, rest->host));
    net.run_for(Period("PT0.05S"));
    for (Node* n : {&b, &c, &d}) EXPECT_EQ(1u, n->ups(a, "across")) << n->host;
    // The reverse direction, starting from a member of segment 1, must also reach everyone else
    // exactly once.
    EXPECT_EQ(0, c.send("back"));
    net.run_for(Period("PT0.05S"));
    for (Node* n : {&a, &b, &d}) EXPECT_EQ(1u, n->ups(c, "back")) << n->host;
}

TEST_F(PlenkFakeNet, UnicastAndEvictedSource)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    Node c(net, hC, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b, &c}); }));
    EXPECT_EQ(0, a.send("to b", b.tp->uuid()));
    net.run_for(Period("PT0.05S"));
    EXPECT_EQ(1u, b.ups(a, "to b"));
    // C is linked to A too, so zero here shows that the message was not sent to the whole group.
    EXPECT_EQ(0u, c.ups(a, "to b"));
    // A target without a link: the whole group.
    EXPECT_EQ(0, a.send("to nobody", UUID(nullptr, 0)));
    net.run_for(Period("PT0.05S"));
    EXPECT_EQ(1u, b.ups(a, "to nobody"));
    EXPECT_EQ(1u, c.ups(a, "to nobody"));
    // C evicts A: A's messages are dropped (the link stays until the views say so).
    c.tp->evict(a.tp->uuid());
    EXPECT_EQ(0, a.send("evicted"));
    net.run_for(Period("PT1S"));
    EXPECT_EQ(0u, c.ups(a, "evicted"));
    // The eviction is local to C; B goes on accepting A's messages.
    EXPECT_EQ(1u, b.ups(a, "evicted"));
}

TEST_F(PlenkFakeNet, IsolationModes)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
    tessel::sync_param_cb_t cb;
    ASSERT_TRUE(a.tp->set_param("plenk.isolate", "1", cb));
    // Checked without running the clock: the links must be closed inside set_param().
    EXPECT_TRUE(a.tp->links().empty());
    // Long enough for reconnect attempts from either side, none of which may produce a link while
    // A is isolated.
    net.run_for(Period("PT5S"));
    EXPECT_TRUE(a.tp->links().empty());
    EXPECT_EQ(0u, b.ok_links());
    ASSERT_TRUE(a.tp->set_param("plenk.isolate", "0", cb));
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
    ASSERT_TRUE(a.tp->set_param("plenk.isolate", "2", cb));
    // Setting mode 2 succeeds by itself; the error comes out later, when the network is run and
    // the node acts on the setting.
    orv_testing::expect_error([&] { net.run_for(Period("PT1S")); }, ENOTRECOVERABLE,
                              "Tessel backend termination was requested by setting plenk.isolate=2.");
}

TEST_F(PlenkFakeNet, ForgottenNodeWaitsOutTimeWait)
{
    orv_testing::LogCapture log;
    Node                    a(net, hA, "");
    Node                    b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
    a.tp->close(b.tp->uuid()); // forget for the time wait (PT5S)
    // close() with a UUID drops the link at once, without waiting for the clock.
    EXPECT_FALSE(a.linked_to(b));
    // B keeps trying and gets as far as an established link, which A then discards. The 3 s limit
    // lies inside the 5 s wait, so the refusal is seen while the entry is still held.
    ASSERT_TRUE(run_until([&] { return log.contains("discarding established (time wait) "); }, Period("PT3S")));
    EXPECT_FALSE(a.linked_to(b));
    // After the wait the entry goes and B's next attempt links again.
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }, Period("PT15S")));
}

TEST_F(PlenkFakeNet, AddAndDelAddresses)
{
    Node a(net, hA, "");
    // Neither node knows the other, so a link can come only from the address added at run time.
    Node b(net, hB, "");
    tessel::sync_param_cb_t cb;
    ASSERT_TRUE(a.tp->set_param("plenk.peer_addr", "add:tcp://" + std::string(hB) + ":4567", cb));
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }, Period("PT2S")));
    ASSERT_TRUE(a.tp->set_param("plenk.peer_addr", "del:" + b.addr(), cb));
    EXPECT_FALSE(a.linked_to(b));
    // The deleted address stays in the list, marked by counters: one retry made against a maximum
    // of zero means no further attempts.
    EXPECT_EQ(1, a.tp->remote_addrs().find(b.addr())->second.retry_cnt());
    EXPECT_EQ(0, a.tp->remote_addrs().find(b.addr())->second.max_retries());
}

TEST_F(PlenkFakeNet, SelfConnectionIsBlacklisted)
{
    orv_testing::LogCapture log;
    Node a(net, "127.0.0.1", "127.0.0.1:4567", "", "tcp://0.0.0.0:4567");
    ASSERT_TRUE(run_until([&] { return a.tp->addr_blacklist().find("tcp://127.0.0.1:4567") != a.tp->addr_blacklist().end(); }, Period("PT3S")));
    EXPECT_TRUE(log.contains("Found matching local endpoint for a connection"));
    // Five further seconds show that the blacklisted address is not tried again and did not go
    // back to the pending list.
    net.run_for(Period("PT5S"));
    EXPECT_TRUE(a.tp->links().empty());
    EXPECT_TRUE(a.tp->pending_addrs().empty());
}

TEST_F(PlenkFakeNet, AcceptedSocketThatNeverConnectsTimesOut)
{
    Node a(net, hA, "");
    // Has to precede the construction of B, whose constructor starts the connect. A then holds an
    // accepted link whose socket does not become connected.
    net.stall_connects(hB, hA, true);
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return !a.tp->links().empty(); }, Period("PT1S")));
    // Without a connected socket the handshake cannot begin, so the link stays in its initial
    // state until a timeout removes it.
    EXPECT_EQ(Proto::S_INIT, a.tp->links().begin()->second->state());
    ASSERT_TRUE(run_until([&] { return a.tp->links().empty(); }, Period("PT4S")));
    net.stall_connects(hB, hA, false);
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b}); }));
}

TEST_F(PlenkFakeNet, SeveralLinksTimeOutInOneCheck)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    Node c(net, hC, std::string(hA) + ":4567");
    Node d(net, hD, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b, &c, &d}); }, Period("PT30S")));
    // The three directions are cut with no simulated time between them, so the links fall silent
    // together and A has to remove several entries from its list, not just one.
    for (const char* h : {hB, hC, hD}) net.cut(h, hA, false);
    ASSERT_TRUE(run_until([&] { return a.tp->links().empty(); }, Period("PT5S")));
    for (const char* h : {hB, hC, hD}) net.cut(h, hA, true);
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b, &c, &d}); }));
}

// A peer that sends something other than the handshake answer: only its link fails.
TEST_F(PlenkFakeNet, BadFirstMessageFailsOnlyThatLink)
{
    using tessel::plenk::Message;
    // A well-formed entry for the topology case, so that the message is wrong for its moment and
    // not for its content.
    Message::NodeList nodes;
    nodes.insert_unique(std::make_pair(UUID(nullptr, 0), tessel::plenk::Node("tcp://127.0.0.9:4567")));
    const UUID peer(nullptr, 0);
    // The label goes into SCOPED_TRACE, so that a failure names the message that caused it.
    struct Case {
        const char* what;
        ov::Buffer  bytes;
    };
    auto wire = [](const Message& m) {
        ov::Buffer b;
        (void)tessel::serialize(m, b);
        return b;
    };
    std::vector<Case> cases;
    cases.push_back({"user message", wire(Message(0, Message::PLENK_T_USER_BASE, peer, 0))});
    cases.push_back({"ok", wire(Message(0, Message::PLENK_T_OK, peer, 0, ""))});
    cases.push_back({"topology", wire(Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, peer, "t", nodes))});
    // The accepting node is the one that opens the handshake, so the same message coming back from
    // the client is out of order.
    cases.push_back({"handshake", wire(Message(0, Message::PLENK_T_HANDSHAKE, UUID(nullptr, 0), peer, 0))});
    cases.push_back({"garbage", ov::Buffer{1, 2, 3}});
    // The type is the expected one here, but the source UUID is nil, so the content has to be
    // rejected.
    cases.push_back({"nil source response",
                     wire(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(), UUID(), "tcp://0.0.0.0:1", "t", 0))});

    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b}); }));
    ov::Config raw_conf;
    tessel::Conf::register_params(raw_conf);
    // A bare endpoint without a Plenk on top, so the test decides which bytes are sent.
    SockProtonet raw(raw_conf, net, "127.0.0.9");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UUID        rogue(nullptr, 0); // a new identity each time
        tessel::SocketPtr s = raw.socket(ov::URI(a.addr()));
        s->connect(ov::URI(a.addr()));
        // Two links: the settled one to B and the new one from the raw client.
        ASSERT_TRUE(run_until([&] { return a.tp->links().size() == 2; }, Period("PT1S")));
        EXPECT_EQ(0, s->send(0, tessel::Datagram(c.bytes)));
        // An error in one link must be handled there; if it came out of the network loop, it would
        // take down the node and its good link.
        ASSERT_NO_THROW(net.run_for(Period("PT0.05S")));
        EXPECT_EQ(1u, a.tp->links().size());
        EXPECT_TRUE(a.linked_to(b));
        s->close();
    }
}

// Views handed down as the layers above do: a primary view forgets the addresses of
// non-members for half the time wait and drops pending addresses without a UUID; a
// regular view makes its members' addresses permanent and forgets the ones that left.
TEST_F(PlenkFakeNet, StableViewsForgetAndKeep)
{
    Node a(net, hA, "");
    Node b(net, hB, std::string(hA) + ":4567");
    Node c(net, hC, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b, &c}); }));
    // Returns a copy found anew on each call, so it shows the state after the latest view. The
    // address has to be in the list, since the iterator is dereferenced without a check.
    auto entry = [&](const Node& n) { return a.tp->remote_addrs().find(n.addr())->second; };

    tessel::View reg(0, tessel::ViewId(tessel::V_REG, a.tp->uuid(), 1));
    for (Node* n : {&a, &b, &c}) reg.add_member(n->tp->uuid());
    a.top->hand_down(reg);
    // A retry count of -1 against the largest 32-bit maximum leaves no practical limit on
    // reconnecting to a member.
    EXPECT_EQ(-1, entry(b).retry_cnt());
    EXPECT_EQ(2147483647, entry(b).max_retries());

    // C is not in the primary view: forgotten for PT2.5S, its links closed.
    tessel::View prim(0, tessel::ViewId(tessel::V_PRIM, a.tp->uuid(), 2));
    prim.add_member(a.tp->uuid());
    prim.add_member(b.tp->uuid());
    a.top->hand_down(prim);
    // The link is gone as soon as hand_down() returns, before the clock moves.
    EXPECT_FALSE(a.linked_to(c));
    // One retry against a maximum of zero: the permanent entry set by the first view has been
    // turned into a forgotten one.
    EXPECT_EQ(1, entry(c).retry_cnt());
    EXPECT_EQ(0, entry(c).max_retries());
    EXPECT_TRUE(a.linked_to(b));

    // B leaves in a regular view.
    tessel::View left(0, tessel::ViewId(tessel::V_REG, a.tp->uuid(), 3));
    left.add_member(a.tp->uuid());
    left.add_left(b.tp->uuid());
    a.top->hand_down(left);
    EXPECT_FALSE(a.linked_to(b));
    EXPECT_EQ(0, entry(b).max_retries());
    // Both still know A: refused while their wait lasts, linked again after it.
    net.run_for(Period("PT2S"));
    EXPECT_FALSE(a.linked_to(b));
    // Being forgotten is temporary for both C and B; in the end they are linked again although no
    // new view names them as members.
    ASSERT_TRUE(run_until([&] { return mesh({&a, &b, &c}); }));
}

// An established peer that announces this node's own address under another UUID, or an
// address that is no link address: the first entry is skipped, the second fails that
// link; the node goes on.
TEST_F(PlenkFakeNet, PeerTopologyWithOwnOrBadAddress)
{
    using tessel::plenk::Message;
    Node a(net, hA, "");
    ov::Config raw_conf;
    tessel::Conf::register_params(raw_conf);
    SockProtonet raw(raw_conf, net, "127.0.0.9");
    auto         send = [](const tessel::SocketPtr& s, const Message& m) {
        ov::Buffer b;
        (void)tessel::serialize(m, b);
        return s->send(0, tessel::Datagram(b));
    };
    // link_stays separates an entry that is merely skipped from one that fails the link that sent
    // it.
    struct Case {
        const char* what;
        std::string addr;
        bool        link_stays;
    } const cases[] = {
        {"own address", a.addr(), true},
        {"no port", "tcp://127.0.0.7", false},
        {"not a stream scheme", "udp://127.0.0.7:4567", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UUID        rogue(nullptr, 0); // a new identity each time
        tessel::SocketPtr s = raw.socket(ov::URI(a.addr()));
        s->connect(ov::URI(a.addr()));
        ASSERT_TRUE(run_until([&] { return a.tp->links().size() == 1; }, Period("PT1S")));
        // Lets A's handshake go out first, so that the response sent next arrives when A is
        // waiting for it.
        net.run_for(Period("PT0.01S"));
        // Completes the handshake by hand, with the group "t" that A was configured with; rogue
        // becomes the identity of this link and is the source of the topology message below.
        EXPECT_EQ(0, send(s, Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(nullptr, 0), rogue,
                                     "tcp://0.0.0.0:4567", "t", 0)));
        ASSERT_TRUE(run_until([&] { return a.ok_links() == 1; }, Period("PT1S")));
        Message::NodeList nl;
        // The address is listed under a fresh UUID, so in the first case A finds its own address
        // claimed by a stranger.
        nl.insert_unique(std::make_pair(UUID(nullptr, 0), tessel::plenk::Node(c.addr)));
        EXPECT_EQ(0, send(s, Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, rogue, "t", nl)));
        ASSERT_NO_THROW(net.run_for(Period("PT0.2S")));
        EXPECT_EQ(c.link_stays ? 1u : 0u, a.ok_links());
        // Holds for all three cases: the node's own address must not enter the list of addresses
        // it would connect to.
        EXPECT_TRUE(a.tp->remote_addrs().find(a.addr()) == a.tp->remote_addrs().end());
        s->close();
        // The next case expects exactly one link, so this one has to be gone first.
        ASSERT_TRUE(run_until([&] { return a.tp->links().empty(); }, Period("PT1S")));
    }
}

namespace {

ov::Buffer wire(const tessel::plenk::Message& m)
{
    ov::Buffer b;
    (void)tessel::serialize(m, b);
    return b;
}

// Clients that connect to a node and never prove themselves: they answer nothing, or
// answer from the node's own host, or send keepalives.
struct Strangers {
    Strangers(SockNetwork& net, const std::string& host) : conf(), pnet()
    {
        tessel::Conf::register_params(conf);
        pnet.reset(new SockProtonet(conf, net, host));
    }
    // The socket is kept in socks, so it stays open even when the caller ignores the returned
    // pointer.
    tessel::SocketPtr connect(const Node& to)
    {
        tessel::SocketPtr s = pnet->socket(ov::URI(to.addr()));
        s->connect(ov::URI(to.addr()));
        socks.push_back(s);
        return s;
    }
    void keepalive()
    {
        using tessel::plenk::Message;
        for (const auto& s : socks) {
            // Sockets that the node has closed meanwhile are skipped, so the calls can go on after
            // a timeout.
            if (s->state() == tessel::Socket::S_CONNECTED) {
                (void)s->send(0, tessel::Datagram(wire(Message(0, Message::PLENK_T_KEEPALIVE, UUID(nullptr, 0), 0, ""))));
            }
        }
    }
    // Seen from the client side: the number falls when the node closes links.
    size_t connected() const
    {
        size_t n = 0;
        for (const auto& s : socks) n += s->state() == tessel::Socket::S_CONNECTED;
        return n;
    }

    ov::Config                    conf;
    std::unique_ptr<SockProtonet> pnet;
    std::vector<tessel::SocketPtr> socks;
};

// Counts the links that others opened to this node and have not completed; links the node opened
// itself do not come into it.
size_t accepted_in_handshake(const Node& n)
{
    size_t c = 0;
    for (const auto& l : n.tp->links()) c += l.second->accepted_in_handshake();
    return c;
}

} // namespace

// A client on the node's own host that answers the handshake with the node's own port:
// the address computed for it is the node's own listen address, which no other node can
// have.  Its link fails; the node stays linked to its peer.
TEST_F(PlenkFakeNet, ClientAnnouncingOurOwnAddressFailsItsLink)
{
    using tessel::plenk::Message;
    orv_testing::LogCapture log;
    Node                    a(net, hA, "");
    Node                    b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b}); }));
    Strangers         own_host(net, hA);
    tessel::SocketPtr s = own_host.connect(a);
    ASSERT_TRUE(run_until([&] { return a.tp->links().size() == 2; }, Period("PT1S")));
    net.run_for(Period("PT0.01S"));
    EXPECT_EQ(0, s->send(0, tessel::Datagram(wire(Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, UUID(nullptr, 0),
                                                          UUID(nullptr, 0), "tcp://0.0.0.0:4567", "t", 0)))));
    ASSERT_NO_THROW(net.run_for(Period("PT0.2S")));
    EXPECT_TRUE(log.contains("announces this node's own address"));
    EXPECT_EQ(1u, a.tp->links().size());
    EXPECT_TRUE(a.linked_to(b));
    EXPECT_TRUE(a.tp->remote_addrs().find(a.addr()) == a.tp->remote_addrs().end());
    const size_t before = a.top->ups.size();
    // Beyond the link state, a user message from B has to arrive, which shows that the remaining
    // link still carries traffic.
    EXPECT_EQ(0, b.send("after"));
    ASSERT_TRUE(run_until([&] { return a.ups(b, "after") == 1; }, Period("PT1S")));
    EXPECT_LT(before, a.top->ups.size());
}

// A starting node whose peer does not know it, and clients that connect to it and send
// a keepalive every half second without ever finishing their handshake: the node still
// tries its initial address again and reaches the peer once it is up, and the clients'
// links end at the handshake deadline although they keep talking.
TEST_F(PlenkFakeNet, IdleClientsDoNotKeepAStartingNodeFromItsPeer)
{
    orv_testing::LogCapture log;
    // B does not exist yet, so its address stays pending. The handshake timeout is shortened to 2
    // s so that it expires within the test.
    Node                    a(net, hA, std::string(hB) + ":4567", "&plenk.handshake_timeout=PT2S");
    Strangers               idle(net, "127.0.0.9");
    for (int i = 0; i < 5; ++i) idle.connect(a);
    ASSERT_TRUE(run_until([&] { return accepted_in_handshake(a) == 5; }, Period("PT1S")));
    // Like run_until(), but in steps of 0.5 s with a keepalive from each connected client before
    // each step. The links are therefore not silent, and it is the handshake deadline that has to
    // end them.
    auto talk_until = [&](const std::function<bool()>& done, Period limit) {
        const Date end = Date::monotonic() + limit;
        while (!done()) {
            if (Date::monotonic() >= end) return false;
            idle.keepalive();
            net.run_for(Period("PT0.5S"));
        }
        return true;
    };
    // The condition is never true, so this simply lets the clients talk for one second.
    EXPECT_TRUE(talk_until([] { return false; }, Period("PT1S")) == false);
    Node b(net, hB, "");
    // Before the deadline of the clients: the pending address is tried beside them.
    ASSERT_TRUE(talk_until([&] { return a.linked_to(b); }, Period("PT1.5S")));
    // With one second already used, B must have been reached within the remaining second of the
    // deadline: all five clients are still in their handshake.
    EXPECT_EQ(5u, accepted_in_handshake(a));
    ASSERT_TRUE(talk_until([&] { return accepted_in_handshake(a) == 0; }, Period("PT2S")));
    EXPECT_TRUE(log.contains("not completed in PT2S (plenk.handshake_timeout)"));
    // The clients see their sockets closed too, so the node has not merely forgotten the links.
    EXPECT_EQ(0u, idle.connected());
    EXPECT_TRUE(a.linked_to(b));
}

// More clients in their handshake than the cap: the oldest are closed as new ones come,
// the node's own links and its peer are untouched.
TEST_F(PlenkFakeNet, AcceptedLinksInTheirHandshakeAreCapped)
{
    // The cap of 4 is well below the ten clients to come.
    Node a(net, hA, "", "&plenk.max_handshake_links=4");
    Node b(net, hB, std::string(hA) + ":4567");
    ASSERT_TRUE(run_until([&] { return settled({&a, &b}); }));
    Strangers idle(net, "127.0.0.9");
    for (int i = 0; i < 10; ++i) {
        idle.connect(a);
        // Time for the node to accept the client and close an older one before the count is
        // checked; the cap must hold throughout, not just at the end.
        net.run_for(Period("PT0.05S"));
        EXPECT_LE(accepted_in_handshake(a), 4u);
    }
    EXPECT_EQ(4u, accepted_in_handshake(a));
    EXPECT_EQ(4u, idle.connected());
    // Ten clients less the four kept leaves six closed, so indexes 0 to 5 are gone and the newest,
    // 6 to 9, must still be connected.
    for (size_t i = 6; i < idle.socks.size(); ++i) EXPECT_EQ(tessel::Socket::S_CONNECTED, idle.socks[i]->state()) << i;
    EXPECT_TRUE(a.linked_to(b));
}

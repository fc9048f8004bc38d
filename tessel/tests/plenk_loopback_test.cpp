// The group transport over real loopback sockets: nodes in one process, each a
// transport under a recording layer, form a full mesh from partial address lists, keep
// one link per pair, refuse another group and a foreign certificate, and deliver every
// datagram once with its sender's UUID.  The nodes' event loops run by turns in this
// thread (and once each in its own thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "asio_protonet.hpp"
#include "free_port.hpp"
#include "log_capture.hpp"
#include "ov_asio_ssl.hpp"
#include "plenk.hpp"
#include "support/recording_layers.hpp"
#include "support/socket_support.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Plenk;
using tessel::UUID;
using tessel::plenk::Proto;

namespace {

const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// One node: registry, event loop, transport and the recording layer above it.
struct Node {
    Node(const std::string& peers, const std::string& opts = "",
         const orv_testing::TestCerts::Node* tls = nullptr, const std::string& group = "t", int port = 0)
    {
        tessel::Conf::register_params(conf);
        ov::ssl_register_params(conf);
        if (tls) {
            certs().configure(conf, *tls);
            ov::ssl_init_options(conf);
        }
        net.reset(new AsioProtonet(conf, 0));
        top.reset(new tessel::test::RecordingTop(conf));
        const std::string scheme = tls ? "ssl" : "tcp";
        Critical<AsioProtonet> crit(*net);
        tp.reset(new Plenk(*net,
                           ov::URI("pc://" + peers + "?plenk.group=" + group + "&plenk.listen_addr=" + scheme +
                                   "://127.0.0.1:" + std::to_string(port) + opts +
                                   "&plenk.peer_timeout=PT3S"),
                           nullptr));
        stack.push_proto(tp.get());
        stack.push_proto(top.get());
        net->insert(&stack);
        tp->connect_precheck(peers.empty() || peers == "0.0.0.0");
        tp->connect();
    }
    ~Node()
    {
        Critical<AsioProtonet> crit(*net);
        net->erase(&stack);
        stack.pop_proto(top.get());
        stack.pop_proto(tp.get());
        tp->close();
        tp.reset();
    }

    std::string addr() const { return tp->listen_addr(); }
    // "127.0.0.1:port" of the listener.
    std::string hostport() const { return addr().substr(6); }

    // Established links, and the peers they lead to.
    size_t ok_links() const
    {
        size_t n = 0;
        for (const auto& l : tp->links()) n += l.second->state() == Proto::S_OK;
        return n;
    }
    size_t links_to(const UUID& u) const
    {
        size_t n = 0;
        for (const auto& l : tp->links()) n += l.second->remote_uuid() == u;
        return n;
    }
    size_t ups_from(const UUID& u, const std::string& payload) const
    {
        size_t n = 0;
        for (const auto& r : top->ups) {
            n += r.source == u && std::string(r.payload.begin(), r.payload.end()) == payload;
        }
        return n;
    }

    ov::Config                                  conf;
    std::unique_ptr<AsioProtonet>               net;
    std::unique_ptr<tessel::test::RecordingTop> top;
    std::unique_ptr<Plenk>                      tp;
    tessel::Protostack                          stack;
};

// Runs every node's loop by turns until done() or a bounded real-time deadline.
bool pump(const std::vector<Node*>& nodes, const std::function<bool()>& done,
          std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    return orv_testing::wait_until(
        [&] {
            for (Node* n : nodes) n->net->event_loop(ov::datetime::Period("PT0.005S"));
            return done();
        },
        limit);
}

bool full_mesh(const std::vector<Node*>& nodes, bool settled = false)
{
    for (Node* n : nodes) {
        // Relaying goes on for a peer timeout after a link comes up: until then a
        // message may arrive twice, which the layer above filters.
        if (settled && n->tp->relaying()) return false;
        if (n->ok_links() != nodes.size() - 1 || n->tp->links().size() != nodes.size() - 1) return false;
    }
    return true;
}

int send(Node& n, const std::string& payload)
{
    Critical<AsioProtonet> crit(*n.net);
    return n.top->send(payload);
}

} // namespace

TEST(PlenkLoopback, FullMeshFromPartialListsDeliversOnce)
{
    Node a("", "&plenk.peer_timeout=PT1S");
    Node b(a.hostport(), "&plenk.peer_timeout=PT1S");
    Node c(b.hostport(), "&plenk.peer_timeout=PT1S");
    std::vector<Node*> all{&a, &b, &c};
    ASSERT_TRUE(pump(all, [&] { return full_mesh(all, true); }));
    for (Node* n : all) {
        for (Node* m : all) {
            if (n != m) {
                EXPECT_EQ(1u, n->links_to(m->tp->uuid()));
            }
        }
    }
    // The crossed links of a pair leave the same one, the greater handshake, on both.
    for (const auto& la : a.tp->links()) {
        for (const auto& lb : b.tp->links()) {
            if (la.second->remote_uuid() == b.tp->uuid() && lb.second->remote_uuid() == a.tp->uuid()) {
                EXPECT_EQ(la.second->handshake_uuid(), lb.second->handshake_uuid());
            }
        }
    }
    // C learned A's address from B.
    EXPECT_EQ(a.addr(), c.tp->handle_get_address(a.tp->uuid()));

    EXPECT_EQ(0, send(a, "one"));
    ASSERT_TRUE(pump(all, [&] { return b.ups_from(a.tp->uuid(), "one") && c.ups_from(a.tp->uuid(), "one"); }));
    EXPECT_EQ(0, send(c, "two"));
    ASSERT_TRUE(pump(all, [&] { return b.ups_from(c.tp->uuid(), "two") && a.ups_from(c.tp->uuid(), "two"); }));
    EXPECT_EQ(1u, b.ups_from(a.tp->uuid(), "one"));
    EXPECT_EQ(1u, c.ups_from(a.tp->uuid(), "one"));
    EXPECT_EQ(0u, a.ups_from(a.tp->uuid(), "one"));
    EXPECT_EQ(32748u, a.tp->mtu());
}

TEST(PlenkLoopback, CrossedConnectsKeepOneLinkPerPair)
{
    Node a("");
    Node b(a.hostport());
    // A now connects to B as well, at once.
    {
        tessel::sync_param_cb_t cb;
        Critical<AsioProtonet> crit(*a.net);
        ASSERT_TRUE(a.tp->set_param("plenk.peer_addr", "add:" + b.addr(), cb));
    }
    std::vector<Node*> all{&a, &b};
    ASSERT_TRUE(pump(all, [&] { return full_mesh(all); }));
    const UUID hu = a.tp->links().begin()->second->handshake_uuid();
    EXPECT_EQ(hu, b.tp->links().begin()->second->handshake_uuid());
}

TEST(PlenkLoopback, OtherGroupNeverLinks)
{
    orv_testing::LogCapture log;
    Node                    a("");
    Node                    u(a.hostport(), "", nullptr, "u");
    std::vector<Node*>      all{&a, &u};
    ASSERT_TRUE(pump(all, [&] { return log.contains("failed: 'invalid group'"); }));
    EXPECT_EQ(0u, a.ok_links());
    EXPECT_EQ(0u, u.ok_links());
}

TEST(PlenkLoopback, ClosedNodeIsReconnected)
{
    Node a("");
    Node b(a.hostport());
    std::vector<Node*> all{&a, &b};
    ASSERT_TRUE(pump(all, [&] { return full_mesh(all); }));
    std::unique_ptr<Node> c(new Node(b.hostport()));
    const UUID            old_c = c->tp->uuid();
    std::vector<Node*>    three{&a, &b, c.get()};
    ASSERT_TRUE(pump(three, [&] { return full_mesh(three); }));
    c.reset();
    ASSERT_TRUE(pump(all, [&] { return a.links_to(old_c) == 0 && b.links_to(old_c) == 0; }));
    c.reset(new Node(a.hostport()));
    std::vector<Node*> again{&a, &b, c.get()};
    ASSERT_TRUE(pump(again, [&] { return full_mesh(again); }));
}

TEST(PlenkLoopback, TlsMeshAndForeignCertificate)
{
    Node a("", "", &certs().node());
    Node b(a.hostport(), "", &certs().node());
    EXPECT_EQ(0u, a.addr().find("ssl://"));
    std::vector<Node*> all{&a, &b};
    ASSERT_TRUE(pump(all, [&] { return full_mesh(all); }));
    EXPECT_EQ(0, send(b, "secret"));
    ASSERT_TRUE(pump(all, [&] { return a.ups_from(b.tp->uuid(), "secret") == 1; }));

    orv_testing::LogCapture log;
    Node                    f(a.hostport(), "", &certs().foreign());
    std::vector<Node*>      three{&a, &b, &f};
    // A few rounds of attempts (1 s back-off each) never link it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    pump(three, [&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(0u, f.ok_links());
    EXPECT_EQ(1u, a.ok_links());
}

// Each node's loop in its own thread, a sender in this one (under ThreadSanitizer).
TEST(PlenkLoopback, ThreadedLoopsDeliver)
{
    Node a("");
    Node b(a.hostport());
    std::atomic<bool>        stop(false);
    std::vector<std::thread> threads;
    for (Node* n : {&a, &b}) {
        threads.emplace_back([n, &stop] {
            while (!stop) n->net->event_loop(ov::datetime::Period("PT0.01S"));
        });
    }
    auto linked = [](Node& n) {
        Critical<AsioProtonet> crit(*n.net);
        return n.ok_links() == 1;
    };
    EXPECT_TRUE(orv_testing::wait_until([&] { return linked(a) && linked(b); }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(0, send(a, "m" + std::to_string(i)));
    EXPECT_TRUE(orv_testing::wait_until([&] {
        Critical<AsioProtonet> crit(*b.net);
        return b.ups_from(a.tp->uuid(), "m19") == 1;
    }));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(20u, b.top->ups.size());
}

namespace {

// "239.255.x.y:port" for this process.
std::string mcast_group()
{
    static const std::string group = [] {
        std::random_device rd;
        return "239.255." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1) + ":" +
               std::to_string(20000 + rd() % 20000);
    }();
    return group;
}

// Whether a frame sent to the group comes back on this machine's loopback interface.
bool multicast_works()
{
    try {
        tessel::test::Loop loop;
        const ov::URI      uri("udp://" + mcast_group() + "?socket.if_addr=127.0.0.1&socket.mcast_ttl=0");
        tessel::SocketPtr  s = loop.net().socket(uri);
        int                rc;
        {
            Critical<AsioProtonet> crit(loop.net());
            s->connect(uri);
            rc = s->send(0, tessel::Datagram(ov::Buffer{'p'}));
        }
        const bool got =
            rc == 0 && orv_testing::wait_until([&] { return loop.rec().data(s->id()).size() == 1; },
                                               std::chrono::seconds(1));
        Critical<AsioProtonet> crit(loop.net());
        s->close();
        return got;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Three nodes in one multicast group: each message goes once to the group, and reaches
// every other node once (the sender's own copy, looped back by the kernel, is dropped).
TEST(PlenkLoopback, MulticastGroupDeliversOnce)
{
    if (!multicast_works()) GTEST_SKIP() << "multicast on lo does not come back";
    const std::string host = mcast_group().substr(0, mcast_group().find(':'));
    const std::string opts = "&plenk.mcast_addr=" + host + "&plenk.mcast_port=" +
                             mcast_group().substr(mcast_group().find(':') + 1) + "&plenk.peer_timeout=PT1S";
    Node a("", opts);
    Node b(a.hostport(), opts);
    Node c(a.hostport(), opts);
    std::vector<Node*> all{&a, &b, &c};
    ASSERT_TRUE(pump(all, [&] { return full_mesh(all, true); }));
    // The peers share the group: only the multicast entry serves the own segment.
    ASSERT_EQ(1u, a.tp->segment_map().at(0).size());
    EXPECT_EQ(nullptr, a.tp->segment_map().at(0)[0].proto);
    EXPECT_EQ(0, send(a, "all"));
    ASSERT_TRUE(pump(all, [&] { return b.ups_from(a.tp->uuid(), "all") && c.ups_from(a.tp->uuid(), "all"); }));
    pump(all, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(1u, b.ups_from(a.tp->uuid(), "all"));
    EXPECT_EQ(1u, c.ups_from(a.tp->uuid(), "all"));
    EXPECT_EQ(0u, a.ups_from(a.tp->uuid(), "all"));
}

// A node starts before its peer, and 300 clients connect to it and say nothing; the
// peer, which does not know the node, comes up: the node reaches it beside the clients'
// links, which it holds up to its cap of links in their handshake.
TEST(PlenkLoopback, IdleClientsDoNotKeepAStartingNodeFromItsPeer)
{
    const int         pb   = orv_testing::free_port();
    const std::string long_deadlines = "&plenk.peer_timeout=PT30S&plenk.handshake_timeout=PT30S";
    Node              a("127.0.0.1:" + std::to_string(pb), long_deadlines);
    std::vector<int>  idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        sockaddr_in to{};
        to.sin_family      = AF_INET;
        to.sin_port        = htons(static_cast<uint16_t>(std::stoi(a.hostport().substr(a.hostport().rfind(':') + 1))));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
        // Accepted as they come, so that the listen backlog never fills.
        ASSERT_TRUE(pump({&a}, [&] { return a.tp->links().size() > std::min<size_t>(i, 127); }));
    }
    Node b("", long_deadlines, nullptr, "t", pb);
    EXPECT_TRUE(pump({&a, &b}, [&] { return a.links_to(b.tp->uuid()) == 1 && a.ok_links() == 1; }));
    EXPECT_GE(a.tp->links().size(), 128u);
    for (int fd : idle) ::close(fd);
}

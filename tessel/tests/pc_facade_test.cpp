// The whole stack behind the primary-component facade on loopback sockets: each node
// has its own event loop, connects in the test thread and then runs its loop in a
// thread of its own, as the group service backend does.  Short timeouts come as URI
// options, ports are ephemeral and every node keeps "orvview.dat" in a directory of its
// own.  The facade's one-second pause at destruction goes through a recording sleeper.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asio_protonet.hpp"
#include "evs_proto.hpp"
#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "pc.hpp"
#include "pc_proto.hpp"
#include "plenk.hpp"
#include "support/pc_node.hpp"
#include "support/recording_layers.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::PC;
using tessel::UUID;
using tessel::View;
using tessel::evs::Proto;
using tessel::test::form_group;

namespace {

namespace fs = std::filesystem;

// Returns at once and counts what it was asked to sleep.
class CountingSleeper : public ov::Sleeper {
public:
    void sleep(const ov::datetime::Period& p) override
    {
        ++calls;
        nsecs += p.get_nsecs();
    }
    std::atomic<int>       calls{0};
    std::atomic<long long> nsecs{0};
};

// EVS timeouts that notice a silent peer within seconds, and ones that never do
// within a test.
const std::string fast_evs = "&evs.suspect_timeout=PT1S&evs.inactive_timeout=PT2S"
                             "&evs.inactive_check_period=PT0.2S&evs.keepalive_period=PT0.2S"
                             "&evs.join_retrans_period=PT0.2S";
const std::string slow_evs = "&evs.suspect_timeout=PT50S&evs.inactive_timeout=PT1M"
                             "&evs.join_retrans_period=PT0.2S";

// A node with a recording layer on top, read as the backend would see it.
class Node : public tessel::test::PcNode<tessel::test::RecordingTop> {
public:
    using PcNode::PcNode;

    // The last view that came up, empty when none did.
    View last_view()
    {
        Critical<AsioProtonet> crit(*net);
        for (auto i = top->ups.rbegin(); i != top->ups.rend(); ++i) {
            if (i->has_view) return i->view;
        }
        return View();
    }
    // A primary view of n members came up last and the layer is primary.
    bool in_prim_with(size_t n) override
    {
        const View v = last_view();
        return v.id().type() == tessel::V_PRIM && v.members().size() == n && PcNode::in_prim_with(n);
    }
    int send(const std::string& bytes)
    {
        Critical<AsioProtonet> crit(*net);
        return top->send(bytes);
    }
    // Payloads of the user messages that came up, with their total-order numbers.
    std::vector<std::pair<std::string, int64_t>> messages()
    {
        Critical<AsioProtonet> crit(*net);
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& r : top->ups) {
            if (!r.has_view && r.err_no == 0) {
                out.emplace_back(std::string(r.payload.begin(), r.payload.end()), r.to_seq);
            }
        }
        return out;
    }
};

std::string status_of(const ov::Status& st, const std::string& key)
{
    for (const auto& kv : st) {
        if (kv.first == key) return kv.second;
    }
    return "(absent)";
}

bool file_exists(const orv_testing::TempDir& d) { return fs::exists(d.file("orvview.dat")); }

// What "orvview.dat" in d holds, read the way a restarting node reads it.
bool read_view_file(const orv_testing::TempDir& d, UUID& uuid, View& view)
{
    ov::Config conf;
    conf.add("base_dir");
    conf.set("base_dir", d.path());
    tessel::ViewState vs(uuid, view, conf);
    return vs.read_file();
}

class PcFacade : public ::testing::Test {
protected:
    void SetUp() override { prev_ = ov::set_sleeper(&sleeper_); }
    void TearDown() override { ov::set_sleeper(prev_); }

    CountingSleeper sleeper_;

private:
    ov::Sleeper* prev_ = nullptr;
};

} // namespace

TEST(PcFacadeAddress, StartsPrimOnlyWithoutARealPeer)
{
    struct Case {
        const char* uri;
        bool        start_prim;
    } const cases[] = {
        {"pc://?plenk.group=g", true},
        {"pc://0.0.0.0?plenk.group=g", true},
        {"pc://0.0.0.0:4567", true},
        {"pc://127.0.0.1:4567?plenk.group=g", false},
        {"pc://localhost", false},
        {"pc://[::1]:4567", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.start_prim, PC::starts_prim(ov::URI(c.uri))) << c.uri;

    // "::/128" counts at the host's first or second character, and nowhere else.  The
    // URI parser may refuse some of these texts; those it takes must answer so.
    const Case hosts[] = {
        {"pc://[::/128]:4567", true},
        {"pc://a[::/128]", false},
    };
    for (const Case& c : hosts) {
        std::unique_ptr<ov::URI> u;
        try {
            u.reset(new ov::URI(c.uri));
        } catch (const ov::Exception&) {
            continue;
        }
        EXPECT_EQ(c.start_prim, PC::starts_prim(*u)) << c.uri << " host " << u->get_host();
    }
}

TEST_F(PcFacade, OneNodeBootstrapsWithItsLimitsStatusAndViewFile)
{
    orv_testing::TempDir dir;
    Node                 n(dir.path());
    // A damaged file restores nothing: a fresh UUID and no view for the layers.
    std::ofstream(dir.file("orvview.dat")) << "damaged";
    {
        orv_testing::LogCapture log;
        // No host: a new primary component, waited for although wait_prim is off.
        n.create("", "&pc.wait_prim=false&pc.wait_prim_timeout=PT10S");
        EXPECT_TRUE(log.contains("Restoring primary-component from disk failed."));
    }
    EXPECT_EQ(nullptr, n.pc->pc()->restored_view());
    EXPECT_NE(UUID::nil(), n.uuid());
    ASSERT_TRUE(n.pc->closed());
    EXPECT_EQ(32768u, n.net->mtu());
    EXPECT_EQ(32748u, n.pc->plenk()->mtu());
    EXPECT_EQ(32644u, n.pc->evs()->mtu());
    EXPECT_EQ(32636u, n.pc->mtu());
    EXPECT_EQ("true", n.conf.get(tessel::Conf::PcRecovery));
    EXPECT_EQ("PT20S", n.conf.get(tessel::Conf::PcLinger));

    n.connect(false);
    EXPECT_FALSE(n.pc->closed());
    EXPECT_EQ(tessel::pc::Proto::S_PRIM, n.pc_state());
    {
        Critical<AsioProtonet> crit(*n.net);
        EXPECT_EQ(32636u, n.pc->pc()->mtu());
    }

    // The primary view went up and into the file, with this node's UUID.
    ASSERT_TRUE(orv_testing::wait_until([&] { return n.in_prim_with(1); }));
    UUID file_uuid;
    View file_view;
    ASSERT_TRUE(read_view_file(dir, file_uuid, file_view));
    EXPECT_EQ(n.uuid(), file_uuid);
    EXPECT_EQ(n.last_view().id(), file_view.id());

    {
        Critical<AsioProtonet> crit(*n.net);
        // An empty datagram is refused; a real one is ordered and comes back.
        tessel::Datagram empty;
        try {
            (void)n.pc->handle_down(empty, tessel::ProtoDownMeta());
            ADD_FAILURE() << "empty datagram taken";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EMSGSIZE, e.get_errno());
        }

        ov::Status fresh;
        n.pc->get_status(fresh);
        EXPECT_EQ(n.uuid().full_str(), status_of(fresh, "tessel_uuid"));
        EXPECT_EQ(36u, status_of(fresh, "tessel_uuid").size());
        EXPECT_EQ("1", status_of(fresh, "cluster_weight"));
        EXPECT_EQ("0", status_of(fresh, "plenk_segment"));

        ov::Status given;
        given.insert("cluster_weight", "17");
        n.pc->get_status(given);
        EXPECT_EQ("17", status_of(given, "cluster_weight"));
        EXPECT_EQ(n.uuid().full_str(), status_of(given, "tessel_uuid"));
    }
    ASSERT_EQ(0, n.send("one"));
    ASSERT_TRUE(orv_testing::wait_until([&] { return n.messages().size() == 1; }));
    EXPECT_EQ("one", n.messages()[0].first);
    // The first safe message of a new primary component gets the first number.
    EXPECT_EQ(0, n.messages()[0].second);

    // A forced close skips the leave but still removes the file.
    n.close(true);
    EXPECT_TRUE(n.pc->closed());
    EXPECT_FALSE(file_exists(dir));
    EXPECT_TRUE(n.net->protos().empty());
    n.pc.reset();
    EXPECT_EQ(0, sleeper_.calls);
}

TEST_F(PcFacade, RecoveryOffNeverKeepsTheFile)
{
    orv_testing::TempDir dir;
    std::ofstream(dir.file("orvview.dat")) << "left over";
    Node n(dir.path());
    n.create("", "&pc.recovery=false");
    EXPECT_FALSE(file_exists(dir));
    EXPECT_EQ("false", n.conf.get(tessel::Conf::PcRecovery));
    n.connect(true);
    ASSERT_TRUE(orv_testing::wait_until([&] { return n.in_prim_with(1); }));
    EXPECT_FALSE(file_exists(dir));

    // Destroying a connected facade closes it and pauses once for a second.
    n.stop();
    {
        Critical<AsioProtonet> crit(*n.net);
        n.pc.reset();
    }
    EXPECT_EQ(1, sleeper_.calls);
    EXPECT_EQ(1000000000LL, sleeper_.nsecs);
    EXPECT_FALSE(file_exists(dir));
}

TEST_F(PcFacade, WaitPrimTimeoutTearsDownAndCountsAsClosed)
{
    // A peer address where nobody listens: the node never sees a primary component.
    orv_testing::TempDir dir;
    std::string          dead;
    {
        orv_testing::TempDir other;
        Node                 tmp(other.path());
        tmp.create("");
        tmp.connect(true);
        dead = tmp.hostport();
        tmp.close(true);
    }
    Node n(dir.path());
    n.create(dead, "&pc.announce_timeout=PT0.5S&pc.wait_prim_timeout=PT1S");
    try {
        n.pc->connect(false);
        ADD_FAILURE() << "connected without a primary component";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ETIMEDOUT, e.get_errno());
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("failed to reach primary view (pc.wait_prim_timeout)"))
            << e.what();
    }
    EXPECT_TRUE(n.pc->closed());
    EXPECT_TRUE(n.net->protos().empty());
    {
        Critical<AsioProtonet> crit(*n.net);
        // Closing again finds nothing to leave or unstack.
        orv_testing::LogCapture log;
        n.pc->close(false);
        EXPECT_EQ(0u, log.count(ov::LOG_WARN, ""));
        n.pc.reset();
    }
    EXPECT_EQ(0, sleeper_.calls);
}

class PcFacadeGroup : public PcFacade, public ::testing::WithParamInterface<bool> {};

TEST_P(PcFacadeGroup, OneBootstrapsTwoJoinOneOrderAndLeaveWithinTheLinger)
{
    const bool           tls = GetParam();
    orv_testing::TempDir da, db, dc;
    Node                 a(da.path(), tls), b(db.path(), tls), c(dc.path(), tls);
    ASSERT_TRUE(form_group(std::vector<Node*>{&a, &b, &c}, fast_evs));
    EXPECT_EQ(a.last_view().id(), b.last_view().id());
    EXPECT_EQ(a.last_view().id(), c.last_view().id());
    for (const orv_testing::TempDir* d : {&da, &db, &dc}) EXPECT_TRUE(file_exists(*d));

    // One order on all, with the same total-order numbers.
    ASSERT_EQ(0, a.send("from a"));
    ASSERT_EQ(0, b.send("from b"));
    ASSERT_EQ(0, c.send("from c"));
    ASSERT_TRUE(orv_testing::wait_until([&] {
        return a.messages().size() == 3 && b.messages().size() == 3 && c.messages().size() == 3;
    }));
    EXPECT_EQ(a.messages(), b.messages());
    EXPECT_EQ(a.messages(), c.messages());

    // C leaves gracefully: EVS closes by itself, well within the 20 s linger.
    orv_testing::LogCapture log;
    const ov::datetime::Date start = ov::datetime::Date::monotonic();
    c.close(false);
    EXPECT_LT(ov::datetime::Date::monotonic() - start, ov::datetime::Period("PT15S"));
    EXPECT_EQ(Proto::S_CLOSED, c.evs_state());
    EXPECT_FALSE(log.contains("PCProto didn't reach closed state"));
    EXPECT_FALSE(file_exists(dc));
    EXPECT_TRUE(c.last_view().is_empty());
    ASSERT_TRUE(orv_testing::wait_until([&] { return a.in_prim_with(2) && b.in_prim_with(2); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, PcFacadeGroup, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Tcp"; });

TEST_F(PcFacade, LeaveStuckInLeavingIsForcedClosedAfterTheLinger)
{
    orv_testing::TempDir da, db;
    Node                 a(da.path()), b(db.path());
    ASSERT_TRUE(form_group(std::vector<Node*>{&a, &b}, slow_evs, "&pc.linger=PT1S"));

    // A falls silent: B's leave is never acknowledged and EVS stays in LEAVING.
    a.stop();
    orv_testing::LogCapture log;
    const ov::datetime::Date start = ov::datetime::Date::monotonic();
    b.close(false);
    const ov::datetime::Period took = ov::datetime::Date::monotonic() - start;
    EXPECT_GE(took, ov::datetime::Period("PT1S"));
    EXPECT_LT(took, ov::datetime::Period("PT10S"));
    EXPECT_EQ(Proto::S_CLOSED, b.evs_state());
    EXPECT_TRUE(b.last_view().is_empty());
    EXPECT_TRUE(b.pc->closed());
    EXPECT_FALSE(file_exists(db));
    a.close(true);
}

TEST_F(PcFacade, LingerEndingInGatherReachesClosedByAllowedSteps)
{
    orv_testing::TempDir da, db, dc;
    Node                 a(da.path()), b(db.path()), c(dc.path());
    ASSERT_TRUE(form_group(std::vector<Node*>{&a, &b}, slow_evs, "&pc.linger=PT1S"));

    // With A silent, C's join sends B into a membership round that cannot end: B's
    // leave is deferred until a view is installed, which never happens.
    a.stop();
    c.create(b.hostport(), slow_evs + "&pc.announce_timeout=PT0.5S&pc.wait_prim_timeout=PT1S");
    EXPECT_THROW(c.pc->connect(false), ov::Exception);
    ASSERT_TRUE(orv_testing::wait_until([&] { return b.evs_state() == Proto::S_GATHER; }));

    b.close(false);
    EXPECT_EQ(Proto::S_CLOSED, b.evs_state());
    EXPECT_TRUE(b.last_view().is_empty());
    EXPECT_TRUE(b.pc->closed());
    a.close(true);
}

TEST_F(PcFacade, LingerEndingInInstallReachesClosedByAllowedSteps)
{
    orv_testing::TempDir da, db, dc;
    Node                 a(da.path()), b(db.path()), c(dc.path());
    // State changes are logged, so the way to CLOSED can be read back.
    ASSERT_TRUE(form_group(std::vector<Node*>{&a, &b, &c}, slow_evs + "&evs.info_log_mask=0x2",
                           "&pc.linger=PT1S"));

    // From here the test thread runs A's and B's event loops in short passes, so it
    // decides who hears what.  C leaves (unheard until then, it is closed after its
    // linger), which starts a membership round of A and B.
    a.stop();
    b.stop();
    c.close(false);
    auto step = [](Node& n) {
        Critical<AsioProtonet> crit(*n.net);
        n.net->event_loop(ov::datetime::Period("PT0.005S"));
    };
    // In GATHER with its own commit: the representative, which sends the install
    // message and its commit in one step, is the first so, as nobody else can commit
    // before the install.
    auto committed = [](Node& n) {
        Critical<AsioProtonet> crit(*n.net);
        const tessel::evs::NodeMap& known = n.pc->evs()->known();
        const auto                  self  = known.find(n.uuid());
        return n.pc->evs()->state() == Proto::S_GATHER && self != known.end() &&
               tessel::evs::NodeMap::value(self).committed();
    };
    Node*                    rep   = nullptr;
    const ov::datetime::Date limit = ov::datetime::Date::monotonic() + ov::datetime::Period("PT20S");
    while (rep == nullptr && ov::datetime::Date::monotonic() < limit) {
        for (Node* n : {&a, &b}) {
            step(*n);
            if (committed(*n)) {
                rep = n;
                break;
            }
        }
    }
    ASSERT_NE(nullptr, rep) << "no install message within 20 s";
    // The representative falls silent: the other commits, enters INSTALL and waits for
    // an install gap that never comes.
    Node& other = rep == &a ? b : a;
    while (other.evs_state() != Proto::S_INSTALL && ov::datetime::Date::monotonic() < limit) {
        step(other);
    }
    ASSERT_EQ(Proto::S_INSTALL, other.evs_state());

    // The leave is deferred in INSTALL and the linger ends there; the way to CLOSED goes
    // through GATHER and LEAVING, each step an allowed one.
    orv_testing::LogCapture  log;
    const ov::datetime::Date start = ov::datetime::Date::monotonic();
    ASSERT_NO_THROW(other.close(false));
    EXPECT_GE(ov::datetime::Date::monotonic() - start, ov::datetime::Period("PT1S"));
    EXPECT_EQ(Proto::S_CLOSED, other.evs_state());
    EXPECT_TRUE(other.last_view().is_empty());
    EXPECT_TRUE(other.pc->closed());
    EXPECT_FALSE(file_exists(rep == &a ? db : da));
    std::vector<std::string> changes;
    for (const auto& line : log.lines()) {
        const size_t at = line.second.find("state change: ");
        if (at != std::string::npos) changes.push_back(line.second.substr(at + 14));
    }
    EXPECT_EQ((std::vector<std::string>{"INSTALL -> GATHER", "GATHER -> LEAVING", "LEAVING -> CLOSED"}),
              changes);
    rep->close(true);
}

TEST_F(PcFacade, NodeStoppedWithoutCloseRestartsFromItsSavedView)
{
    orv_testing::TempDir da, db, dc;
    Node                 a(da.path()), b(db.path());
    auto                 c = std::make_unique<Node>(dc.path());
    ASSERT_TRUE(form_group(std::vector<Node*>{&a, &b, c.get()}, fast_evs));
    const UUID old_uuid = c->uuid();
    const View saved    = c->last_view();

    // C stops without a word: the others drop it from their primary view.
    c->stop();
    ASSERT_TRUE(orv_testing::wait_until([&] { return a.in_prim_with(2) && b.in_prim_with(2); }));

    // A process that dies keeps its file; here the old facade goes away by a forced
    // close, which removes the file, so put its bytes back as the crash left them.
    std::string bytes;
    {
        std::ifstream in(dc.file("orvview.dat"), std::ios::binary);
        ASSERT_TRUE(in.good());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    c->close(true);
    c.reset();
    std::ofstream(dc.file("orvview.dat"), std::ios::binary) << bytes;

    // The restarted node takes its old UUID and view and does not wait for a primary
    // view: with no time at all to wait, a waiting connect would fail.
    orv_testing::LogCapture log;
    c = std::make_unique<Node>(dc.path());
    c->create(a.hostport(), fast_evs + "&pc.wait_prim_timeout=PT0S");
    EXPECT_TRUE(log.contains("Restoring primary-component from disk successful"));
    EXPECT_EQ(old_uuid, c->uuid());
    ASSERT_NO_THROW(c->connect());
    ASSERT_TRUE(orv_testing::wait_until([&] { return a.in_prim_with(3) && b.in_prim_with(3) && c->in_prim_with(3); }));
    EXPECT_EQ(a.last_view().id(), c->last_view().id());
    EXPECT_NE(saved.id(), c->last_view().id());
}

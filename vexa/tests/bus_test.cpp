// Three (and four) connections on the test bus: configurations, state transfer, flow
// control across members, the commit cut, partition and merge.

#include "vexa_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "support/test_bus.hpp"
#include "test_seed.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

struct Seen {
    vexa_act_type_t      type;
    vexa_seqno_t         seqno_g;
    int64_t              conf_id;
    long                 memb_num;
    long                 my_idx;
    int64_t              value; // JOIN, SYNC and commit-cut payloads
    std::vector<uint8_t> bytes; // a write set's payload
};

// One node: its connection and an applier thread that takes everything delivered.
class Node {
public:
    // `history`: the node starts from the shared group history at seqno 0; without it
    // the node is new and needs a state transfer.
    // `repl_ver`: the replication protocol version the node supports.
    Node(vexa_test::Bus& bus, const std::string& name, bool history = true, int repl_ver = 1)
        : name_(name)
    {
        cfg_ = ov_config_create();
        EXPECT_EQ(0, vexa_register_params(cfg_));
        conn_ = vexa_create(cfg_, nullptr, name.c_str(), ("10.0.0.1:" + name).c_str(), repl_ver, 1);
        EXPECT_NE(nullptr, conn_);
        if (history) {
            uint8_t uuid[16];
            memset(uuid, 0x5c, sizeof(uuid));
            EXPECT_EQ(0, vexa_init(conn_, 0, uuid));
        }
        EXPECT_EQ(0, vexa_open(conn_, "chan", bus.url(name).c_str(), false));
        applier_ = std::thread([this] { run(); });
    }
    ~Node()
    {
        (void)vexa_close(conn_);
        applier_.join();
        EXPECT_EQ(0, vexa_destroy(conn_));
        ov_config_destroy(cfg_);
    }
    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    size_t count(vexa_act_type_t t) const
    {
        size_t n = 0;
        for (const Seen& s : seen()) n += s.type == t;
        return n;
    }
    Seen last(vexa_act_type_t t) const
    {
        Seen r{VEXA_ACT_ERROR, 0, 0, 0, 0, 0, {}};
        for (const Seen& s : seen()) {
            if (s.type == t) r = s;
        }
        return r;
    }
    int  state() const { return conn_->state.load(); }
    bool paused() const
    {
        pthread_mutex_lock(&conn_->sm->lock);
        bool const p = conn_->sm->pause;
        pthread_mutex_unlock(&conn_->sm->lock);
        return p;
    }
    uint32_t conf_id() const
    {
        pthread_mutex_lock(&conn_->fc_lock);
        uint32_t const c = conn_->conf_id;
        pthread_mutex_unlock(&conn_->fc_lock);
        return c;
    }
    vexa_conn_t* conn() { return conn_; }
    // The applier has found the receive queue closed.
    bool ended() const { return ended_.load(); }

private:
    void run()
    {
        for (;;) {
            vexa_action a{};
            ssize_t const r = vexa_recv(conn_, &a);
            if (r == -ECANCELED) continue;
            if (r < 0) {
                ended_.store(true);
                break;
            }
            Seen s{a.type, a.seqno_g, 0, 0, 0, 0, {}};
            if (a.type == VEXA_ACT_TORDERED) {
                const uint8_t* const p = static_cast<const uint8_t*>(a.buf);
                s.bytes.assign(p, p + a.size);
            }
            if (a.type == VEXA_ACT_CONF) {
                const vexa_act_conf* const c = static_cast<const vexa_act_conf*>(a.buf);
                s.conf_id  = c->conf_id;
                s.memb_num = c->memb_num;
                s.my_idx   = c->my_idx;
            } else if (a.buf != nullptr && a.size >= 8) {
                memcpy(&s.value, a.buf, 8);
            }
            {
                std::lock_guard<std::mutex> l(m_);
                seen_.push_back(s);
            }
            free(const_cast<void*>(a.buf));
            if (a.type == VEXA_ACT_CONF) (void)vexa_resume_recv(conn_);
        }
    }

    std::string        name_;
    ov_config_t*       cfg_  = nullptr;
    vexa_conn_t*       conn_ = nullptr;
    mutable std::mutex m_;
    std::vector<Seen>  seen_;
    std::atomic<bool>  ended_{false};
    std::thread        applier_;
};

class ThreeNodes : public ::testing::Test {
protected:
    explicit ThreeNodes(int repl_ver = 1)
    {
        for (const char* n : {"a", "b", "c"}) nodes_.emplace_back(new Node(bus_, n, false, repl_ver));
    }
    // Node a founds the group alone; b and c join it through state transfers.
    void form()
    {
        bus_.view({"a"}, true, false);
        ASSERT_TRUE(wait_until([&] { return node(0).state() == VEXA_CONN_SYNCED; })) << node(0).state();
        bus_.view({"a", "b", "c"}, true, false);
        for (int j = 1; j < 3; ++j) join(j);
        for (auto& n : nodes_) {
            ASSERT_TRUE(wait_until([&] { return n->state() == VEXA_CONN_SYNCED; })) << n->state();
        }
    }
    // A state transfer to node j: it asks, the donor sends, both report JOIN.
    void join(int j)
    {
        Node& n = node(j);
        ASSERT_TRUE(wait_until([&] { return n.state() == VEXA_CONN_PRIMARY; })) << n.state();
        vexa_seqno_t l = -1;
        ov_uuid_t    nil{};
        long const   donor = vexa_request_state_transfer(n.conn(), 0, "sst", 4, "", &nil, -1, &l);
        ASSERT_GE(donor, 0);
        ASSERT_NE(j, donor);
        EXPECT_EQ(VEXA_CONN_JOINER, n.state());
        Node& dn = node(static_cast<int>(donor));
        ASSERT_TRUE(wait_until([&] { return dn.state() == VEXA_CONN_DONOR; }));
        EXPECT_EQ(0, vexa_join(dn.conn(), 0));
        EXPECT_EQ(0, vexa_join(n.conn(), 0));
        ASSERT_TRUE(wait_until([&] { return n.state() == VEXA_CONN_SYNCED; })) << n.state();
        ASSERT_TRUE(wait_until([&] { return dn.state() == VEXA_CONN_SYNCED; })) << dn.state();
    }
    Node& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
    void  send_fc(int from, uint32_t conf, uint32_t stop)
    {
        vexa_fc_event const ev{conf, stop};
        ASSERT_EQ(0, vexa_core_send_fc(node(from).conn()->core, &ev, sizeof(ev)));
    }
    // Every node has handled everything sent before this (a barrier through the group).
    void settle()
    {
        for (auto& n : nodes_) {
            vexa_seqno_t s = 0;
            EXPECT_EQ(0, vexa_caused(n->conn(), &s));
        }
    }

    vexa_test::Bus                     bus_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ThreeNodes, AgreeOnTheConfigurationAndTheOrder)
{
    form();
    // The appliers take what the receive threads queued in their own time.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return node(i).last(VEXA_ACT_CONF).memb_num == 3; })) << i;
    }
    Seen const c0 = node(0).last(VEXA_ACT_CONF);
    for (int i = 0; i < 3; ++i) {
        Seen const c = node(i).last(VEXA_ACT_CONF);
        EXPECT_EQ(c0.conf_id, c.conf_id) << i;
        EXPECT_GE(c.conf_id, 0);
        EXPECT_EQ(3, c.memb_num);
        EXPECT_EQ(i, c.my_idx);
    }
    // Write sets from every member come out numbered alike everywhere.
    uint8_t d[32] = {};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            ov_buf const vec{d, 32};
            vexa_action  a{d, 32, 0, 0, VEXA_ACT_TORDERED};
            ASSERT_EQ(32, vexa_replv(node(i).conn(), &vec, &a, false));
            free(const_cast<void*>(a.buf));
        }
    }
    settle();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_TORDERED) == 6u; }))
            << i << ": " << node(i).count(VEXA_ACT_TORDERED); // the others'
    }
    // The same global numbers everywhere: each node saw the other six of 1..9.
    for (int i = 0; i < 3; ++i) {
        for (const Seen& s : node(i).seen()) {
            if (s.type == VEXA_ACT_TORDERED) {
                EXPECT_TRUE(s.seqno_g >= 1 && s.seqno_g <= 9) << s.seqno_g;
            }
        }
    }
}

TEST_F(ThreeNodes, StopPausesEverySenderUntilTheLastCont)
{
    form();
    uint32_t const conf = node(0).conf_id();
    send_fc(0, conf, VEXA_FC_STOP);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_until([&] { return node(i).paused(); })) << i;
    send_fc(1, conf, VEXA_FC_STOP);
    send_fc(0, conf, VEXA_FC_CONT);
    send_fc(2, conf + 100, VEXA_FC_CONT); // an old configuration's: ignored
    settle();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(node(i).paused()) << i;
        EXPECT_EQ(1, node(i).conn()->stop_count.load()) << i;
        EXPECT_EQ(1, vexa_wait(node(i).conn()));
    }
    // A new configuration resets the count and lets the senders go.
    bus_.view({"a", "b", "c"}, true, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return !node(i).paused() && node(i).conn()->stop_count.load() == 0; })) << i;
        EXPECT_EQ(0, node(i).conn()->stop_count.load());
    }
}

TEST_F(ThreeNodes, CommitCutComesBackWhenEveryMemberReported)
{
    form();
    uint8_t d[8] = {};
    for (int i = 0; i < 2; ++i) {
        ov_buf const vec{d, 8};
        vexa_action  a{d, 8, 0, 0, VEXA_ACT_TORDERED};
        ASSERT_EQ(8, vexa_replv(node(0).conn(), &vec, &a, false));
        free(const_cast<void*>(a.buf));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, vexa_set_last_applied(node(i).conn(), 2));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_COMMIT_CUT) > 0; })) << i;
        EXPECT_EQ(2, node(i).last(VEXA_ACT_COMMIT_CUT).value);
    }
}

TEST_F(ThreeNodes, PartitionAndMerge)
{
    form();
    bus_.view({"a", "b"}, true, false);
    bus_.view({"c"}, false, false);
    ASSERT_TRUE(wait_until([&] { return node(2).state() == VEXA_CONN_OPEN; }));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(wait_until([&] {
            Seen const c = node(i).last(VEXA_ACT_CONF);
            return c.memb_num == 2 && node(i).state() == VEXA_CONN_SYNCED;
        })) << i;
    }
    uint8_t      d[8] = {};
    ov_buf const vec{d, 8};
    vexa_action  a{d, 8, 0, 0, VEXA_ACT_TORDERED};
    EXPECT_EQ(-ENOTCONN, vexa_replv(node(2).conn(), &vec, &a, false));
    ASSERT_EQ(8, vexa_replv(node(0).conn(), &vec, &a, false));
    free(const_cast<void*>(a.buf));

    // The appliers record what they take after the receive thread changed the state, so
    // a member's last configuration may still be the one of three before the partition:
    // wait for one newer than the majority's.
    int64_t const before = node(0).last(VEXA_ACT_CONF).conf_id;
    bus_.view({"a", "b", "c"}, true, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] {
            Seen const c = node(i).last(VEXA_ACT_CONF);
            return c.memb_num == 3 && c.conf_id > before;
        })) << i << " " << node(i).last(VEXA_ACT_CONF).conf_id;
    }
    Seen const c0 = node(0).last(VEXA_ACT_CONF);
    for (int i = 1; i < 3; ++i) EXPECT_EQ(c0.conf_id, node(i).last(VEXA_ACT_CONF).conf_id);
}

TEST_F(ThreeNodes, JoinersReachSyncedThroughTheirDonors)
{
    form(); // b and c each went JOINER, JOINED, SYNCED with a donor of the group
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_JOIN) >= 1u; })) << i;
        EXPECT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_SYNC) >= 1u; })) << i;
    }
}

// A joiner cut off while its state request is in flight: the members that stay order
// the request and choose a donor, while the joiner takes its own copy only after the
// view that tells it it has left, and is told that the request failed.  Back in the
// group it asks again and another member is chosen; the first donor's transfer then
// fails, which ends that donation and leaves the joiner's own transfer going.
TEST_F(ThreeNodes, AJoinerCutOffWithItsRequestInFlightAsksAgain)
{
    form();
    Node&        a    = node(0);
    Node&        b    = node(1);
    Node&        c    = node(2);
    uint8_t      d[8] = {};
    ov_buf const vec{d, 8};
    ov_uuid_t    nil{};
    auto order = [&](Node& from) { // one write set: c, away, falls behind
        ssize_t r = -EAGAIN;
        EXPECT_TRUE(wait_until([&] { // -EAGAIN while the receive queue is long
            vexa_action act{d, 8, 0, 0, VEXA_ACT_TORDERED};
            r = vexa_replv(from.conn(), &vec, &act, false);
            if (r > 0) free(const_cast<void*>(act.buf));
            return r != -EAGAIN;
        }));
        return r == 8;
    };
    auto cut_c = [&] {
        bus_.view({"a", "b"}, true, false);
        bus_.view({"c"}, false, false);
        return wait_until([&] { return c.state() == VEXA_CONN_OPEN; });
    };
    auto merge = [&] {
        bus_.view({"a", "b", "c"}, true, false);
        return wait_until([&] { return c.state() == VEXA_CONN_PRIMARY; });
    };
    // A request that does not come back in time is ended by closing c, so that no
    // thread is left waiting.
    auto answered = [&](std::future<long>& f) {
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
        (void)vexa_close(c.conn());
        return false;
    };

    ASSERT_TRUE(cut_c());
    ASSERT_TRUE(order(a));
    ASSERT_TRUE(merge()) << c.state();
    bus_.hold_own("c");
    auto first = std::async(std::launch::async, [&] {
        vexa_seqno_t l = -1;
        return vexa_request_state_transfer(c.conn(), 0, "sst", 4, "", &nil, -1, &l);
    });
    EXPECT_TRUE(wait_until([&] { return a.state() == VEXA_CONN_DONOR; })) << a.state();
    EXPECT_TRUE(cut_c());
    bus_.release_own("c");
    ASSERT_TRUE(answered(first));
    EXPECT_EQ(-ENOTCONN, first.get()) << "reported failed, although a took it up";

    ASSERT_TRUE(order(b));
    ASSERT_TRUE(merge()) << c.state();
    auto again = std::async(std::launch::async, [&] {
        vexa_seqno_t l = -1;
        return vexa_request_state_transfer(c.conn(), 0, "sst", 4, "", &nil, -1, &l);
    });
    ASSERT_TRUE(answered(again));
    ASSERT_EQ(1, again.get()) << "a still donates";
    ASSERT_TRUE(wait_until([&] { return b.state() == VEXA_CONN_DONOR; }));

    EXPECT_EQ(0, vexa_join(a.conn(), -ECONNREFUSED));
    EXPECT_EQ(0, vexa_join(b.conn(), 0));
    EXPECT_EQ(0, vexa_join(c.conn(), 0));
    for (Node* n : {&a, &b, &c}) {
        ASSERT_TRUE(wait_until([&] { return n->state() == VEXA_CONN_SYNCED; })) << n->state();
    }
}

using ThreeNodesDeathTest = ThreeNodes;

TEST_F(ThreeNodesDeathTest, ALostDonorStopsItsJoiner)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [this] {
        // a and c hold the group's state; b then asks for a state transfer.
        bus_.view({"a"}, true, false);
        ASSERT_TRUE(wait_until([&] { return node(0).state() == VEXA_CONN_SYNCED; }));
        bus_.view({"a", "c"}, true, false);
        join(2);
        bus_.view({"a", "b", "c"}, true, false);
        Node& b = node(1);
        ASSERT_TRUE(wait_until([&] { return b.state() == VEXA_CONN_PRIMARY; }));
        vexa_seqno_t l = -1;
        ov_uuid_t    nil{};
        long const   donor = vexa_request_state_transfer(b.conn(), 0, "sst", 4, "", &nil, -1, &l);
        ASSERT_TRUE(donor == 0 || donor == 2) << donor;
        ASSERT_TRUE(wait_until([&] { return node(static_cast<int>(donor)).state() == VEXA_CONN_DONOR; }));
        // The donor goes before the state has come; b and the other one form a primary
        // component.
        std::string const lost = donor == 0 ? "a" : "c", kept = donor == 0 ? "c" : "a";
        bus_.kill(lost);
        bus_.view({"b", kept}, true, false);
        // Were the joiner to go on, it would pass the new configuration on.
        ASSERT_TRUE(wait_until([&] { return b.last(VEXA_ACT_CONF).memb_num == 2; }));
    };
    EXPECT_DEATH(run(), "Donor [0-9a-f-]+ is no longer in the group. State transfer cannot be completed");
}

// seqno -> payload of every write set a node took from its receive queue, with those
// that its own vexa_replv calls got back added.
typedef std::map<vexa_seqno_t, std::vector<uint8_t>> Numbered;

Numbered numbered(const Node& n, const Numbered& own = {})
{
    Numbered m = own;
    for (const Seen& s : n.seen()) {
        if (s.type == VEXA_ACT_TORDERED) {
            EXPECT_TRUE(m.emplace(s.seqno_g, s.bytes).second) << s.seqno_g;
        }
    }
    return m;
}

std::vector<uint8_t> bytes_of(uint32_t tag, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(tag * 31 + i * 7);
    if (n >= 4) memcpy(v.data(), &tag, 4);
    return v;
}

// One replicated write set: the caller's result and what came back.
struct Replicated {
    ssize_t              ret = 0;
    vexa_seqno_t         seqno_g = -1;
    std::vector<uint8_t> bytes;
};

Replicated replicate(vexa_conn_t* conn, const std::vector<uint8_t>& data)
{
    ov_buf const vec{data.data(), static_cast<ssize_t>(data.size())};
    Replicated   r;
    do {
        vexa_action a{nullptr, static_cast<ssize_t>(data.size()), -1, -1, VEXA_ACT_TORDERED};
        r.ret = vexa_replv(conn, &vec, &a, false);
        if (r.ret > 0) {
            r.seqno_g              = a.seqno_g;
            const uint8_t* const p = static_cast<const uint8_t*>(a.buf);
            r.bytes.assign(p, p + a.size);
            free(const_cast<void*>(a.buf));
        }
    } while (r.ret == -EAGAIN); // a whole action during a state exchange, as the replicator retries
    return r;
}

// A call that does not come back in time is ended by closing the connection it waits
// on, so that a failing test does not hang in the future's destructor.
template <typename T> bool back_in_time(std::future<T>& f, vexa_conn_t* conn)
{
    if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    (void)vexa_close(conn);
    return false;
}

// A write set of three fragments from a, sent while the same members form a new primary
// component: its fragments fall before the component, during its state exchange, and
// after it.  Its sender gets it back numbered, and every member has it under that number.
TEST_F(ThreeNodes, AWriteSetAcrossAStateExchangeIsNumberedAlikeEverywhere)
{
    form();
    for (auto& n : nodes_) ASSERT_EQ(100, vexa_core_set_pkt_size(n->conn()->core, 120));
    struct Case {
        int before, during;
    } const cases[] = {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 0}, {0, 0}};
    Numbered own;
    uint32_t tag = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("fragments before " + std::to_string(c.before) + ", during " +
                     std::to_string(c.during));
        std::vector<uint8_t> const data  = bytes_of(tag++, 250);
        int const                  sent0 = bus_.actions_sent("a");
        uint32_t const             conf0 = node(1).conf_id();
        bus_.block_actions("a", c.before);
        auto f = std::async(std::launch::async, [&] { return replicate(node(0).conn(), data); });
        EXPECT_TRUE(wait_until([&] { return bus_.actions_sent("a") == sent0 + c.before; }));
        // a's receive thread must not see the component before the fragments meant to
        // follow it have gone.
        bus_.pause_delivery("a");
        bus_.view({"a", "b", "c"}, true, false);
        bus_.block_actions("a", c.during);
        EXPECT_TRUE(wait_until([&] { return bus_.actions_sent("a") == sent0 + c.before + c.during; }));
        bus_.resume_delivery("a");
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(wait_until([&] { return node(i).conf_id() != conf0; })) << i;
        }
        bus_.unblock_actions("a");
        ASSERT_TRUE(back_in_time(f, node(0).conn()));
        Replicated const r = f.get();
        ASSERT_EQ(250, r.ret);
        EXPECT_EQ(data, r.bytes);
        own[r.seqno_g] = r.bytes;
    }
    // And what follows is numbered alike too.
    Replicated const after = replicate(node(1).conn(), bytes_of(tag++, 40));
    ASSERT_EQ(40, after.ret);
    settle();
    for (int i = 1; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_TORDERED) >= own.size(); })) << i;
    }
    ASSERT_TRUE(wait_until([&] { return node(0).count(VEXA_ACT_TORDERED) == 1u; }));
    Numbered b_own;
    b_own[after.seqno_g] = after.bytes;
    Numbered const on_a  = numbered(node(0), own);
    EXPECT_EQ(on_a, numbered(node(1), b_own));
    Numbered on_c = numbered(node(2));
    EXPECT_EQ(on_a, on_c);
    EXPECT_EQ(own.size() + 1, on_a.size());
}

// Own actions come back to their waiting senders by the call, not by the address of the
// buffer vector: an action sent without waiting, whose caller's vector a later
// vexa_replv reuses while it is in flight, is not taken for the later one's.
TEST_F(ThreeNodes, AnActionInFlightIsNotTakenByALaterCallWithTheSameVector)
{
    bus_.view({"a"}, true, false);
    ASSERT_TRUE(wait_until([&] { return node(0).state() == VEXA_CONN_SYNCED; }));
    vexa_conn_t* const         conn  = node(0).conn();
    std::vector<uint8_t> const first = bytes_of(7, 8), second = bytes_of(8, 8);
    ov_buf                     vec{first.data(), 8};
    bus_.pause_delivery("a");
    ASSERT_EQ(8, vexa_sendv(conn, &vec, 8, VEXA_ACT_TORDERED, false));
    vec = ov_buf{second.data(), 8}; // the next call's vector, in the same place
    vexa_action a{nullptr, 8, -1, -1, VEXA_ACT_TORDERED};
    auto        f = std::async(std::launch::async, [&] { return vexa_replv(conn, &vec, &a, false); });
    EXPECT_TRUE(wait_until([&] { return bus_.actions_sent("a") == 2; }));
    bus_.resume_delivery("a");
    ASSERT_TRUE(back_in_time(f, conn));
    ASSERT_EQ(8, f.get());
    ASSERT_NE(nullptr, a.buf);
    EXPECT_EQ(second, std::vector<uint8_t>(static_cast<const uint8_t*>(a.buf),
                                           static_cast<const uint8_t*>(a.buf) + 8));
    free(const_cast<void*>(a.buf));
    // The one sent without waiting is queued like a remote write set.
    ASSERT_TRUE(wait_until([&] { return node(0).count(VEXA_ACT_TORDERED) == 1u; }));
    EXPECT_EQ(first, node(0).last(VEXA_ACT_TORDERED).bytes);
}

// An action sent without waiting that a new component leaves unordered is dropped with a
// warning; the connection stays.
TEST_F(ThreeNodes, AnUnorderedActionSentWithoutWaitingIsDropped)
{
    bus_.view({"a"}, true, false);
    ASSERT_TRUE(wait_until([&] { return node(0).state() == VEXA_CONN_SYNCED; }));
    uint32_t const     conf0 = node(0).conf_id();
    vexa_conn_t* const conn  = node(0).conn();
    uint8_t            d[8]  = {1, 2, 3, 4, 5, 6, 7, 8};
    ov_buf const       vec{d, 8};
    bus_.pause_delivery("a");
    bus_.view({"a"}, true, false);
    ASSERT_EQ(8, vexa_sendv(conn, &vec, 8, VEXA_ACT_TORDERED, false)); // behind the component
    bus_.resume_delivery("a");
    ASSERT_TRUE(wait_until([&] { return node(0).conf_id() != conf0 && node(0).state() == VEXA_CONN_SYNCED; }))
        << node(0).state();
    vexa_seqno_t s = 0;
    EXPECT_EQ(0, vexa_caused(conn, &s)); // everything before has been handled
    EXPECT_EQ(VEXA_CONN_SYNCED, node(0).state());
    EXPECT_EQ(0u, node(0).count(VEXA_ACT_TORDERED));
    vexa_action a{nullptr, 8, -1, -1, VEXA_ACT_TORDERED};
    ASSERT_EQ(8, vexa_replv(conn, &vec, &a, false));
    free(const_cast<void*>(a.buf));
}

// Every member sends write sets of one to four fragments while the members form ten new
// primary components at random points: whatever falls across an exchange, every write
// set its sender got back numbered is under that number on every member, and no number
// stands for two write sets anywhere.
TEST_F(ThreeNodes, RandomComponentsUnderLoadKeepEveryMembersNumbering)
{
    orv_testing::TestSeed const seed;
    form();
    for (auto& n : nodes_) ASSERT_EQ(100, vexa_core_set_pkt_size(n->conn()->core, 120));
    // The members send until the last of the components has formed.
    constexpr int            kViews = 10;
    std::vector<Numbered>    own(3);
    std::atomic<int>         views{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            std::mt19937 rng(seed.value() + static_cast<uint32_t>(i));
            for (int k = 0; views.load() < kViews; ++k) {
                uint32_t const             tag  = static_cast<uint32_t>(i * 1000 + k);
                std::vector<uint8_t> const data = bytes_of(tag, 4 + rng() % 350);
                Replicated const           r    = replicate(node(i).conn(), data);
                EXPECT_EQ(static_cast<ssize_t>(data.size()), r.ret) << "node " << i << " #" << k;
                if (r.ret > 0) {
                    EXPECT_EQ(data, r.bytes);
                    EXPECT_TRUE(own[static_cast<size_t>(i)].emplace(r.seqno_g, r.bytes).second);
                }
            }
        });
    }
    auto sent = [&] { return bus_.actions_sent("a") + bus_.actions_sent("b") + bus_.actions_sent("c"); };
    std::mt19937 rng(seed.value());
    while (views.load() < kViews) {
        int const target = sent() + 1 + static_cast<int>(rng() % 12);
        EXPECT_TRUE(wait_until([&] { return sent() >= target; }));
        bus_.view({"a", "b", "c"}, true, false);
        views.fetch_add(1);
    }
    for (std::thread& t : senders) t.join();
    settle();
    size_t total = 0;
    for (const Numbered& o : own) total += o.size();
    for (int i = 0; i < 3; ++i) {
        size_t const others = total - own[static_cast<size_t>(i)].size();
        ASSERT_TRUE(wait_until([&] { return node(i).count(VEXA_ACT_TORDERED) == others; }))
            << i << ": " << node(i).count(VEXA_ACT_TORDERED) << " of " << others;
    }
    Numbered const on_a = numbered(node(0), own[0]);
    EXPECT_EQ(on_a, numbered(node(1), own[1]));
    EXPECT_EQ(on_a, numbered(node(2), own[2]));
    EXPECT_EQ(total, on_a.size());
}

// An empty message from a peer does not end the receive thread: the node goes on
// delivering, and a sender still gets its write set back.
TEST_F(ThreeNodes, AnEmptyMessageFromAPeerLeavesTheReceiveThreadRunning)
{
    form();
    orv_testing::LogCapture log;
    bus_.inject("b", VEXA_MSG_ACTION, nullptr, 0);
    std::vector<uint8_t> const data = bytes_of(3, 16);
    auto f = std::async(std::launch::async, [&] { return replicate(node(0).conn(), data); });
    ASSERT_TRUE(back_in_time(f, node(0).conn()));
    EXPECT_EQ(16, f.get().ret);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VEXA_CONN_SYNCED, node(i).state()) << i;
    EXPECT_TRUE(log.contains("Dropping an empty message of type 1 from member 1."));
}

// A node the group lets go without anybody closing it: its receive thread ends and
// closes the connection, so that the appliers waiting for more are let go.
TEST_F(ThreeNodes, ASelfLeaveNobodyAskedForClosesTheConnection)
{
    bus_.view({"a"}, true, false);
    ASSERT_TRUE(wait_until([&] { return node(0).state() == VEXA_CONN_SYNCED; }));
    bus_.error_leave("a", 0);
    ASSERT_TRUE(wait_until([&] { return node(0).ended(); }));
    EXPECT_EQ(VEXA_CONN_CLOSED, node(0).state());
    EXPECT_EQ(0, node(0).last(VEXA_ACT_CONF).memb_num); // the self-leave came first
    uint8_t      d[8] = {};
    ov_buf const vec{d, 8};
    vexa_action  a{d, 8, 0, 0, VEXA_ACT_TORDERED};
    EXPECT_EQ(-EBADFD, vexa_replv(node(0).conn(), &vec, &a, false)); // the closed send monitor
}

// Members of replication protocol version 2: a state message read as one of version 0
// then asks for no application protocol version (with version 1 it would ask for 1,
// which its sender, which reads its own message back the same way, would not support
// and stop for).  Each case with a group of its own.
class OddStateMessage : public ThreeNodes, public ::testing::WithParamInterface<int> {
protected:
    OddStateMessage() : ThreeNodes(2) {}
};

// A state message with bytes outside the known values, or one that cannot be read at
// all: every member ends the exchange alike and none waits for ever; after an exchange
// that ended non-primary the next component is primary again.
TEST_P(OddStateMessage, EndsTheExchangeAlikeOnEveryMember)
{
    struct Case {
        const char*                                what;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool                                       primary;
    } const cases[] = {
        {"version byte 128", [](std::vector<uint8_t>& b) { b[0] = 0x80; }, true},
        {"current state 9", [](std::vector<uint8_t>& b) { b[5] = 9; }, true},
        {"cut inside the name", [](std::vector<uint8_t>& b) { b.resize(73); }, false},
        {"protocol version 200", [](std::vector<uint8_t>& b) { b[2] = 200; }, false},
    };
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.what);
    form();
    orv_testing::LogCapture log;
    int64_t const           before = node(0).last(VEXA_ACT_CONF).conf_id;
    bus_.rewrite_next("c", VEXA_MSG_STATE_MSG, c.edit);
    bus_.view({"a", "b", "c"}, true, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] {
            Seen const conf = node(i).last(VEXA_ACT_CONF);
            return c.primary ? node(i).state() == VEXA_CONN_SYNCED && conf.conf_id > before
                             : node(i).state() == VEXA_CONN_OPEN && conf.conf_id == -1;
        })) << i << " in " << node(i).state();
    }
    Seen const c0 = node(0).last(VEXA_ACT_CONF);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(c0.conf_id, node(i).last(VEXA_ACT_CONF).conf_id) << i;
        EXPECT_EQ(3, node(i).last(VEXA_ACT_CONF).memb_num) << i;
    }
    if (!c.primary) {
        bus_.view({"a", "b", "c"}, true, false);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(wait_until([&] { return node(i).state() == VEXA_CONN_SYNCED; })) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OddStateMessage, ::testing::Range(0, 4));

} // namespace

// The service connection over "tessel://" and the fake stack facade: one node, and
// three members agreeing on the configuration and the order.

#include "vexa_conn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "support/fake_facade.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;
using vexa_test::FakeGroup;

// One delivered action as the applier saw it. The last two fields are filled only for a
// configuration and stay 0 for other types, so a non-zero memb_num means a configuration was
// recorded.
struct Seen {
    vexa_act_type_t type;
    vexa_seqno_t    seqno_g;
    long            memb_num;
    long            my_idx;
};

// One node over "tessel://<name>" with an applier thread taking everything delivered.
class Node {
public:
    explicit Node(const std::string& name)
    {
        cfg_ = ov_config_create();
        EXPECT_EQ(0, vexa_register_params(cfg_));
        ov::ssl_register_params(*reinterpret_cast<ov::Config*>(cfg_));
        conn_ = vexa_create(cfg_, nullptr, name.c_str(), ("127.0.0.1:" + name).c_str(), 1, 1);
        EXPECT_NE(nullptr, conn_);
        uint8_t uuid[16];
        // Every node starts with these same 16 bytes at seqno 0, so they share one history and the
        // first ordered action gets seqno 1.
        memset(uuid, 0x5c, sizeof(uuid));
        EXPECT_EQ(0, vexa_init(conn_, 0, uuid)); // the shared group history at seqno 0
        EXPECT_EQ(0, vexa_open(conn_, "chan", ("tessel://" + name).c_str(), false));
        applier_ = std::thread([this] { run(); });
    }
    ~Node()
    {
        (void)vexa_close(conn_);
        // The applier uses conn_ until vexa_recv() fails for good after the close, so it must be
        // joined before the connection is destroyed.
        applier_.join();
        EXPECT_EQ(0, vexa_destroy(conn_));
        ov_config_destroy(cfg_);
    }
    // Returns a copy taken under the lock, so callers can walk it while the applier keeps
    // appending.
    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    // The latest recorded configuration, or an entry of type VEXA_ACT_ERROR with memb_num 0 while
    // there is none.
    Seen last_conf() const
    {
        Seen r{VEXA_ACT_ERROR, 0, 0, 0};
        for (const Seen& s : seen()) {
            if (s.type == VEXA_ACT_CONF) r = s;
        }
        return r;
    }
    std::set<vexa_seqno_t> ordered() const
    {
        std::set<vexa_seqno_t> r;
        for (const Seen& s : seen()) {
            if (s.type == VEXA_ACT_TORDERED) r.insert(s.seqno_g);
        }
        return r;
    }
    int          state() const { return conn_->state.load(); }
    vexa_conn_t* conn() { return conn_; }
    bool         left() const
    {
        std::lock_guard<std::mutex> l(m_);
        return done_;
    }

private:
    void run()
    {
        for (;;) {
            vexa_action   a{};
            ssize_t const r = vexa_recv(conn_, &a);
            // A cancelled receive is retried; any other negative result ends the loop and the
            // thread.
            if (r == -ECANCELED) continue;
            if (r < 0) break;
            Seen s{a.type, a.seqno_g, 0, 0};
            if (a.type == VEXA_ACT_CONF) {
                const vexa_act_conf* const c = static_cast<const vexa_act_conf*>(a.buf);
                s.memb_num = c->memb_num;
                s.my_idx   = c->my_idx;
            }
            {
                std::lock_guard<std::mutex> l(m_);
                seen_.push_back(s);
            }
            // The configuration fields were copied into s above, since c points into this buffer.
            free(const_cast<void*>(a.buf));
            if (a.type == VEXA_ACT_CONF) (void)vexa_resume_recv(conn_);
        }
        std::lock_guard<std::mutex> l(m_);
        done_ = true;
    }

    ov_config_t*       cfg_  = nullptr;
    vexa_conn_t*       conn_ = nullptr;
    mutable std::mutex m_;
    std::vector<Seen>  seen_;
    bool               done_ = false;
    std::thread        applier_;
};

TEST(TesselConn, OneNodeReplicatesAndCloses)
{
    FakeGroup group;
    {
        // The inner scope destroys the node before the leave and instance counts are checked,
        // while the group still exists.
        Node n("a");
        ASSERT_TRUE(wait_until([&] { return n.state() == VEXA_CONN_SYNCED; })) << n.state();
        // The state turns SYNCED before the applier thread has recorded the configuration.
        ASSERT_TRUE(wait_until([&] { return n.last_conf().memb_num != 0; }));
        EXPECT_EQ(1, n.last_conf().memb_num);
        EXPECT_EQ(0, n.last_conf().my_idx);
        uint8_t      d[64] = {1, 2, 3};
        ov_buf const vec{d, sizeof(d)};
        vexa_action  act{d, sizeof(d), 0, 0, VEXA_ACT_TORDERED};
        // act.buf goes in pointing at the stack array d; the free() below is valid only because
        // the call has replaced it with an allocated buffer.
        ASSERT_EQ(64, vexa_replv(n.conn(), &vec, &act, false));
        EXPECT_EQ(1, act.seqno_g);
        EXPECT_EQ(0, memcmp(act.buf, d, sizeof(d)));
        free(const_cast<void*>(act.buf));
        // Starts at -1 so that a call that leaves it unset cannot pass for the expected 1.
        vexa_seqno_t s = -1;
        EXPECT_EQ(0, vexa_caused(n.conn(), &s));
        EXPECT_EQ(1, s);
    }
    EXPECT_EQ(1, group.leaves());
    EXPECT_EQ(0, FakeGroup::instances());
}

TEST(TesselConn, ThreeMembersAgreeOnTheConfigurationAndTheOrder)
{
    FakeGroup                          group;
    std::vector<std::unique_ptr<Node>> nodes;
    for (const char* name : {"a", "b", "c"}) nodes.emplace_back(new Node(name));
    for (int i = 0; i < 3; ++i) {
        Node& n = *nodes[static_cast<size_t>(i)];
        // A node may reach SYNCED in a smaller configuration before the others join, so the member
        // count is awaited too.
        ASSERT_TRUE(wait_until([&] { return n.state() == VEXA_CONN_SYNCED && n.last_conf().memb_num == 3; }))
            << i << " " << n.state();
        EXPECT_EQ(i, n.last_conf().my_idx);
    }
    std::set<vexa_seqno_t> own[3];
    uint8_t                d[32] = {};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            ov_buf const vec{d, 32};
            vexa_action  a{d, 32, 0, 0, VEXA_ACT_TORDERED};
            ASSERT_EQ(32, vexa_replv(nodes[static_cast<size_t>(i)]->conn(), &vec, &a, false));
            // A node's own actions come back through vexa_replv() and not through its applier, so
            // their seqnos are collected here.
            own[i].insert(a.seqno_g);
            free(const_cast<void*>(a.buf));
        }
    }
    // Every node numbers all nine alike: its own three and the others' six.
    for (int i = 0; i < 3; ++i) {
        Node& n = *nodes[static_cast<size_t>(i)];
        // Three rounds of three nodes make 9 actions; less the node's own 3, its applier records
        // 6, some perhaps after the last vexa_replv() has returned.
        ASSERT_TRUE(wait_until([&] { return n.ordered().size() == 6u; })) << i << ": " << n.ordered().size();
        std::set<vexa_seqno_t> all = n.ordered();
        all.insert(own[i].begin(), own[i].end());
        // Nine distinct seqnos with lowest 1 and highest 9 can only be 1 to 9 without a gap; a
        // number given to both an own and a foreign action would shrink the set.
        EXPECT_EQ(9u, all.size()) << i;
        EXPECT_EQ(1, *all.begin());
        EXPECT_EQ(9, *all.rbegin());
    }
    nodes.clear();
    EXPECT_EQ(0, FakeGroup::instances());
}

} // namespace

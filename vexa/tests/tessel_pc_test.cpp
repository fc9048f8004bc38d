// The group service over the whole protocol stack: service connections open
// "tessel://" addresses on loopback TCP (and TLS), each with its own registry,
// view-file directory, backend thread and applier thread.  In this process: a group
// forms by one bootstrap and two joins and orders everything alike, large actions in
// fragments of the stack's largest message; a member isolated from the others drops to
// a non-primary component and merges back; run-time weight and bootstrap changes run
// their synchronisation step; a join that finds no primary component times out and
// leaves nothing; close leaves within the linger and removes the view file; the
// backend's table straight over the stack.  Through three processes (this program
// started again for one member each): one group and one order over TCP and TLS, and
// isolation, merge and a restart from the view file after a kill.

#include "free_port.hpp"
#include "vexa_conn.hpp"
#include "vexa_core.hpp"
#include "vexa_tessel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"
#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

using orv_testing::free_port;

const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// The node's key material: the files a parent process named in ORV_PC_CERTS ("key cert
// ca"), so that members in other processes share one CA, else this process's own.
void configure_tls(ov::Config& c)
{
    const char* const named = std::getenv("ORV_PC_CERTS");
    if (named != nullptr) {
        std::istringstream in(named);
        std::string        key, cert, ca;
        in >> key >> cert >> ca;
        c.set(ov::conf::ssl_key, key);
        c.set(ov::conf::ssl_cert, cert);
        c.set(ov::conf::ssl_ca, ca);
    } else {
        certs().configure(c, certs().node());
    }
    ov::ssl_init_options(c);
}

// Runs the gtest case `test` of this very program in a child process, with `env`
// added to the environment and `fa` applied; the child's pid.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& env,
                 const posix_spawn_file_actions_t* fa = nullptr)
{
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    std::string also   = "--gtest_also_run_disabled_tests";
    std::string self   = "/proc/self/exe";
    char*       argv[] = {&self[0], &filter[0], &also[0], nullptr};
    pid_t       pid    = -1;
    EXPECT_EQ(0, posix_spawn(&pid, "/proc/self/exe", fa, nullptr, argv, envp.data()));
    return pid;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Timeouts short enough for a test that waits for a member to be declared gone, long
// enough that a loaded machine (sanitizers, parallel tests) declares no live one gone;
// and a short linger for close.
const char* const FAST =
    "evs.suspect_timeout=PT2S&evs.inactive_timeout=PT4S&evs.inactive_check_period=PT0.5S"
    "&evs.keepalive_period=PT0.5S&evs.install_timeout=PT4S&evs.join_retrans_period=PT0.25S"
    "&plenk.peer_timeout=PT2S&pc.wait_prim_timeout=PT20S&pc.linger=PT3S";

struct Seen {
    vexa_act_type_t type;
    vexa_seqno_t    seqno_g;
    int64_t         conf_id;
    long            memb_num;
    long            my_idx;
};

// One member: its registry, connection and an applier thread taking everything
// delivered.  Ordered actions carry an 8-byte tag first; every node records the tag of
// each global sequence number it saw, its own actions (returned by vexa_replv) too.
class Node {
public:
    // base_dir: where the view file lives (a private directory when empty); seqno: the
    // last action of the shared history this node has.
    Node(const std::string& name, int port, bool tls, const std::string& base_dir = "", vexa_seqno_t seqno = 0)
        : name_(name), port_(port), tls_(tls), own_dir_(base_dir.empty() ? new orv_testing::TempDir() : nullptr),
          base_dir_(base_dir.empty() ? own_dir_->path() : base_dir)
    {
        cfg_ = ov_config_create();
        EXPECT_EQ(0, vexa_register_params(cfg_));
        ov::Config& c = conf();
        ov::ssl_register_params(c);
        if (!c.has("base_dir")) c.add("base_dir");
        c.set("base_dir", base_dir_);
        if (tls) {
            configure_tls(c);
        }
        conn_ = vexa_create(cfg_, nullptr, name.c_str(), ("127.0.0.1:" + std::to_string(port)).c_str(), 1, 1);
        EXPECT_NE(nullptr, conn_);
        uint8_t uuid[16];
        memset(uuid, 0x5c, sizeof(uuid));
        EXPECT_EQ(0, vexa_init(conn_, seqno, uuid)); // the shared group history
    }
    ~Node()
    {
        close();
        EXPECT_EQ(0, vexa_destroy(conn_));
        ov_config_destroy(cfg_);
    }

    // Opens towards `peers` ("host:port,..."); the listener is this node's port.
    long open(const std::string& peers, bool bootstrap, const std::string& opts = FAST)
    {
        const std::string scheme = tls_ ? "ssl" : "tcp";
        const std::string url    = "tessel://" + peers + "?plenk.listen_addr=" + scheme + "://127.0.0.1:" +
                                std::to_string(port_) + (opts.empty() ? "" : "&" + opts);
        const long r = vexa_open(conn_, "chan", url.c_str(), bootstrap);
        if (r == 0) applier_ = std::thread([this] { run(); });
        return r;
    }
    void close()
    {
        if (applier_.joinable()) {
            (void)vexa_close(conn_);
            applier_.join();
        }
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    Seen last_conf() const
    {
        Seen r{VEXA_ACT_ERROR, 0, -2, 0, 0};
        for (const Seen& s : seen()) {
            if (s.type == VEXA_ACT_CONF) r = s;
        }
        return r;
    }
    std::map<vexa_seqno_t, uint64_t> order() const
    {
        std::lock_guard<std::mutex> l(m_);
        return order_;
    }

    // Replicates `size` bytes tagged with `tag`: the global seqno, or minus an error
    // number.
    vexa_seqno_t try_replicate(uint64_t tag, size_t size = 64)
    {
        std::vector<uint8_t> d(size);
        for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 7 + tag);
        memcpy(d.data(), &tag, sizeof(tag));
        const ssize_t len = static_cast<ssize_t>(size);
        ov_buf const  vec{d.data(), len};
        vexa_action   a{d.data(), len, 0, 0, VEXA_ACT_TORDERED};
        const ssize_t r = vexa_replv(conn_, &vec, &a, false);
        if (r != len) return r < 0 ? r : -EPROTO;
        EXPECT_EQ(0, memcmp(a.buf, d.data(), size));
        free(const_cast<void*>(a.buf));
        std::lock_guard<std::mutex> l(m_);
        order_[a.seqno_g] = tag;
        return a.seqno_g;
    }
    vexa_seqno_t replicate(uint64_t tag, size_t size = 64)
    {
        const vexa_seqno_t r = try_replicate(tag, size);
        if (r < 0) ADD_FAILURE() << name_ << ": replv " << r;
        return r;
    }

    std::string status(const std::string& key)
    {
        ov::Status st;
        vexa_get_status(conn_, st);
        for (const auto& kv : st) {
            if (kv.first == key) return kv.second;
        }
        return std::string();
    }

    int                state() const { return conn_->state.load(); }
    vexa_conn_t*       conn() { return conn_; }
    ov::Config&        conf() { return *reinterpret_cast<ov::Config*>(cfg_); }
    std::string        addr() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string        view_file() const { return base_dir_ + "/orvview.dat"; }
    const std::string& name() const { return name_; }

private:
    void run()
    {
        for (;;) {
            vexa_action   a{};
            ssize_t const r = vexa_recv(conn_, &a);
            if (r == -ECANCELED) continue;
            if (r < 0) break;
            Seen s{a.type, a.seqno_g, 0, 0, 0};
            if (a.type == VEXA_ACT_CONF) {
                const vexa_act_conf* const c = static_cast<const vexa_act_conf*>(a.buf);
                s.conf_id  = c->conf_id;
                s.memb_num = c->memb_num;
                s.my_idx   = c->my_idx;
            }
            {
                std::lock_guard<std::mutex> l(m_);
                seen_.push_back(s);
                if (a.type == VEXA_ACT_TORDERED && a.size >= 8) {
                    uint64_t tag = 0;
                    memcpy(&tag, a.buf, 8);
                    bool intact = true;
                    const uint8_t* const p = static_cast<const uint8_t*>(a.buf);
                    for (size_t i = 8; i < static_cast<size_t>(a.size); ++i) intact = intact && p[i] == static_cast<uint8_t>(i * 7 + tag);
                    order_[a.seqno_g] = intact ? tag : ~uint64_t(0);
                }
            }
            free(const_cast<void*>(a.buf));
            if (a.type == VEXA_ACT_CONF) (void)vexa_resume_recv(conn_);
        }
    }

    const std::string                name_;
    const int                        port_;
    const bool                       tls_;
    std::unique_ptr<orv_testing::TempDir> own_dir_;
    const std::string                     base_dir_;
    ov_config_t*                     cfg_  = nullptr;
    vexa_conn_t*                     conn_ = nullptr;
    mutable std::mutex               m_;
    std::vector<Seen>                seen_;
    std::map<vexa_seqno_t, uint64_t> order_;
    std::thread                      applier_;
};

class Group {
public:
    explicit Group(bool tls = false)
    {
        const char* const names[] = {"a", "b", "c"};
        for (const char* n : names) nodes_.emplace_back(new Node(n, free_port(), tls));
    }
    Node& operator[](size_t i) { return *nodes_[i]; }
    size_t size() const { return nodes_.size(); }
    std::string peers() const
    {
        std::string p;
        for (const auto& n : nodes_) p += (p.empty() ? "" : ",") + n->addr();
        return p;
    }
    // a bootstraps; b and c join; all three end SYNCED in one primary configuration.
    void form(const std::string& opts = FAST)
    {
        ASSERT_EQ(0, nodes_[0]->open(peers(), true, opts));
        for (size_t i = 1; i < nodes_.size(); ++i) ASSERT_EQ(0, nodes_[i]->open(peers(), false, opts));
        ASSERT_NO_FATAL_FAILURE(wait_conf(nodes_.size(), -1));
    }
    // Waits until every listed node recorded a primary configuration of `members`, newer
    // than `after`, and is SYNCED.
    void wait_conf(size_t members, int64_t after, std::vector<size_t> which = {})
    {
        if (which.empty()) {
            for (size_t i = 0; i < nodes_.size(); ++i) which.push_back(i);
        }
        for (size_t i : which) {
            Node& n = *nodes_[i];
            ASSERT_TRUE(wait_until([&] {
                const Seen c = n.last_conf();
                return c.memb_num == static_cast<long>(members) && c.conf_id > after &&
                       n.state() == VEXA_CONN_SYNCED;
            })) << n.name() << " state " << n.state() << " conf " << n.last_conf().conf_id << "/"
                << n.last_conf().memb_num;
        }
    }

private:
    std::vector<std::unique_ptr<Node>> nodes_;
};

// Every node ends with the same tag for every seqno 1..total.
void expect_one_order(Group& g, size_t total)
{
    for (size_t i = 0; i < g.size(); ++i) {
        ASSERT_TRUE(wait_until([&] { return g[i].order().size() >= total; }))
            << g[i].name() << " has " << g[i].order().size() << " of " << total;
    }
    const auto ref = g[0].order();
    ASSERT_EQ(1, ref.begin()->first);
    ASSERT_EQ(static_cast<vexa_seqno_t>(total), ref.rbegin()->first);
    for (size_t i = 1; i < g.size(); ++i) EXPECT_EQ(ref, g[i].order()) << g[i].name();
    for (const auto& kv : ref) EXPECT_NE(~uint64_t(0), kv.second) << "seqno " << kv.first << " corrupted";
}

class TesselPc : public ::testing::TestWithParam<bool> {};

TEST_P(TesselPc, BootstrapTwoJoinsOneOrderAndLargeActionsInFragments)
{
    Group g(GetParam());
    ASSERT_NO_FATAL_FAILURE(g.form());
    // Members are indexed in UUID order, which time-based UUIDs follow only until their
    // low time word wraps: the indexes are 0, 1 and 2 in some order.
    std::set<long> idx;
    for (size_t i = 0; i < g.size(); ++i) {
        const Seen c = g[i].last_conf();
        idx.insert(c.my_idx);
        EXPECT_EQ(g[0].last_conf().conf_id, c.conf_id);
        // The stack's largest message is the fragment size: 32768-byte datagrams less
        // the transport's, EVS's and the primary component's headers.
        EXPECT_EQ(32636u, g[i].conn()->core->send_buf_len) << i;
        EXPECT_TRUE(file_exists(g[i].view_file())) << i;
    }
    EXPECT_EQ((std::set<long>{0, 1, 2}), idx);

    // Concurrent senders, small actions and some several fragments long.
    std::vector<std::thread> senders;
    const int                per_node = 30;
    for (size_t i = 0; i < g.size(); ++i) {
        senders.emplace_back([&g, i] {
            for (int k = 0; k < per_node; ++k) {
                const uint64_t tag = (i << 32) | static_cast<uint64_t>(k);
                (void)g[i].replicate(tag, k % 10 == 9 ? 100000 : 64 + static_cast<size_t>(k));
            }
        });
    }
    for (std::thread& t : senders) t.join();
    ASSERT_NO_FATAL_FAILURE(expect_one_order(g, g.size() * per_node));

    // Leaving: the others go on as two; the leaver's view file is gone.
    const int64_t three  = g[0].last_conf().conf_id;
    const auto    before = std::chrono::steady_clock::now();
    g[2].close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(file_exists(g[2].view_file()));
    ASSERT_NO_FATAL_FAILURE(g.wait_conf(2, three, {0, 1}));
    EXPECT_GT(g[0].replicate(0xabc), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TesselPc, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Tcp"; });

TEST(TesselPcGroup, IsolatedMemberDropsToNonPrimaryAndMergesBack)
{
    Group g;
    ASSERT_NO_FATAL_FAILURE(g.form());
    const int64_t three = g[0].last_conf().conf_id;
    ASSERT_EQ(0, vexa_param_set(g[2].conn(), "plenk.isolate", "1"));
    ASSERT_NO_FATAL_FAILURE(g.wait_conf(2, three, {0, 1}));
    ASSERT_TRUE(wait_until([&] { return g[2].last_conf().conf_id == -1; })) << g[2].last_conf().conf_id;
    EXPECT_EQ(1, g[2].last_conf().memb_num);
    EXPECT_EQ(VEXA_CONN_OPEN, g[2].state());
    // The majority goes on; the minority cannot send.
    EXPECT_GT(g[0].replicate(1), 0);
    {
        uint8_t      d[8] = {};
        ov_buf const vec{d, 8};
        vexa_action  a{d, 8, 0, 0, VEXA_ACT_TORDERED};
        EXPECT_EQ(-ENOTCONN, vexa_replv(g[2].conn(), &vec, &a, false));
    }

    const int64_t two = g[0].last_conf().conf_id;
    ASSERT_EQ(0, vexa_param_set(g[2].conn(), "plenk.isolate", "0"));
    // The minority missed an action: it comes back needing a state transfer.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(wait_until([&] { return g[i].last_conf().memb_num == 3 && g[i].last_conf().conf_id > two; }))
            << i;
    }
    ASSERT_TRUE(wait_until([&] { return g[2].state() == VEXA_CONN_PRIMARY; })) << g[2].state();
    vexa_seqno_t l     = -1;
    ov_uuid_t    nil{};
    const long   donor = vexa_request_state_transfer(g[2].conn(), 0, "sst", 4, "", &nil, -1, &l);
    ASSERT_GE(donor, 0);
    ASSERT_LT(donor, 2);
    // The donor is named by its index in the configuration, not by its place here.
    size_t at = 0;
    while (at < 2 && g[at].last_conf().my_idx != donor) ++at;
    ASSERT_LT(at, 2u) << "donor " << donor << " is not one of the majority";
    Node& dn = g[at];
    ASSERT_TRUE(wait_until([&] { return dn.state() == VEXA_CONN_DONOR; }));
    EXPECT_EQ(0, vexa_join(dn.conn(), 1));
    EXPECT_EQ(0, vexa_join(g[2].conn(), 1));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return g[i].state() == VEXA_CONN_SYNCED; })) << i << " " << g[i].state();
    }
    // One order again, the merged member included.
    const vexa_seqno_t s = g[2].replicate(2);
    EXPECT_EQ(2, s);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(wait_until([&] { return g[i].order().count(2) == 1; })) << i;
        EXPECT_EQ(2u, g[i].order().at(2));
    }
}

TEST(TesselPcGroup, WeightAndBootstrapRunTheirSynchronisationStep)
{
    Group g;
    ASSERT_NO_FATAL_FAILURE(g.form());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ("3", g[i].status("cluster_weight")) << i;
    // The weight change returns once its install has come back: every member counts it.
    ASSERT_EQ(0, vexa_param_set(g[0].conn(), "pc.weight", "3"));
    EXPECT_EQ("5", g[0].status("cluster_weight"));
    for (size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return g[i].status("cluster_weight") == "5"; })) << i;
    }
    // Bootstrap in a primary component changes nothing and does not wait.
    ASSERT_EQ(0, vexa_param_set(g[0].conn(), "pc.bootstrap", "1"));

    // a (weight 3) keeps the majority alone; b and c (1 + 1) are a minority.
    const int64_t three = g[0].last_conf().conf_id;
    ASSERT_EQ(0, vexa_param_set(g[0].conn(), "plenk.isolate", "1"));
    ASSERT_NO_FATAL_FAILURE(g.wait_conf(1, three, {0}));
    for (size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] {
            return g[i].last_conf().conf_id == -1 && g[i].last_conf().memb_num == 2;
        })) << i;
    }
    // Bootstrapping the minority makes it primary once its install is done.  The first
    // non-primary configuration may be the transitional one, while the new component
    // still exchanges states, when a bootstrap is ignored: ask again until it is taken.
    bool primary = false;
    for (int attempt = 0; attempt < 20 && !primary; ++attempt) {
        ASSERT_EQ(0, vexa_param_set(g[1].conn(), "pc.bootstrap", "1"));
        primary = wait_until([&] { return g[1].last_conf().conf_id >= 0; }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(primary);
    ASSERT_NO_FATAL_FAILURE(g.wait_conf(2, -1, {1, 2}));
    EXPECT_GT(g[1].replicate(7), 0);
}

TEST(TesselPcGroup, JoinWithoutPrimaryComponentTimesOutAndLeavesNothing)
{
    Node n("a", free_port(), false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-ETIMEDOUT,
              n.open("127.0.0.1:" + std::to_string(free_port()), false,
                     "pc.wait_prim_timeout=PT1S&pc.announce_timeout=PT0.5S"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(VEXA_CONN_CLOSED, n.state());
    EXPECT_FALSE(file_exists(n.view_file()));
}

// The backend's table straight over the real facade, one node: a join that finds no
// peer and does not wait comes up non-primary and cannot send; a run-time bootstrap
// waits in its synchronisation step (outside the network mutex, which the backend
// thread needs to carry it out) until the primary view is there, flagged as bootstrap;
// the stack's largest message is the largest send; the self-leave follows close.
TEST(TesselPcBackend, NonPrimaryJoinBootstrapsAtRunTime)
{
    orv_testing::TempDir dir;
    ov_config_t* const   cfg = ov_config_create();
    ov::Config&          c   = *reinterpret_cast<ov::Config*>(cfg);
    ASSERT_EQ(0, vexa_tessel_register(cfg));
    ov::ssl_register_params(c);
    c.add("base_dir");
    c.set("base_dir", dir.path());
    vexa_backend b{};
    const std::string addr = "127.0.0.1:" + std::to_string(free_port()) + "?plenk.listen_addr=tcp://127.0.0.1:" +
                             std::to_string(free_port()) + "&plenk.segment=3&pc.wait_prim=false" +
                             "&pc.announce_timeout=PT0.5S&" + FAST;
    ASSERT_EQ(0, vexa_tessel_create(&b, addr.c_str(), cfg));
    ASSERT_EQ(0, b.open(&b, "chan", false));

    alignas(8) static char buf[65536];
    const vexa_comp_msg* const comp = reinterpret_cast<const vexa_comp_msg*>(buf);
    // The next component message, skipping user data; false when none comes in time.
    auto next_comp = [&]() {
        const long long deadline = ov::datetime::Date::calendar().get_utc() + 20000000000LL;
        for (;;) {
            vexa_recv_msg m{buf, sizeof(buf), 0, 0, VEXA_MSG_ERROR};
            const ssize_t r = b.recv(&b, &m, deadline);
            if (r < 0) return false;
            if (m.type == VEXA_MSG_COMPONENT) return true;
        }
    };
    ASSERT_TRUE(wait_until([&] { return next_comp() && vexa_comp_msg_num(comp) == 1; }));
    EXPECT_FALSE(vexa_comp_msg_primary(comp));
    EXPECT_EQ(0, vexa_comp_msg_self(comp));
    EXPECT_EQ(3, vexa_comp_msg_member(comp, 0)->segment);
    const std::string self = vexa_comp_msg_member(comp, 0)->id;
    EXPECT_EQ(36u, self.size());
    EXPECT_EQ(-ENOTCONN, b.send(&b, "x", 1, VEXA_MSG_ACTION));

    ASSERT_EQ(0, b.param_set(&b, "pc.bootstrap", "1"));
    ASSERT_TRUE(next_comp());
    EXPECT_TRUE(vexa_comp_msg_primary(comp));
    EXPECT_TRUE(vexa_comp_msg_bootstrap(comp));
    EXPECT_EQ(self, vexa_comp_msg_member(comp, 0)->id);

    const long mtu = b.msg_size(&b, 0);
    EXPECT_EQ(32636, mtu);
    std::vector<char> big(static_cast<size_t>(mtu) + 1, 'm');
    EXPECT_EQ(mtu, b.send(&b, big.data(), static_cast<size_t>(mtu), VEXA_MSG_ACTION));
    EXPECT_EQ(-EMSGSIZE, b.send(&b, big.data(), big.size(), VEXA_MSG_ACTION));
    EXPECT_EQ(-EMSGSIZE, b.send(&b, "", 0, VEXA_MSG_ACTION));
    {
        vexa_recv_msg m{buf, sizeof(buf), 0, 0, VEXA_MSG_ERROR};
        ASSERT_EQ(mtu, b.recv(&b, &m, ov::datetime::Date::calendar().get_utc() + 20000000000LL));
        EXPECT_EQ(VEXA_MSG_ACTION, m.type);
        EXPECT_EQ(0, m.sender_idx);
    }
    ov::Status st;
    b.status_get(&b, st);
    bool weight_seen = false;
    for (const auto& kv : st) weight_seen = weight_seen || (kv.first == "cluster_weight" && kv.second == "1");
    EXPECT_TRUE(weight_seen);

    EXPECT_EQ(0, b.close(&b));
    ASSERT_TRUE(next_comp());
    EXPECT_EQ(-1, vexa_comp_msg_self(comp));
    EXPECT_EQ(0, vexa_comp_msg_num(comp));
    EXPECT_EQ(0, vexa_comp_msg_error(comp));
    EXPECT_EQ(0, b.destroy(&b));
    ov_config_destroy(cfg);
}

// One member in a process of its own: the role comes in the environment as
// "name port peers bootstrap members count outfile tls".  It opens, waits for the whole
// group, replicates `count` tagged actions, waits for everyone's, writes its order
// ("seqno tag" lines) and closes.  Run only by the test below.
TEST(TesselPcProcesses, DISABLED_Member)
{
    const char* const role = std::getenv("ORV_PC_MEMBER");
    ASSERT_NE(nullptr, role);
    std::istringstream in(role);
    std::string        name, peers, out;
    int                port = 0, bootstrap = 0, tls = 0;
    size_t             members = 0, count = 0;
    in >> name >> port >> peers >> bootstrap >> members >> count >> out >> tls;
    ASSERT_FALSE(in.fail()) << role;
    Node n(name, port, tls != 0);
    ASSERT_EQ(0, n.open(peers, bootstrap != 0));
    ASSERT_TRUE(wait_until([&] {
        return n.last_conf().memb_num == static_cast<long>(members) && n.state() == VEXA_CONN_SYNCED;
    }));
    const uint64_t idx = static_cast<uint64_t>(n.last_conf().my_idx);
    for (size_t k = 0; k < count; ++k) (void)n.replicate((idx << 32) | k, k % 5 == 4 ? 70000 : 100);
    ASSERT_TRUE(wait_until([&] { return n.order().size() >= members * count; })) << n.order().size();
    {
        std::ofstream f(out + ".tmp");
        for (const auto& kv : n.order()) f << kv.first << " " << kv.second << "\n";
    }
    ASSERT_EQ(0, std::rename((out + ".tmp").c_str(), out.c_str()));
    n.close();
}

// A member in a process of its own, driven line by line: commands come on descriptor 3,
// one reply line per command goes to descriptor 4.  The role comes in the environment
// as "name port peers base_dir seqno".  Commands: "open B", "wait N P" (a configuration
// of N members, primary when P is 1, SYNCED when primary), "isolate V", "repl TAG",
// "order FROM TO" (waits for the range, replies its digest), "uuid", "close".  Run only
// by the test below.
TEST(TesselPcProcesses, DISABLED_Driven)
{
    const char* const role = std::getenv("ORV_PC_DRIVEN");
    ASSERT_NE(nullptr, role);
    std::istringstream in(role);
    std::string        name, peers, base;
    int                port  = 0;
    vexa_seqno_t       seqno = 0;
    in >> name >> port >> peers >> base >> seqno;
    ASSERT_FALSE(in.fail()) << role;
    Node  n(name, port, false, base, seqno);
    FILE* const cmds    = fdopen(3, "r");
    FILE* const replies = fdopen(4, "w");
    ASSERT_NE(nullptr, cmds);
    ASSERT_NE(nullptr, replies);
    char line[256];
    while (fgets(line, sizeof(line), cmds) != nullptr) {
        std::istringstream c(line);
        std::string        op;
        c >> op;
        std::string reply = "ok";
        if (op == "open") {
            int b = 0;
            c >> b;
            reply = std::to_string(n.open(peers, b != 0));
        } else if (op == "wait") {
            long members = 0;
            int  prim    = 0;
            c >> members >> prim;
            const bool ok = wait_until([&] {
                const Seen s = n.last_conf();
                if (s.memb_num != members) return false;
                return prim ? s.conf_id >= 0 && n.state() == VEXA_CONN_SYNCED : s.conf_id == -1;
            });
            reply = ok ? "ok" : "timeout " + std::to_string(n.last_conf().memb_num) + "/" +
                                    std::to_string(n.last_conf().conf_id) + " state " + std::to_string(n.state());
        } else if (op == "isolate") {
            std::string v;
            c >> v;
            reply = std::to_string(vexa_param_set(n.conn(), "plenk.isolate", v.c_str()));
        } else if (op == "repl") {
            uint64_t tag = 0;
            c >> tag;
            const vexa_seqno_t r = n.try_replicate(tag, tag % 2 == 0 ? 50000 : 100);
            reply = r > 0 ? std::to_string(r) : "error " + std::to_string(r);
        } else if (op == "order") {
            vexa_seqno_t from = 0, to = 0;
            c >> from >> to;
            std::map<vexa_seqno_t, uint64_t> own = n.order();
            const bool ok = wait_until([&] {
                own = n.order();
                for (vexa_seqno_t i = from; i <= to; ++i) {
                    if (own.count(i) == 0) return false;
                }
                return true;
            });
            std::ostringstream o;
            for (vexa_seqno_t i = from; i <= to && ok; ++i) o << i << ":" << own[i] << ",";
            reply = ok ? o.str() : "timeout";
        } else if (op == "uuid") {
            reply = n.status("tessel_uuid");
        } else if (op == "close") {
            n.close();
        } else {
            reply = "unknown " + op;
        }
        fprintf(replies, "%s\n", reply.c_str());
        fflush(replies);
    }
    fclose(cmds);
    fclose(replies);
}

// The parent's side of one driven member.
class Driven {
public:
    Driven(const std::string& role)
    {
        int to_child[2], from_child[2];
        EXPECT_EQ(0, pipe2(to_child, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(from_child, O_CLOEXEC));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 3);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 4);
        pid_ = spawn_self("TesselPcProcesses.DISABLED_Driven", {"ORV_PC_DRIVEN=" + role}, &fa);
        posix_spawn_file_actions_destroy(&fa);
        ::close(to_child[0]);
        ::close(from_child[1]);
        out_ = to_child[1];
        in_  = from_child[0];
    }
    ~Driven()
    {
        kill_now();
    }
    // Sends one command; its reply, or "" when none comes within a minute.
    std::string cmd(const std::string& line)
    {
        const std::string l = line + "\n";
        if (::write(out_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
        std::string reply;
        const auto  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char       ch;
            const auto r = ::read(in_, &ch, 1);
            if (r <= 0) return "";
            if (ch == '\n') return reply;
            reply += ch;
        }
    }
    // Ends the member's commands and waits for it to exit; its status.
    int finish()
    {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        int        st  = -1;
        const bool end = wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; });
        if (!end) kill_now();
        pid_ = -1;
        return end ? st : -1;
    }
    // Stops the member at once, without close.
    void kill_now()
    {
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
        out_ = in_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int   out_ = -1;
    int   in_  = -1;
};

TEST(TesselPcProcesses, IsolationMergeAndRestartFromTheViewFile)
{
    orv_testing::TempDir dir;
    const int            ports[] = {free_port(), free_port(), free_port()};
    std::string          peers;
    for (int p : ports) peers += (peers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    std::vector<std::string> bases;
    auto role = [&](size_t i, vexa_seqno_t seqno) {
        return std::string(1, static_cast<char>('a' + i)) + " " + std::to_string(ports[i]) + " " + peers + " " +
               bases[i] + " " + std::to_string(seqno);
    };
    std::vector<std::unique_ptr<Driven>> m;
    for (size_t i = 0; i < 3; ++i) {
        bases.push_back(dir.file(std::string(1, static_cast<char>('a' + i))));
        ASSERT_EQ(0, ::mkdir(bases[i].c_str(), 0700));
        m.emplace_back(new Driven(role(i, 0)));
    }
    auto all = [&](const std::vector<size_t>& who, const std::string& line, const std::string& want) {
        for (size_t i : who) EXPECT_EQ(want, m[i]->cmd(line)) << i << ": " << line;
    };
    ASSERT_EQ("0", m[0]->cmd("open 1"));
    ASSERT_EQ("0", m[1]->cmd("open 0"));
    ASSERT_EQ("0", m[2]->cmd("open 0"));
    all({0, 1, 2}, "wait 3 1", "ok");
    for (uint64_t t = 1; t <= 6; ++t) EXPECT_EQ(std::to_string(t), m[t % 3]->cmd("repl " + std::to_string(t)));
    const std::string six = m[0]->cmd("order 1 6");
    ASSERT_NE("timeout", six);
    all({1, 2}, "order 1 6", six);

    // c cut off: the majority stays primary, c alone cannot send; the merge brings it
    // back with the same history.
    ASSERT_EQ("0", m[2]->cmd("isolate 1"));
    all({0, 1}, "wait 2 1", "ok");
    all({2}, "wait 1 0", "ok");
    EXPECT_EQ("error " + std::to_string(-ENOTCONN), m[2]->cmd("repl 99"));
    ASSERT_EQ("0", m[2]->cmd("isolate 0"));
    all({0, 1, 2}, "wait 3 1", "ok");
    EXPECT_EQ("7", m[2]->cmd("repl 7"));
    const std::string seven = m[0]->cmd("order 1 7");
    ASSERT_NE("timeout", seven);
    all({1, 2}, "order 1 7", seven);

    // c stopped without close keeps its view file; restarted, it comes back with its
    // UUID and without waiting for a primary component.
    const std::string uuid = m[2]->cmd("uuid");
    EXPECT_EQ(36u, uuid.size());
    m[2]->kill_now();
    all({0, 1}, "wait 2 1", "ok");
    EXPECT_TRUE(file_exists(bases[2] + "/orvview.dat"));
    m[2].reset(new Driven(role(2, 7)));
    ASSERT_EQ("0", m[2]->cmd("open 0"));
    all({0, 1, 2}, "wait 3 1", "ok");
    EXPECT_EQ(uuid, m[2]->cmd("uuid"));
    EXPECT_EQ("8", m[1]->cmd("repl 8"));
    const std::string eight = m[0]->cmd("order 8 8");
    ASSERT_NE("timeout", eight);
    all({1, 2}, "order 8 8", eight);

    // Closing leaves and removes the view file.
    all({2, 1, 0}, "close", "ok");
    for (size_t i = 0; i < 3; ++i) {
        const int st = m[i]->finish();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << i << ": " << st;
        EXPECT_FALSE(file_exists(bases[i] + "/orvview.dat")) << i;
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream     f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class TesselPcProcessesOver : public ::testing::TestWithParam<bool> {};

TEST_P(TesselPcProcessesOver, ThreeProcessesFormOneGroupAndOneOrder)
{
    const bool           tls = GetParam();
    orv_testing::TempDir dir;
    const int            ports[] = {free_port(), free_port(), free_port()};
    std::string          peers;
    for (int p : ports) peers += (peers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    const size_t       count = 20;
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        const std::string        name = std::string(1, static_cast<char>('a' + i));
        std::vector<std::string> env  = {"ORV_PC_MEMBER=" + name + " " + std::to_string(ports[i]) + " " + peers +
                                        " " + (i == 0 ? "1" : "0") + " 3 " + std::to_string(count) + " " +
                                        dir.file(name) + " " + (tls ? "1" : "0")};
        if (tls) {
            const auto& n = certs().node();
            env.push_back("ORV_PC_CERTS=" + n.key + " " + n.cert + " " + n.ca);
        }
        pids.push_back(spawn_self("TesselPcProcesses.DISABLED_Member", env));
    }
    // Every member ends by itself; one that does not is stopped.
    std::vector<int> status(3, -1);
    const bool       ended = wait_until([&] {
        bool all = true;
        for (size_t i = 0; i < 3; ++i) {
            if (status[i] != -1) continue;
            int st = 0;
            if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
                status[i] = st;
            } else {
                all = false;
            }
        }
        return all;
    });
    for (size_t i = 0; i < 3; ++i) {
        if (status[i] == -1) {
            kill(pids[i], SIGKILL);
            waitpid(pids[i], &status[i], 0);
        }
    }
    ASSERT_TRUE(ended);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0) << i << ": " << status[i];
    }
    const std::string a = read_file(dir.file("a"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(3 * count, static_cast<size_t>(std::count(a.begin(), a.end(), '\n')));
    EXPECT_EQ(a, read_file(dir.file("b")));
    EXPECT_EQ(a, read_file(dir.file("c")));
}

INSTANTIATE_TEST_SUITE_P(Transports, TesselPcProcessesOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Tcp"; });

} // namespace

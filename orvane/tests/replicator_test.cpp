// The replicator on a node alone over the loop-back backend: construction and its
// failures, the state machine, connection and receive loops, control actions, restart,
// run-time parameters and the option-string entries.
#include "replicator_smm.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_harness.hpp"
#include "fake_vexa.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_uuid.hpp"
#include "pfs_test_callback.hpp"
#include "sim_time.hpp"
#include "wait_until.hpp"
#include "temp_dir.hpp"
#include "xelt_provider.hpp"
#include "xelt_params.hpp"

using orvane::Replicator;
using orvane::ReplicatorSMM;

namespace orvane {

// White-box access for the tests.
struct ReplicatorSMM::Inspector {
    explicit Inspector(ReplicatorSMM& r) : r_(r) {}
    void set_source(ActionSource* s) { r_.as_ = s; }
    ReplicatorGroup& group() { return r_.vexa_; }
    unsigned long receivers() { return r_.receivers_(); }
    xelt_seqno_t apply_last_left() { return r_.apply_monitor_.last_left(); }
    xelt_seqno_t cert_position() { return r_.cert_.position(); }
    ReplicatorSMM& r_;
};

} // namespace orvane

namespace {

using Inspector = ReplicatorSMM::Inspector;

const std::chrono::seconds kTimeout(10);

// What the server's callbacks saw.
struct Server {
    struct View {
        xelt_gtid_t        state_id;
        xelt_seqno_t       view;
        xelt_view_status_t status;
        bool               state_gap;
        int                my_idx, memb_num, proto_ver;
    };

    std::mutex              mtx;
    std::condition_variable cond;
    std::vector<View>       views;
    int                     synced = 0;
    std::string             reply;        // the state-transfer request the server answers
    bool                    fail = false; // the view callback reports failure

    void add_view(const xelt_view_info_t* v)
    {
        std::lock_guard<std::mutex> lock(mtx);
        views.push_back({v->state_id, v->view, v->status, bool(v->state_gap), v->my_idx,
                         v->memb_num, v->proto_ver});
        cond.notify_all();
    }
    void add_synced()
    {
        std::lock_guard<std::mutex> lock(mtx);
        ++synced;
        cond.notify_all();
    }
    bool wait_synced(int n)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cond.wait_for(lock, kTimeout, [&] { return synced >= n; });
    }
    std::vector<View> seen()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return views;
    }
};

Server* g_server = nullptr;

xelt_cb_status_t view_cb(void*, void*, const xelt_view_info_t* v, const char*, size_t,
                         void** req, size_t* req_len)
{
    g_server->add_view(v);
    if (!g_server->reply.empty()) {
        *req_len = g_server->reply.size();
        *req     = std::malloc(*req_len);
        std::memcpy(*req, g_server->reply.data(), *req_len);
    }
    return g_server->fail ? XELT_CB_FAILURE : XELT_CB_SUCCESS;
}
void synced_cb(void*) { g_server->add_synced(); }
xelt_cb_status_t apply_cb(void*, const void*, size_t, uint32_t, const xelt_trx_meta_t*)
{
    return XELT_CB_SUCCESS;
}
xelt_cb_status_t commit_cb(void*, const void*, uint32_t, const xelt_trx_meta_t*,
                           xelt_bool_t*, xelt_bool_t)
{
    return XELT_CB_SUCCESS;
}
xelt_cb_status_t donate_cb(void*, void*, const void*, size_t, const xelt_gtid_t*, const char*,
                           size_t, xelt_bool_t)
{
    return XELT_CB_SUCCESS;
}

// Initialisation arguments over a private data directory.
class Node {
public:
    Node() : prev_server_(g_server)
    {
        g_server = &server_;
        options_ = "trovel.size=64K; trovel.page_size=64K";
    }
    ~Node()
    {
        g_server = prev_server_;
        ov_conf_debug_off();
    }

    xelt_init_args args()
    {
        xelt_init_args a;
        std::memset(&a, 0, sizeof(a));
        a.node_name       = "n1";
        a.node_address    = address_.empty() ? nullptr : address_.c_str();
        a.node_incoming   = "127.0.0.1:3306";
        a.data_dir        = dir_.path().c_str();
        a.options         = options_.c_str();
        a.proto_ver       = 4;
        a.state_id        = state_id_set_ ? &state_id_ : nullptr;
        a.view_handler_cb = view_cb;
        a.apply_cb        = apply_cb;
        a.commit_cb       = commit_cb;
        a.sst_donate_cb   = donate_cb;
        a.synced_cb       = synced_cb;
        a.pfs_instr_cb    = orv_testing::pfs_test_callback;
        return a;
    }

    std::unique_ptr<ReplicatorSMM> make()
    {
        xelt_init_args const a = args();
        return std::unique_ptr<ReplicatorSMM>(new ReplicatorSMM(&a));
    }

    std::string state_file() const { return dir_.file("orvstate.dat"); }
    std::string read_state() const
    {
        std::ifstream     f(state_file());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const
    {
        struct stat st;
        return ::stat(dir_.file(name).c_str(), &st) == 0;
    }

    orv_testing::TempDir dir_;
    std::string          options_;
    std::string          address_;
    bool                 state_id_set_ = false;
    xelt_gtid_t          state_id_{};
    Server               server_;
    Server* const        prev_server_; // nodes nest: the outer one's callbacks come back
};

// Runs receive loops in threads.
class Loops {
public:
    explicit Loops(ReplicatorSMM& r) : r_(r) {}
    ~Loops()
    {
        for (auto& f : results_) {
            if (f.valid()) f.wait();
        }
    }
    void start(int n)
    {
        for (int i = 0; i < n; ++i) {
            results_.push_back(std::async(std::launch::async, [this] {
                try {
                    return r_.async_recv(nullptr);
                } catch (...) {
                    return xelt_status_t(-1);
                }
            }));
        }
    }
    std::vector<xelt_status_t> join()
    {
        std::vector<xelt_status_t> out;
        for (auto& f : results_) {
            if (f.wait_for(kTimeout) != std::future_status::ready) {
                ADD_FAILURE() << "receive loop did not end";
                out.push_back(xelt_status_t(-2));
                continue;
            }
            out.push_back(f.get());
        }
        results_.clear();
        return out;
    }

private:
    ReplicatorSMM&                          r_;
    std::vector<std::future<xelt_status_t>> results_;
};

std::vector<Replicator::State> states(std::initializer_list<Replicator::State> l) { return l; }

TEST(ReplicatorInit, FreshNodeStartsClosedAtTheSavedPosition)
{
    Node n;
    auto r = n.make();
    EXPECT_EQ(Replicator::S_CLOSED, r->state());
    EXPECT_TRUE(r->state_history().empty());
    EXPECT_EQ(-1, r->repl_proto_ver());
    EXPECT_EQ(-1, r->trx_proto_ver());
    EXPECT_EQ(-1, r->str_proto_ver());
    EXPECT_EQ(ReplicatorSMM::SST_NONE, r->sst_state());
    EXPECT_EQ(-1, Inspector(*r).apply_last_left());
    // Nothing new to record: the file stays as it was found (created empty).
    EXPECT_TRUE(n.exists("orvstate.dat"));
    EXPECT_EQ("", n.read_state());
    EXPECT_EQ("64K", r->param_get("trovel.size"));
}

TEST(ReplicatorInit, FailuresLeaveNothingBehind)
{
    struct Case {
        const char* options;
        const char* address;
        const char* text;
    };
    const Case cases[] = {
        {"repl.commit_order=4", nullptr, "invalid value 4 for commit order mode"},
        {"repl.commit_order=-1", nullptr, "invalid value -1 for commit order mode"},
        {"trovel.size=64K; =x=y", nullptr, ""},
        {"", "0.0.0.0:4567", "Bad value for 'node_address': '0.0.0.0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Node n;
        n.options_ = c.options;
        if (c.address) n.address_ = c.address;
        try {
            n.make();
            ADD_FAILURE() << "constructed";
        } catch (const ov::Exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
        EXPECT_FALSE(n.exists("orvstate.dat"));
        EXPECT_FALSE(n.exists("orvane.cache"));
    }
}

TEST(ReplicatorInit, CommitOrderErrorCarriesEinval)
{
    Node n;
    n.options_ = "repl.commit_order=4";
    try {
        n.make();
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
}

// Walks every allowed transition once.
TEST(ReplicatorStateMachine, EveryAllowedTransition)
{
    using R = Replicator;
    Node n;
    auto r = n.make();
    const R::State walk[] = {
        R::S_CONNECTED, R::S_CONNECTED, R::S_JOINING, R::S_CONNECTED, R::S_JOINED,
        R::S_CONNECTED, R::S_DONOR,     R::S_CONNECTED, R::S_SYNCED,  R::S_CONNECTED,
        R::S_JOINING,   R::S_JOINED,    R::S_SYNCED,  R::S_DONOR,     R::S_JOINED,
        R::S_DONOR,     R::S_CLOSING,   R::S_CLOSED,  R::S_CONNECTED, R::S_CLOSING,
        R::S_CLOSED,    R::S_CONNECTED, R::S_JOINING, R::S_CLOSING,   R::S_CLOSED,
        R::S_CONNECTED, R::S_JOINED,    R::S_CLOSING, R::S_CLOSED,    R::S_CONNECTED,
        R::S_SYNCED,    R::S_CLOSING,   R::S_CLOSED,  R::S_DESTROYED,
    };
    for (R::State s : walk) {
        r->shift_to(s);
        EXPECT_EQ(s, r->state());
    }
    ASSERT_EQ(sizeof(walk) / sizeof(walk[0]), r->state_history().size());
    EXPECT_EQ(R::S_CLOSED, r->state_history().front());
}

TEST(ReplicatorStateMachineDeathTest, IllegalTransitionAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Node n;
            auto r = n.make();
            r->shift_to(Replicator::S_CONNECTED);
            r->shift_to(Replicator::S_SYNCED);
            r->shift_to(Replicator::S_CLOSED);
        },
        "FSM: no such a transition SYNCED -> CLOSED");
    EXPECT_DEATH(
        {
            Node n;
            auto r = n.make();
            r->shift_to(Replicator::S_SYNCED);
        },
        "FSM: no such a transition CLOSED -> SYNCED");
}

TEST(ReplicatorState, Names)
{
    const char* const names[] = {"DESTROYED", "CLOSED", "CLOSING", "CONNECTED",
                                 "JOINING",   "JOINED", "SYNCED",  "DONOR"};
    for (int i = 0; i < Replicator::N_STATES; ++i) {
        std::ostringstream os;
        os << Replicator::State(i);
        EXPECT_EQ(names[i], os.str());
    }
    std::ostringstream os;
    try {
        os << Replicator::State(8);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid state 8"));
    }
}

class ReplicatorRun : public ::testing::Test {
protected:
    ReplicatorRun() : r_(n_.make()), loops_(*r_) {}

    void connect_and_sync(int loops = 1)
    {
        ASSERT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
        EXPECT_EQ(Replicator::S_CONNECTED, r_->state());
        loops_.start(loops);
        ASSERT_TRUE(n_.server_.wait_synced(1));
    }

    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
    Loops                          loops_;
};

TEST_F(ReplicatorRun, ConnectFirstViewSyncAndLeave)
{
    connect_and_sync();
    EXPECT_EQ(Replicator::S_SYNCED, r_->state());
    EXPECT_EQ(9, r_->repl_proto_ver());
    EXPECT_EQ(4, r_->trx_proto_ver());
    EXPECT_EQ(2, r_->str_proto_ver());
    EXPECT_EQ(ov::RecordSet::VER2, r_->trx_params().record_set_ver_);
    EXPECT_EQ("127.0.0.1:3306", r_->incoming_list());

    auto views = n_.server_.seen();
    ASSERT_EQ(1u, views.size());
    EXPECT_EQ(1, views[0].view);
    EXPECT_EQ(XELT_VIEW_PRIMARY, views[0].status);
    EXPECT_FALSE(views[0].state_gap);
    EXPECT_EQ(1, views[0].memb_num);
    EXPECT_EQ(0, views[0].my_idx);
    EXPECT_EQ(4, views[0].proto_ver);
    EXPECT_EQ(0, views[0].state_id.seqno);
    // A running node records no position.
    EXPECT_NE(std::string::npos, n_.read_state().find("seqno:   -1\n"));
    EXPECT_EQ(0, Inspector(*r_).apply_last_left());

    EXPECT_EQ(XELT_OK, r_->close());
    auto rc = loops_.join();
    EXPECT_EQ(std::vector<xelt_status_t>{XELT_OK}, rc);
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
    EXPECT_EQ(states({Replicator::S_CLOSED, Replicator::S_CONNECTED, Replicator::S_JOINED,
                      Replicator::S_SYNCED, Replicator::S_CLOSING}),
              r_->state_history());
    // Leaving records the position reached.
    EXPECT_NE(std::string::npos, n_.read_state().find("seqno:   0\n")) << n_.read_state();
    EXPECT_EQ(XELT_OK, r_->close()); // closed: the group is not touched again
}

TEST_F(ReplicatorRun, SeveralLoopsAllReturnAndTheLastCloses)
{
    connect_and_sync(3);
    r_->close();
    // The loop that takes the leave ends cleanly; the others may find the connection
    // closed first.
    auto rc = loops_.join();
    ASSERT_EQ(3u, rc.size());
    EXPECT_GE(std::count(rc.begin(), rc.end(), XELT_OK), 1);
    for (xelt_status_t s : rc) EXPECT_TRUE(s == XELT_OK || s == XELT_CONN_FAIL) << s;
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
    EXPECT_EQ(0u, Inspector(*r_).receivers());
    // One CLOSING in the history: the self-leave's second close made no second record.
    EXPECT_EQ(Replicator::S_CLOSING, r_->state_history().back());
}

TEST_F(ReplicatorRun, ReceiveLoopRefusedWhileClosed)
{
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_FATAL, r_->async_recv(nullptr));
    EXPECT_TRUE(log.contains("async recv cannot start, provider in closed/closing state"));
}

TEST_F(ReplicatorRun, BootstrapRefusedWhenUnsafe)
{
    // A node that was not the last to leave: the saved state says so.
    connect_and_sync();
    r_->close();
    loops_.join();
    r_.reset();
    {
        std::string s = n_.read_state();
        s.replace(s.find("safe_to_bootstrap: 1"), 20, "safe_to_bootstrap: 0");
        std::ofstream(n_.state_file()) << s;
    }
    r_ = n_.make();
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_NODE_FAIL, r_->connect("group", "dummy://", "", true));
    EXPECT_EQ(XELT_NODE_FAIL, r_->connect("group", "tessel://", "", false));
    EXPECT_TRUE(log.contains("It may not be safe to bootstrap the cluster from this node."));
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
    // Another address is not a bootstrap.
    EXPECT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
    Loops loops(*r_);
    loops.start(1);
    ASSERT_TRUE(n_.server_.wait_synced(2));
    r_->close();
    loops.join();
}

TEST_F(ReplicatorRun, RestartContinuesFromTheSavedPosition)
{
    connect_and_sync();
    xelt_gtid_t const first = n_.server_.seen()[0].state_id;
    r_->close();
    loops_.join();
    r_.reset();

    r_ = n_.make();
    EXPECT_EQ(0, Inspector(*r_).apply_last_left());
    EXPECT_EQ(0, Inspector(*r_).cert_position());
    ASSERT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
    Loops loops(*r_);
    loops.start(1);
    ASSERT_TRUE(n_.server_.wait_synced(2));
    auto views = n_.server_.seen(); // primary, the leave, primary again
    ASSERT_EQ(3u, views.size());
    EXPECT_EQ(0, std::memcmp(first.uuid.data, views[2].state_id.uuid.data, 16));
    EXPECT_EQ(0, views[2].state_id.seqno);
    r_->close();
    loops.join();
}

TEST(ReplicatorInit, ServerPositionCompletesAnUndefinedSavedSeqno)
{
    ov_uuid_t u;
    ov_uuid_generate(&u, nullptr, 0);
    char text[37];
    ov_uuid_print(&u, text, sizeof(text));
    std::string const saved = std::string("# ORVANE saved state\nversion: 2.1\nuuid:    ") +
                              text + "\nseqno:   -1\nsafe_to_bootstrap: 1\n";

    struct Case {
        bool         same_uuid;
        xelt_seqno_t expected;
    };
    for (const Case& c : {Case{true, 42}, Case{false, -1}}) {
        Node n;
        std::ofstream(n.state_file()) << saved;
        n.state_id_set_ = true;
        std::memcpy(n.state_id_.uuid.data, u.data, 16);
        if (!c.same_uuid) n.state_id_.uuid.data[0] ^= 1;
        n.state_id_.seqno = 42;
        auto r = n.make();
        EXPECT_EQ(c.expected, Inspector(*r).apply_last_left());
        EXPECT_EQ(c.expected, Inspector(*r).cert_position());
        if (c.same_uuid) {
            EXPECT_NE(std::string::npos, n.read_state().find("seqno:   42\n"));
        }
    }
}

TEST_F(ReplicatorRun, ControlOperationsWithoutAGroup)
{
    connect_and_sync();
    orv_testing::LogCapture log;
    try {
        r_->desync();
        FAIL() << "desync succeeded";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTCONN, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Node desync failed."));
    }
    EXPECT_THROW(r_->resync(), ov::Exception);

    xelt_gtid_t gtid{};
    EXPECT_EQ(XELT_CONN_FAIL, r_->sst_sent(gtid, 0));
    EXPECT_TRUE(log.contains("sst sent called when not SST donor, state SYNCED"));

    // The node keeps running.
    EXPECT_EQ(Replicator::S_SYNCED, r_->state());
    r_->close();
    loops_.join();
}

TEST_F(ReplicatorRun, PauseHoldsTheLocalOrderUntilResume)
{
    connect_and_sync();
    orv_testing::LogCapture log;
    r_->resume();
    EXPECT_TRUE(log.contains("tried to resume unpaused provider"));

    EXPECT_EQ(0, r_->pause());
    EXPECT_NE(std::string::npos, n_.read_state().find("seqno:   0\n"));
    auto second = std::async(std::launch::async, [this] { return r_->pause(); });
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(20)));
    r_->resume();
    ASSERT_EQ(std::future_status::ready, second.wait_for(kTimeout));
    EXPECT_EQ(0, second.get());
    r_->resume();
    EXPECT_NE(std::string::npos, n_.read_state().find("seqno:   -1\n"));

    r_->close();
    loops_.join();
}

TEST_F(ReplicatorRun, CancelledActionDoesNotHoldBackTheNext)
{
    connect_and_sync();
    // An action whose handling failed before it took its slot.
    vexa_seqno_t const s = Inspector(*r_).group().local_sequence();
    r_->cancel_action(s, false);
    auto paused = std::async(std::launch::async, [this] { return r_->pause(); });
    ASSERT_EQ(std::future_status::ready, paused.wait_for(kTimeout));
    paused.get();
    r_->resume();
    r_->close();
    loops_.join();
}

// A scripted action source: each step returns a value, optionally asking the loop to
// exit, or throws.
class ScriptedSource : public orvane::ActionSource {
public:
    struct Step {
        ssize_t rc;
        bool    exit;
        bool    raise;
    };
    explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

    ssize_t process(void*, bool& exit_loop) override
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cond_.wait(lock, [this] { return released_ > 0; });
        --released_;
        Step const s = steps_.at(next_++);
        if (s.raise) throw ov::Exception("handling failed", EINVAL);
        exit_loop = s.exit;
        return s.rc;
    }
    // Lets `n` more steps run.
    void release(int n)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        released_ += n;
        cond_.notify_all();
    }

private:
    std::mutex              mtx_;
    std::condition_variable cond_;
    std::vector<Step>       steps_;
    size_t                  next_     = 0;
    int                     released_ = 0;
};

class ReplicatorScripted : public ::testing::Test {
protected:
    ReplicatorScripted() : r_(n_.make()) {}

    void connect_with(ScriptedSource& src)
    {
        Inspector(*r_).set_source(&src);
        ASSERT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
    }
    bool wait_receivers(unsigned long n)
    {
        return orv_testing::wait_until([&] { return Inspector(*r_).receivers() == n; });
    }

    static bool wait_log(const orv_testing::LogCapture& log, int level, const char* text,
                         size_t n)
    {
        return orv_testing::wait_until([&] { return log.count(level, text) >= n; });
    }

    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
};

TEST_F(ReplicatorScripted, ExitRequestsAndTheLastLoop)
{
    orv_testing::LogCapture log;
    ScriptedSource          src({{8, true, false}, {8, true, false}, {8, true, false},
                                 {0, false, false}});
    connect_with(src);
    Loops loops(*r_);
    loops.start(2);
    ASSERT_TRUE(wait_receivers(2));

    src.release(1); // one loop is let go
    ASSERT_TRUE(wait_log(log, 3, "Slave thread exiting on request.", 1));
    EXPECT_EQ(1u, Inspector(*r_).receivers());

    // The last loop is refused, each time the flag is seen.
    src.release(2);
    EXPECT_TRUE(wait_log(log, 2, "Refusing exit for the last slave thread.", 2));
    EXPECT_EQ(1u, Inspector(*r_).receivers());

    // A receive error ends it; as the last loop it tells the server with a final view.
    src.release(1);
    auto rc = loops.join();
    std::sort(rc.begin(), rc.end());
    EXPECT_EQ((std::vector<xelt_status_t>{XELT_OK, XELT_CONN_FAIL}), rc);
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
    auto views = n_.server_.seen();
    ASSERT_EQ(1u, views.size());
    EXPECT_EQ(-1, views[0].view);
    EXPECT_EQ(0, views[0].memb_num);
    EXPECT_EQ(0, views[0].state_id.seqno);
}

TEST_F(ReplicatorScripted, CancelledDeliveryRetriesThroughTheSleeper)
{
    orv_testing::SleepRecorder sleeper;
    ScriptedSource src({{-ECANCELED, false, false}, {-ECANCELED, false, false},
                        {-EBADFD, false, false}});
    connect_with(src);
    src.release(3);
    EXPECT_EQ(XELT_CONN_FAIL, r_->async_recv(nullptr));
    auto const pauses = sleeper.pauses();
    ASSERT_EQ(2u, pauses.size());
    for (const auto& p : pauses) EXPECT_EQ(10 * 1000 * 1000, p.get_nsecs());
}

TEST_F(ReplicatorScripted, InconsistencyMarksTheStateCorrupt)
{
    ScriptedSource src({{-ENOTRECOVERABLE, false, false}});
    connect_with(src);
    src.release(1);
    EXPECT_EQ(XELT_FATAL, r_->async_recv(nullptr));
    EXPECT_NE(std::string::npos,
              n_.read_state().find("uuid:    00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
}

TEST_F(ReplicatorScripted, ExceptionStillRunsTheLoopsExitStep)
{
    ScriptedSource src({{0, false, true}});
    connect_with(src);
    src.release(1);
    EXPECT_THROW(r_->async_recv(nullptr), ov::Exception);
    EXPECT_EQ(0u, Inspector(*r_).receivers());
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
}

// The option-string entries over a live replicator.
class ReplicatorOptions : public ::testing::Test {
protected:
    ReplicatorOptions() : r_(n_.make())
    {
        std::memset(&gh_, 0, sizeof(gh_));
        gh_.ctx = r_.get();
    }
    std::string get()
    {
        char* const t = orvane_parameters_get(&gh_);
        std::string s = t ? t : "(null)";
        ::free(t);
        return s;
    }

    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
    xelt_t                         gh_;
};

TEST_F(ReplicatorOptions, GetListsTheSetKeysSorted)
{
    std::string const text = get();
    EXPECT_EQ(0u, text.find("base_dir = " + n_.dir_.path() + "; base_port = 4567; "))
        << text;
    EXPECT_EQ(std::string::npos, text.find("base_host"));
    EXPECT_NE(std::string::npos, text.find("; debug = no; "));
    EXPECT_EQ("; ", text.substr(text.size() - 2));
    // Sorted: each key not below the one before.
    std::string prev;
    size_t      pos = 0;
    while (pos < text.size()) {
        size_t const eq  = text.find(" = ", pos);
        size_t const end = text.find("; ", eq);
        std::string  key = text.substr(pos, eq - pos);
        EXPECT_LE(prev, key);
        prev = key;
        pos  = end + 2;
    }
}

TEST_F(ReplicatorOptions, SetAppliesOrRefuses)
{
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, nullptr));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, ""));

    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "debug=yes"));
    EXPECT_EQ(4, ov_log_level());
    EXPECT_EQ("no", r_->param_get("debug")) << "the registry keeps the start-up value";
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "debug=maybe"));
    EXPECT_EQ(1u, log.count(2, "Unknown parameter 'debug'"));
    ov_conf_debug_off();

    // The first failure ends the call.
    EXPECT_EQ(XELT_NODE_FAIL,
              orvane_parameters_set(&gh_, "no.such=1; repl.max_ws_size=1000"));
    EXPECT_EQ(1u, log.count(2, "Unknown parameter 'no.such'"));
    EXPECT_EQ("2147483647", r_->param_get("repl.max_ws_size"));
    EXPECT_EQ(XELT_NODE_FAIL,
              orvane_parameters_set(&gh_, "repl.max_ws_size=1000; no.such=1"));
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));
    EXPECT_EQ(1000, r_->trx_params().max_write_set_size_);

    // Malformed: nothing applied.
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.max_ws_size=5; lonely"));
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));

    // Commit order: the same value is no change, another is refused.
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.commit_order=3"));
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.commit_order=1"));
    EXPECT_TRUE(log.contains("Setting parameter 'repl.commit_order' to '1' failed: "));
    EXPECT_EQ("3", r_->param_get("repl.commit_order"));

    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.key_format=flat16"));
    EXPECT_EQ(orvane::KeySet::FLAT16, r_->trx_params().key_format_);
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.causal_read_timeout="));
    EXPECT_EQ(0, r_->causal_read_timeout().get_nsecs());
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.max_ws_size=abc"));
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));

    // Registry-only keys, and keys routed to the other components.
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "base_host=10.1.1.1; repl.proto_max=5"));
    EXPECT_EQ("10.1.1.1", r_->param_get("base_host"));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "cert.log_conflicts=yes"));
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "trovel.size=1M"));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "trovel.keep_pages_count=3"));
    EXPECT_EQ("3", r_->param_get("trovel.keep_pages_count"));
}

TEST_F(ReplicatorOptions, UnknownReplKeyIsNotFound)
{
    EXPECT_THROW(r_->param_set("repl.nothing", "1"), ov::NotFound);
    EXPECT_THROW(r_->param_get("repl.nothing"), ov::NotFound);
    EXPECT_THROW(r_->param_get("base_host"), ov::NotSet);
}

} // namespace

namespace {

TEST(ReplicatorEntries, InitCapabilitiesAndFree)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));

    // Failures leave ctx null and no file behind.
    for (const char* bad : {"repl.commit_order=4", "x=y=z;;=", "trovel.size=64K; =x=y"}) {
        Node f;
        f.options_                = bad;
        xelt_init_args const args = f.args();
        EXPECT_EQ(XELT_NODE_FAIL, orvane_init(&gh, &args)) << bad;
        EXPECT_EQ(nullptr, gh.ctx);
        EXPECT_FALSE(f.exists("orvstate.dat")) << bad;
    }
    {
        Node f;
        f.address_                = "[::]:4567";
        xelt_init_args const args = f.args();
        EXPECT_EQ(XELT_NODE_FAIL, orvane_init(&gh, &args));
        EXPECT_EQ(nullptr, gh.ctx);
    }

    // An unknown key only costs an error line.
    n.options_                = "trovel.size=64K; trovel.page_size=64K; no.such.key=1";
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_NE(nullptr, gh.ctx);
    EXPECT_EQ(uint64_t(0x7F), orvane_capabilities(&gh));

    auto* const r = static_cast<ReplicatorSMM*>(gh.ctx);
    ASSERT_EQ(XELT_OK, r->connect("group", "dummy://", "", false));
    Loops loops(*r);
    loops.start(1);
    ASSERT_TRUE(n.server_.wait_synced(1));
    EXPECT_EQ(uint64_t(0x517F), orvane_capabilities(&gh));
    r->close();
    loops.join();

    orvane_tear_down(&gh);
    EXPECT_EQ(nullptr, gh.ctx);
    orvane_tear_down(&gh); // nothing left to do
}

TEST(ReplicatorEntries, FreeWhileConnectedClosesTheGroupFirst)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_EQ(XELT_OK, static_cast<ReplicatorSMM*>(gh.ctx)->connect("g", "dummy://", "", false));
    orv_testing::LogCapture log;
    orvane_tear_down(&gh);
    EXPECT_EQ(1u, log.count(3, "Closing DummyVexa"));
}

} // namespace

namespace {

// Hands out one scripted action.
class OneAction : public orv_testing::FakeVexa {
public:
    OneAction(vexa_act_type_t type, size_t size, vexa_seqno_t seqno_l)
        : type_(type), size_(size), seqno_l_(seqno_l)
    {}
    ssize_t recv(vexa_action& act) override
    {
        void* const buf = std::calloc(1, size_ ? size_ : 1);
        act             = {buf, ssize_t(size_), -1, seqno_l_, type_};
        return ssize_t(size_);
    }

private:
    vexa_act_type_t type_;
    size_t          size_;
    vexa_seqno_t    seqno_l_;
};

TEST(ReplicatorActionSource, MalformedActionReleasesItsSlot)
{
    struct Case {
        vexa_act_type_t type;
        size_t          size;
    };
    for (const Case& c : {Case{VEXA_ACT_JOIN, 4}, Case{VEXA_ACT_COMMIT_CUT, 7},
                          Case{VEXA_ACT_CONF, 10}, Case{VEXA_ACT_UNKNOWN, 8}}) {
        SCOPED_TRACE(c.type);
        Node n;
        auto r = n.make();
        vexa_seqno_t const s = Inspector(*r).group().local_sequence();

        OneAction                 group(c.type, c.size, s);
        trovel_testing::CacheEnv     env;
        auto                         cache = env.open();
        orvane::TrxHandle::SlavePool pool(int(sizeof(orvane::TrxHandle)), 4, "test");
        orvane::VexaActionSource     src(pool, group, *r, *cache);
        bool exit_loop = false;
        EXPECT_THROW(src.process(nullptr, exit_loop), ov::Exception);

        // The next local seqno is not held back by the failed one.
        auto paused = std::async(std::launch::async, [&] { return r->pause(); });
        ASSERT_EQ(std::future_status::ready, paused.wait_for(kTimeout));
        paused.get();
        r->resume();
    }
}

TEST(ReplicatorEntries, ConnectReceiveDisconnectThroughTheTable)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_EQ(XELT_OK, orvane_connect(&gh, "group", "dummy://", nullptr, false));
    auto loop = std::async(std::launch::async, [&] { return orvane_recv(&gh, nullptr); });
    ASSERT_TRUE(n.server_.wait_synced(1));
    EXPECT_EQ(XELT_OK, orvane_disconnect(&gh));
    ASSERT_EQ(std::future_status::ready, loop.wait_for(kTimeout));
    EXPECT_EQ(XELT_OK, loop.get());
    // Closed now: a new receive loop is refused.
    EXPECT_EQ(XELT_FATAL, orvane_recv(&gh, nullptr));
    orvane_tear_down(&gh);
    EXPECT_EQ(nullptr, gh.ctx);
}

} // namespace

namespace {

// Readers of the run-time fields and the state while parameters change and the node
// connects: each read is a whole value (ThreadSanitizer checks the locking).
TEST(ReplicatorConcurrency, RunTimeFieldsAndStateReadWhileTheyChange)
{
    Node n;
    auto r = n.make();
    std::atomic<bool> stop{false};
    std::thread       reader([&] {
        while (!stop.load()) {
            int const ws = r->trx_params().max_write_set_size_;
            EXPECT_TRUE(ws == 2147483647 || ws == 1000 || ws == 2000) << ws;
            (void)r->causal_read_timeout();
            (void)r->state();
            (void)r->repl_proto_ver();
            (void)r->trx_proto_ver();
            (void)r->sst_state();
        }
    });
    ASSERT_EQ(XELT_OK, r->connect("group", "dummy://", "", false));
    Loops loops(*r);
    loops.start(1);
    for (int i = 0; i < 50; ++i) {
        r->param_set("repl.max_ws_size", i % 2 ? "1000" : "2000");
        r->param_set("repl.causal_read_timeout", i % 2 ? "PT1S" : "PT2S");
    }
    ASSERT_TRUE(n.server_.wait_synced(1));
    r->close();
    loops.join();
    stop = true;
    reader.join();
}

} // namespace

namespace {

// Delivers one configuration action as a group of several members would, through the
// receive-side action source, to a connected replicator.
class ConfFeed {
public:
    struct Member {
        std::string name, incoming;
    };

    ConfFeed() : cache_(env_.open()), pool_(int(sizeof(orvane::TrxHandle)), 4, "feed") {}

    std::vector<char> conf(int64_t conf_id, vexa_node_state_t my_state, const ov_uuid_t& group,
                           int64_t seqno, int repl_proto, const std::vector<Member>& members)
    {
        std::string data;
        for (const Member& m : members) {
            ov::UUID const id(nullptr, 0);
            std::ostringstream os;
            os << id;
            data += os.str() + '\0' + m.name + '\0' + m.incoming + '\0';
            data.append(8, '\xff');
        }
        std::vector<char> buf(offsetof(vexa_act_conf, data) + data.size() + 4);
        vexa_act_conf* c  = reinterpret_cast<vexa_act_conf*>(buf.data());
        c->seqno          = seqno;
        c->conf_id        = conf_id;
        c->uuid           = group;
        c->memb_num       = long(members.size());
        c->my_idx         = members.empty() ? -1 : 0;
        c->my_state       = my_state;
        c->repl_proto_ver = repl_proto;
        c->appl_proto_ver = 4;
        std::memcpy(c->data, data.data(), data.size());
        return buf;
    }

    // The action takes the replicator's next local seqno, as the group service's would.
    void deliver(ReplicatorSMM& r, const std::vector<char>& conf)
    {
        Group                    group(conf, Inspector(r).group().local_sequence());
        orvane::VexaActionSource src(pool_, group, r, *cache_);
        bool                     exit_loop = false;
        ASSERT_EQ(ssize_t(conf.size()), src.process(nullptr, exit_loop));
    }

private:
    class Group : public orv_testing::FakeVexa {
    public:
        Group(const std::vector<char>& conf, vexa_seqno_t seqno_l) : conf_(conf), seqno_l_(seqno_l)
        {}
        ssize_t recv(vexa_action& act) override
        {
            void* const buf = std::malloc(conf_.size());
            std::memcpy(buf, conf_.data(), conf_.size());
            act = {buf, ssize_t(conf_.size()), -1, seqno_l_, VEXA_ACT_CONF};
            return act.size;
        }

    private:
        const std::vector<char>& conf_;
        vexa_seqno_t             seqno_l_;
    };

    trovel_testing::CacheEnv        env_;
    std::unique_ptr<trovel::Trovel> cache_;
    orvane::TrxHandle::SlavePool    pool_;
};

class ReplicatorConfChange : public ::testing::Test {
protected:
    ReplicatorConfChange() : r_(n_.make())
    {
        ov_uuid_generate(&group_, nullptr, 0);
        EXPECT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
    }

    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
    ConfFeed                       feed_;
    ov_uuid_t                      group_;
};

TEST_F(ReplicatorConfChange, StateGapAnsweredWithNoneAdoptsTheGroupState)
{
    n_.server_.reply = std::string("none", 5);
    feed_.deliver(*r_, feed_.conf(3, VEXA_NODE_STATE_PRIM, group_, 50, 9,
                                  {{"me", "10.0.0.1:3306"}, {"other", "10.0.0.2:3306"}}));
    auto views = n_.server_.seen();
    ASSERT_EQ(1u, views.size());
    EXPECT_TRUE(views[0].state_gap) << "the node's own conclusion reaches the server";
    EXPECT_EQ(3, views[0].view);

    EXPECT_EQ(50, Inspector(*r_).apply_last_left());
    EXPECT_EQ(50, Inspector(*r_).cert_position());
    EXPECT_EQ(Replicator::S_CONNECTED, r_->state()) << "PRIM gives no next state to take";
    EXPECT_EQ("10.0.0.1:3306,10.0.0.2:3306", r_->incoming_list());
    std::ostringstream os;
    os << ov::UUID(group_);
    EXPECT_NE(std::string::npos, n_.read_state().find("uuid:    " + os.str()));
    EXPECT_NE(std::string::npos, n_.read_state().find("seqno:   -1\n"));
    EXPECT_NE(std::string::npos, n_.read_state().find("safe_to_bootstrap: 0"));
}

TEST_F(ReplicatorConfChange, NonPrimaryWithAnIndexReturnsToConnected)
{
    feed_.deliver(*r_, feed_.conf(-1, VEXA_NODE_STATE_NON_PRIM, group_, -1, 9, {{"me", "a"}}));
    EXPECT_EQ(Replicator::S_CONNECTED, r_->state());
    EXPECT_EQ(states({Replicator::S_CLOSED, Replicator::S_CONNECTED}), r_->state_history());
    EXPECT_EQ(-1, r_->repl_proto_ver()) << "a non-primary view fixes no protocol";
}

TEST_F(ReplicatorConfChange, FatalConfigurationChanges)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(feed_.deliver(*r_, feed_.conf(3, VEXA_NODE_STATE_SYNCED, group_, 0, 10,
                                               {{"me", "a"}})),
                 "unsupported protocol version: 10");
    EXPECT_DEATH(
        {
            n_.server_.fail = true;
            feed_.deliver(*r_, feed_.conf(3, VEXA_NODE_STATE_SYNCED, group_, 0, 9, {{"me", "a"}}));
        },
        "View callback failed");
    EXPECT_DEATH(feed_.deliver(*r_, feed_.conf(3, VEXA_NODE_STATE_PRIM, group_, 5, 9,
                                               {{"me", "a"}})),
                 "and SST request is null: restart required");
    // A node that needs a transfer it cannot receive stops.
    EXPECT_DEATH(
        {
            n_.server_.reply = "snapshot please";
            feed_.deliver(*r_, feed_.conf(3, VEXA_NODE_STATE_PRIM, group_, 50, 9,
                                          {{"me", "a"}, {"other", "b"}}));
        },
        "State transfer request failed unrecoverably");
}

} // namespace

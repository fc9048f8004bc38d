// The replicator's connection and receive loops on one node: the first view, SYNC and
// the leave, several loops and exit requests, control actions, delivery held back and
// failures of action handling, and configuration changes of a group of several members.
#include "support/replicator_node.hpp"
#include "wait_until.hpp"

using namespace orvane_testing;

namespace {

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
    // A loop that starts after the close is refused, so close only once all three run.
    ASSERT_TRUE(orv_testing::wait_until([&] { return Inspector(*r_).receivers() == 3; }));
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

TEST_F(ReplicatorRun, DesyncResyncAndControlOperationsWithoutAGroup)
{
    connect_and_sync();
    orv_testing::LogCapture log;
    xelt_gtid_t             gtid{};
    EXPECT_EQ(XELT_CONN_FAIL, r_->sst_sent(gtid, 0));
    EXPECT_TRUE(log.contains("sst sent called when not SST donor, state SYNCED"));
    EXPECT_EQ(Replicator::S_SYNCED, r_->state()) << "the node keeps running";

    // A node alone desynchronises and comes back through its own JOIN.
    r_->desync();
    EXPECT_EQ(Replicator::S_DONOR, r_->state());
    r_->resync();
    EXPECT_TRUE(orv_testing::wait_until([&] { return r_->state() == Replicator::S_SYNCED; }));

    r_->close();
    loops_.join();
    // Without a group both fail; the closed connection says so.
    try {
        r_->desync();
        FAIL() << "desync succeeded";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EBADFD, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Node desync failed."));
    }
    EXPECT_THROW(r_->resync(), ov::Exception);
    EXPECT_EQ(Replicator::S_CLOSED, r_->state());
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
        int     err = EINVAL; // of the exception raised
    };
    explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

    ssize_t process(void*, bool& exit_loop) override
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cond_.wait(lock, [this] { return released_ > 0; });
        --released_;
        Step const s = steps_.at(next_++);
        if (s.raise) throw ov::Exception("handling failed", s.err);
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

// The receive entry's status for an exception out of the loop.
TEST(ReplicatorRecvEntry, ExceptionStatusByErrorNumber)
{
    struct Case {
        int           err;
        xelt_status_t status;
    };
    for (const Case& c : {Case{EINVAL, XELT_NODE_FAIL}, Case{ENOTRECOVERABLE, XELT_FATAL}}) {
        Node           n;
        auto           r = n.make();
        ScriptedSource src({{0, false, true, c.err}});
        Inspector(*r).set_source(&src);
        ASSERT_EQ(XELT_OK, r->connect("group", "dummy://", "", false));
        xelt_t gh;
        std::memset(&gh, 0, sizeof(gh));
        gh.ctx = r.get();
        src.release(1);
        EXPECT_EQ(c.status, orvane_recv(&gh, nullptr)) << c.err;
        EXPECT_EQ(Replicator::S_CLOSED, r->state());
    }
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
    // (A malformed configuration action is an inconsistency: replicator_trx_test.)
    for (const Case& c : {Case{VEXA_ACT_JOIN, 4}, Case{VEXA_ACT_COMMIT_CUT, 7},
                          Case{VEXA_ACT_UNKNOWN, 8}}) {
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

    // The replicator's own group has its first configuration change waiting: it is
    // taken here as a receive loop would take it and replaced by `conf`, which keeps
    // its local seqno, so the group expects the resume of its gets that the replicator
    // sends after handling the change.
    void deliver(ReplicatorSMM& r, const std::vector<char>& conf)
    {
        vexa_action own{};
        ASSERT_LT(0, Inspector(r).group().recv(own));
        ASSERT_EQ(VEXA_ACT_CONF, own.type);
        std::free(const_cast<void*>(own.buf));
        Group                    group(conf, own.seqno_l);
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

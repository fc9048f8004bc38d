// Flow control: the interval, STOP and CONT decisions, CONT failures, and the
// state-transfer throttle on the simulated clock.

#include "vexa_conn.hpp"
#include "vexa_fc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "sim_time.hpp"
#include "support/fake_cache.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

// Every flow-control message the backend is asked to send fails with this.
std::atomic<long> flow_result{0};
std::atomic<long> flow_sent{0};
// Every SYNC the backend is asked to send fails with this (0: sent).
std::atomic<long> sync_result{0};
// Flow messages taken as sent but never delivered, so that no echo of them changes the
// counts a test sets while the receive thread runs.
std::atomic<bool> flow_swallowed{false};
ssize_t (*real_send)(vexa_backend*, const void*, size_t, vexa_msg_type_t) = nullptr;

ssize_t stub_send(vexa_backend* b, const void* buf, size_t len, vexa_msg_type_t type)
{
    if (type == VEXA_MSG_SYNC && sync_result.load() != 0) return sync_result.load();
    if (type == VEXA_MSG_FLOW) {
        flow_sent.fetch_add(1);
        long const r = flow_result.load();
        if (r != 0) return r;
        if (flow_swallowed.load()) return static_cast<ssize_t>(len);
    }
    return real_send(b, buf, len, type);
}

class Fc : public ::testing::Test {
protected:
    void SetUp() override
    {
        flow_result.store(0);
        flow_sent.store(0);
        flow_swallowed.store(false);
        sync_result.store(0);
        cfg_ = ov_config_create();
        ASSERT_EQ(0, vexa_register_params(cfg_));
    }
    void TearDown() override
    {
        if (conn_ != nullptr) {
            (void)vexa_close(conn_);
            for (;;) {
                vexa_action a{};
                ssize_t const r = vexa_recv(conn_, &a);
                if (r == -ECANCELED) {
                    (void)vexa_resume_recv(conn_);
                    continue;
                }
                if (r < 0) break;
                free(const_cast<void*>(a.buf)); // no cache: every buffer is the heap's
            }
            EXPECT_EQ(0, vexa_destroy(conn_));
        }
        ov_config_destroy(cfg_);
    }
    void create()
    {
        conn_ = vexa_create(cfg_, nullptr, "n", "a", 1, 1);
        ASSERT_NE(nullptr, conn_);
    }
    // Open on one node, past the configuration and the SYNC, with the stub in place.
    void open()
    {
        create();
        ASSERT_EQ(0, vexa_open(conn_, "chan", "dummy://", false));
        // Every backend send runs under the send lock.
        pthread_mutex_lock(&conn_->core->send_lock);
        real_send                 = conn_->core->backend.send;
        conn_->core->backend.send = stub_send;
        pthread_mutex_unlock(&conn_->core->send_lock);
        vexa_action a{};
        ASSERT_GT(vexa_recv(conn_, &a), 0);
        free(const_cast<void*>(a.buf));
        ASSERT_EQ(0, vexa_resume_recv(conn_));
        ASSERT_EQ(8, vexa_recv(conn_, &a));
        free(const_cast<void*>(a.buf));
        ASSERT_TRUE(wait_until([&] { return conn_->state.load() == VEXA_CONN_SYNCED; }));
    }
    // Open as JOINER with a throttle of hard limit 9 (the configured 10) and
    // `max_throttle`, then 16 bytes sent: past the hard limit at once.  The throttle is
    // set up as the receive thread does, and before the state says JOINER: the receive
    // thread may still be passing on the SYNC, and it looks at the throttle once it
    // reads JOINER.
    void joiner_past_the_hard_limit(const char* max_throttle)
    {
        ov_config_set_string(cfg_, "vexa.max_throttle", max_throttle);
        ov_config_set_string(cfg_, "vexa.recv_q_hard_limit", "10");
        open();
        ASSERT_EQ(0, vexa_fc_init(&conn_->stfc, 9, 0.25, atof(max_throttle)));
        vexa_fc_reset(&conn_->stfc, 0);
        conn_->state.store(VEXA_CONN_JOINER);
        std::vector<uint8_t> d(16, 1);
        ov_buf const         vec{d.data(), 16};
        ASSERT_EQ(16, vexa_sendv(conn_, &vec, 16, VEXA_ACT_TORDERED, false));
    }
    // Queues `n` empty commit-cut actions as the receive thread would.
    void queue(int n)
    {
        for (int i = 0; i < n; ++i) {
            vexa_recv_act* const s = static_cast<vexa_recv_act*>(ov_fifo_get_tail(conn_->recv_q));
            ASSERT_NE(nullptr, s);
            s->rcvd     = vexa_act_rcvd{{nullptr, 0, VEXA_ACT_COMMIT_CUT}, nullptr, 0, 0};
            s->local_id = 0;
            ov_fifo_push_tail(conn_->recv_q);
        }
    }

    ov_config_t* cfg_  = nullptr;
    vexa_conn_t* conn_ = nullptr;
};

TEST_F(Fc, Interval)
{
    struct Case {
        const char* limit;
        const char* factor;
        bool        master_slave;
        long        members;
        long        lower, upper;
    } const cases[] = {
        {"100", "0.5", false, 4, 100, 200}, {"100", "0.8", false, 3, 138, 173},
        {"100", "1", true, 9, 100, 100},    {"100", "1", false, 0, 0, 0},
        {"1000000000", "1", false, 1, -1, -1}, // capped at the queue's length
    };
    for (const Case& c : cases) {
        ov_config_set_string(cfg_, "vexa.fc_limit", c.limit);
        ov_config_set_string(cfg_, "vexa.fc_factor", c.factor);
        ov_config_set_string(cfg_, "vexa.fc_master_slave", c.master_slave ? "yes" : "no");
        create();
        ov_fifo_t* const big = conn_->recv_q;
        ov_fifo_t* const small = c.lower < 0 ? ov_fifo_create(16, sizeof(vexa_recv_act)) : nullptr;
        if (small != nullptr) conn_->recv_q = small;
        conn_->non_arb_memb_count = c.members;
        orv_testing::LogCapture log;
        pthread_mutex_lock(&conn_->fc_lock);
        vexa_set_fc_limits(conn_);
        pthread_mutex_unlock(&conn_->fc_lock);
        long const cap = ov_fifo_max_length(conn_->recv_q);
        EXPECT_EQ(c.lower < 0 ? cap : c.lower, conn_->lower_limit.load()) << c.limit << " " << c.members;
        EXPECT_EQ(c.upper < 0 ? cap : c.upper, conn_->upper_limit.load()) << c.limit << " " << c.members;
        EXPECT_TRUE(log.contains("Flow-control interval: ["));
        if (small != nullptr) {
            conn_->recv_q = big;
            ov_fifo_destroy(small);
        }
        EXPECT_EQ(0, vexa_destroy(conn_));
        conn_ = nullptr;
    }
}

TEST_F(Fc, StopCountsOnlyBeyondTheOffsetOfAJoinedNode)
{
    open();
    flow_swallowed.store(true); // the test sets the STOP count itself
    conn_->state.store(VEXA_CONN_JOINED);
    ov_fifo_lock(conn_->recv_q);
    conn_->fc_offset = 5000; // its backlog when it became JOINED
    conn_->queue_len.store(5100);
    EXPECT_FALSE(vexa_fc_stop_begin(conn_));
    conn_->queue_len.store(5101);
    ASSERT_TRUE(vexa_fc_stop_begin(conn_)); // fc_lock now held
    ov_fifo_release(conn_->recv_q);
    EXPECT_EQ(0, vexa_fc_stop_end(conn_));
    EXPECT_EQ(1, flow_sent.load());
    EXPECT_EQ(1, conn_->stats_fc_stop_sent.load());
    // Draining below the offset moves it down.
    ov_fifo_lock(conn_->recv_q);
    conn_->queue_len.store(4000);
    ASSERT_TRUE(vexa_fc_cont_begin(conn_));
    EXPECT_EQ(4000, conn_->fc_offset);
    ov_fifo_release(conn_->recv_q);
    EXPECT_EQ(0, vexa_fc_cont_end(conn_));
    EXPECT_EQ(1, conn_->stats_fc_cont_sent.load());
    // Another member's STOP outstanding: no STOP of our own, whatever the queue.
    conn_->stop_count.store(1);
    ov_fifo_lock(conn_->recv_q);
    conn_->queue_len.store(1000000);
    EXPECT_FALSE(vexa_fc_stop_begin(conn_));
    ov_fifo_release(conn_->recv_q);
    conn_->stop_count.store(0);
    conn_->state.store(VEXA_CONN_SYNCED);
}

TEST_F(Fc, FailingContWarnsWhileActionsRemain)
{
    open();
    orv_testing::LogCapture log;
    flow_result.store(-EIO);
    pthread_mutex_lock(&conn_->fc_lock);
    conn_->stop_sent_ = 1;
    pthread_mutex_unlock(&conn_->fc_lock);
    queue(3);
    vexa_action a{};
    EXPECT_EQ(0, vexa_recv(conn_, &a));
    EXPECT_TRUE(log.contains("Failed to send CONT message: -5 (Input/output error). Attempts left: 2"));
    EXPECT_EQ(0, vexa_recv(conn_, &a));
    EXPECT_TRUE(log.contains("Attempts left: 1"));
    EXPECT_EQ(1, conn_->stop_sent_);
    // The group recovers: the last one sends it.
    flow_result.store(0);
    EXPECT_EQ(0, vexa_recv(conn_, &a));
    EXPECT_EQ(0, conn_->stop_sent_);
    EXPECT_EQ(1, conn_->stats_fc_cont_sent.load());
}

TEST_F(Fc, FailedSyncIsWarnedAndTriedAgain)
{
    open();
    struct Case {
        long        error;
        const char* warning;
    } const cases[] = {
        {-EIO, "Failed to send SYNC message: -5 (Input/output error). Will try later."},
        {-ENOTCONN, "Failed to send SYNC signal: -107 (Transport endpoint is not connected)"},
    };
    for (const Case& c : cases) {
        orv_testing::LogCapture log;
        sync_result.store(c.error);
        conn_->state.store(VEXA_CONN_JOINED); // a short queue: the SYNC is due
        queue(1);
        vexa_action a{};
        EXPECT_EQ(0, vexa_recv(conn_, &a));
        EXPECT_TRUE(log.contains(c.warning)) << c.error;
        ov_fifo_lock(conn_->recv_q);
        EXPECT_FALSE(conn_->sync_sent_) << c.error; // so that the next take tries again
        ov_fifo_release(conn_->recv_q);
    }
    conn_->state.store(VEXA_CONN_SYNCED);
}

using FcDeathTest = Fc;

TEST_F(FcDeathTest, ContFailingOnTheLastActionAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [this] {
        open();
        flow_result.store(-EIO);
        pthread_mutex_lock(&conn_->fc_lock);
        conn_->stop_sent_ = 1;
        pthread_mutex_unlock(&conn_->fc_lock);
        queue(1);
        vexa_action a{};
        (void)vexa_recv(conn_, &a);
    };
    EXPECT_DEATH(run(), "Last opportunity to send CONT message failed: -5");
}

TEST_F(Fc, FlowEventsPauseAndConfigurationsReset)
{
    open();
    pthread_mutex_lock(&conn_->fc_lock);
    uint32_t const conf = conn_->conf_id;
    pthread_mutex_unlock(&conn_->fc_lock);
    auto const     event = [&](uint32_t id, uint32_t stop) {
        vexa_fc_event const ev{id, stop};
        ASSERT_EQ(0, vexa_core_send_fc(conn_->core, &ev, sizeof(ev)));
    };
    auto const paused = [&] {
        pthread_mutex_lock(&conn_->sm->lock);
        bool const p = conn_->sm->pause;
        pthread_mutex_unlock(&conn_->sm->lock);
        return p;
    };
    event(conf, VEXA_FC_STOP);
    ASSERT_TRUE(wait_until([&] { return paused(); }));
    EXPECT_EQ(1, conn_->stop_count.load());
    event(conf, VEXA_FC_STOP);
    event(conf, VEXA_FC_CONT);
    event(conf + 7, VEXA_FC_CONT); // another configuration's: ignored
    ASSERT_TRUE(wait_until([&] { return conn_->stats_fc_received.load() == 2; }));
    // The barrier comes back after every event before it.
    vexa_seqno_t s = 0;
    ASSERT_EQ(0, vexa_caused(conn_, &s));
    EXPECT_EQ(1, conn_->stop_count.load());
    EXPECT_TRUE(paused());
    EXPECT_EQ(1, vexa_wait(conn_));
    event(conf, VEXA_FC_CONT);
    ASSERT_TRUE(wait_until([&] { return !paused(); }));
    EXPECT_EQ(0, conn_->stop_count.load());
}

TEST(Throttle, InitChecksAndLimits)
{
    vexa_fc_t fc;
    EXPECT_EQ(-EINVAL, vexa_fc_init(&fc, -1, 0.25, 0.25));
    EXPECT_EQ(-EINVAL, vexa_fc_init(&fc, 100, 1.0, 0.25));
    EXPECT_EQ(-EINVAL, vexa_fc_init(&fc, 100, 0.25, 1.0));
    EXPECT_EQ(-EINVAL, vexa_fc_init(&fc, 100, -0.1, 0.25));
    // A hard limit of 0: every action reaches it.
    ASSERT_EQ(0, vexa_fc_init(&fc, 0, 0.25, 0.0));
    vexa_fc_reset(&fc, 0);
    EXPECT_EQ(VEXA_TIME_ETERNITY, vexa_fc_process(&fc, 1));
    orv_testing::LogCapture log;
    ASSERT_EQ(0, vexa_fc_init(&fc, 0, 0.25, 0.25));
    vexa_fc_reset(&fc, 0);
    EXPECT_EQ(-ENOMEM, vexa_fc_process(&fc, 1));
    EXPECT_TRUE(log.contains("Recv queue hard limit exceeded. Can't continue."));
}

TEST(Throttle, PausesOnTheSimulatedClock)
{
    orv_testing::SimTime sim;
    vexa_fc_t            fc;
    ASSERT_EQ(0, vexa_fc_init(&fc, 1000000, 0.5, 0.25)); // soft limit 500000
    vexa_fc_reset(&fc, 0);
    EXPECT_EQ(0, vexa_fc_process(&fc, 400000)); // below the soft limit
    sim.advance(ov::datetime::Period(1000000000LL));
    // 600000 bytes in 1 s: the throttle starts with that rate and asks for a pause.
    long long const p = vexa_fc_process(&fc, 200000);
    EXPECT_NEAR(600000.0, fc.max_rate, 1e-6);
    EXPECT_GT(p, 0);
    EXPECT_LT(p, 10LL * 1000000000LL);
    // Without time passing, the next action is paused longer than a tiny sleep.
    long long const q = vexa_fc_process(&fc, 100000);
    EXPECT_GT(q, 1000000LL);
}

TEST(Throttle, DivisionsAreGuarded)
{
    orv_testing::SimTime sim;
    vexa_fc_t            fc;
    // Above the soft limit at once and no time passed: no rate can be measured, no
    // pause, nothing infinite or NaN.
    ASSERT_EQ(0, vexa_fc_init(&fc, 1000, 0.5, 0.25));
    vexa_fc_reset(&fc, 0);
    EXPECT_EQ(0, vexa_fc_process(&fc, 600));
    EXPECT_EQ(0.0, fc.max_rate);
    // Size equal to the size at the reset.
    ASSERT_EQ(0, vexa_fc_init(&fc, 1000, 0.5, 0.25));
    vexa_fc_reset(&fc, 700);
    sim.advance(ov::datetime::Period(1000000000LL));
    EXPECT_EQ(0, vexa_fc_process(&fc, 0));
    EXPECT_EQ(0.0, fc.max_rate);
}

TEST_F(Fc, ThrottleAtTheHardLimitStopsTheGroupOnce)
{
    orv_testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(joiner_past_the_hard_limit("0"));
    ASSERT_TRUE(wait_until([&] { return log.contains("Replication paused until state transfer is complete"); }));
    ASSERT_TRUE(wait_until([&] { return conn_->stats_fc_stop_sent.load() == 1; }));
    EXPECT_TRUE(log.contains("SST entering flow control"));
    conn_->state.store(VEXA_CONN_SYNCED);
}

TEST_F(Fc, ThrottleWithSomeRateLeftClosesAtTheHardLimit)
{
    orv_testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(joiner_past_the_hard_limit("0.25"));
    std::vector<uint8_t> d(16, 1);
    ov_buf const         vec{d.data(), 16};
    ASSERT_TRUE(wait_until([&] { return log.contains("RECV thread exiting -12"); }));
    EXPECT_TRUE(log.contains("Recv queue hard limit exceeded. Can't continue."));
    EXPECT_EQ(VEXA_CONN_CLOSED, conn_->state.load());
    EXPECT_EQ(0, flow_sent.load()); // no STOP: the node gives up instead
    // The thread took the core's self-leave before it ended, so the core can go.
    EXPECT_EQ(CORE_CLOSED, conn_->core->state.load());
    // The replicator's close joins the thread that closed the connection.
    EXPECT_EQ(0, vexa_close(conn_));
    EXPECT_TRUE(log.contains("recv_thread() already closing, joining thread."));
    // What was queued before can still be taken, then the queue is done.
    vexa_action a{};
    ASSERT_EQ(16, vexa_recv(conn_, &a));
    EXPECT_EQ(VEXA_ACT_TORDERED, a.type);
    free(const_cast<void*>(a.buf));
    EXPECT_EQ(-EBADFD, vexa_recv(conn_, &a));
    // The closed monitor refuses senders.
    vexa_action r{d.data(), 16, 0, 0, VEXA_ACT_TORDERED};
    EXPECT_EQ(-EBADFD, vexa_replv(conn_, &vec, &r, false));
    EXPECT_EQ(-EBADFD, vexa_sendv(conn_, &vec, 16, VEXA_ACT_TORDERED, false));
}

TEST_F(Fc, CloseDuringAThrottlePauseReleasesItsWaiters)
{
    orv_testing::SimTime    sim;
    orv_testing::LogCapture log;
    open();
    // 600000 bytes in the first simulated second against a soft limit of 450000: the
    // throttle asks for a pause of about 83 ms and stops the group for it.
    ASSERT_EQ(0, vexa_fc_init(&conn_->stfc, 900000, 0.5, 0.25));
    vexa_fc_reset(&conn_->stfc, 0);
    conn_->state.store(VEXA_CONN_JOINER);
    sim.advance(ov::datetime::Period(1000000000LL));
    std::vector<uint8_t> d(600000, 1);
    ov_buf const         vec{d.data(), static_cast<ssize_t>(d.size())};
    ASSERT_EQ(600000, vexa_sendv(conn_, &vec, d.size(), VEXA_ACT_TORDERED, false));
    ASSERT_TRUE(wait_until([&] { return log.contains("SST entering flow control"); }));
    EXPECT_EQ(1, conn_->stats_fc_stop_sent.load());
    // The STOP comes back and pauses this node's monitor; a sender waits behind it.
    auto const paused = [&] {
        pthread_mutex_lock(&conn_->sm->lock);
        bool const p = conn_->sm->pause && conn_->sm->users > 0;
        pthread_mutex_unlock(&conn_->sm->lock);
        return p;
    };
    ASSERT_TRUE(wait_until([&] { return conn_->stop_count.load() == 1; }));
    std::atomic<long> sent{1};
    std::thread       sender([&] { sent.store(vexa_sendv(conn_, &vec, 16, VEXA_ACT_TORDERED, false)); });
    ASSERT_TRUE(wait_until(paused));
    // Closing does not wait for the pause's deadline, which this clock never reaches.
    EXPECT_EQ(0, vexa_close(conn_));
    sender.join();
    EXPECT_EQ(-EBADFD, sent.load());
    EXPECT_EQ(VEXA_CONN_CLOSED, conn_->state.load());
    EXPECT_FALSE(log.contains("Unplanned timeout"));
}

} // namespace

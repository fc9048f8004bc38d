// The service connection on one node ("dummy://"): life cycle, replication, receiving,
// the edge cases of closing, run-time parameters, the receive thread's instrumentation.

#include "vexa_conn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "pfs_test_callback.hpp"
#include "support/fake_cache.hpp"
#include "vexa_cache.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

class Conn : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_ = ov_config_create();
        ASSERT_EQ(0, vexa_register_params(cfg_));
        conn_ = vexa_create(cfg_, cache_.handle(), "node", "127.0.0.1:4567", 1, 1);
        ASSERT_NE(nullptr, conn_);
    }
    void TearDown() override
    {
        if (conn_ != nullptr) {
            (void)vexa_close(conn_);
            drain();
            EXPECT_EQ(0, vexa_destroy(conn_));
        }
        ov_config_destroy(cfg_);
        EXPECT_EQ(0u, cache_.outstanding());
    }
    // Opens and takes the first configuration.
    void open()
    {
        ASSERT_EQ(0, vexa_open(conn_, "chan", "dummy://", false));
        vexa_action a{};
        ASSERT_GT(vexa_recv(conn_, &a), 0);
        ASSERT_EQ(VEXA_ACT_CONF, a.type);
        const vexa_act_conf* const c = static_cast<const vexa_act_conf*>(a.buf);
        EXPECT_EQ(1, c->memb_num);
        EXPECT_EQ(0, c->my_idx);
        free(const_cast<void*>(a.buf));
        ASSERT_EQ(0, vexa_resume_recv(conn_));
        // The founder is JOINED and reports SYNC to itself.
        vexa_action s{};
        ASSERT_EQ(8, vexa_recv(conn_, &s));
        ASSERT_EQ(VEXA_ACT_SYNC, s.type);
        release(s);
        ASSERT_TRUE(wait_until([&] { return conn_->state.load() == VEXA_CONN_SYNCED; }));
    }
    // Takes what is still queued after a close; frees it.
    void drain()
    {
        for (;;) {
            vexa_action a{};
            ssize_t const r = vexa_recv(conn_, &a);
            if (r == -ECANCELED) {
                (void)vexa_resume_recv(conn_);
                continue;
            }
            if (r < 0) break;
            release(a);
        }
    }
    void release(const vexa_action& a)
    {
        if (a.buf == nullptr) return;
        if (a.type == VEXA_ACT_TORDERED || a.type == VEXA_ACT_STATE_REQ) {
            vexa_cache_free(cache_.handle(), a.buf);
        } else {
            free(const_cast<void*>(a.buf));
        }
    }

    vexa_test::FakeCache cache_;
    ov_config_t*         cfg_  = nullptr;
    vexa_conn_t*         conn_ = nullptr;
};

TEST_F(Conn, ReplicatesAndReceivesOnOneNode)
{
    open();
    std::vector<uint8_t> data(100, 0x5a);
    ov_buf const         vec{data.data(), 100};
    vexa_action          act{data.data(), 100, 0, 0, VEXA_ACT_TORDERED};
    ASSERT_EQ(100, vexa_replv(conn_, &vec, &act, false));
    EXPECT_EQ(1, act.seqno_g);
    EXPECT_EQ(3, act.seqno_l); // the configuration and the SYNC took 1 and 2
    EXPECT_TRUE(cache_.owns(act.buf));
    EXPECT_EQ(0, memcmp(act.buf, data.data(), 100));
    vexa_cache_free(cache_.handle(), act.buf);

    // Sent without waiting: it comes back through the receive queue.
    ASSERT_EQ(100, vexa_sendv(conn_, &vec, 100, VEXA_ACT_TORDERED, false));
    vexa_action got{};
    ASSERT_EQ(100, vexa_recv(conn_, &got)) << vexa_act_type_to_str(got.type) << " " << got.seqno_g;
    EXPECT_EQ(VEXA_ACT_TORDERED, got.type);
    EXPECT_EQ(2, got.seqno_g);
    EXPECT_EQ(4, got.seqno_l);
    release(got);
    EXPECT_EQ(5, vexa_local_sequence(conn_));

    vexa_seqno_t s = -1;
    EXPECT_EQ(0, vexa_caused(conn_, &s));
    EXPECT_EQ(2, s);
    // A desync names this node as its own donor.
    vexa_seqno_t l = 0;
    EXPECT_EQ(0, vexa_desync(conn_, &l));
    EXPECT_GT(l, 0);
}

TEST_F(Conn, ConcurrentReplicationGivesEveryCallerItsOwnActionInItsOrder)
{
    // Senders queued in the send monitor have their actions sent by the one inside;
    // each must still get back its own action, once, and the order must hold.  The
    // caller that polls for its delivery is not signalled: whether it never polls,
    // polls once and then sleeps, or polls as long as it normally does, no delivery
    // may be missed.
    open();
    constexpr int kThreads = 8, kEach = 200;
    int64_t       next = 1;
    for (int const rounds : {0, 1, DELIVERY_POLL_ROUNDS}) {
        SCOPED_TRACE("poll rounds " + std::to_string(rounds));
        conn_->delivery_poll_rounds = rounds;
        for (int const threads : {1, kThreads}) {
            std::vector<std::vector<int64_t>> seqnos(static_cast<size_t>(threads));
            std::atomic<int>                  wrong{0};
            std::vector<std::thread>          ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        std::vector<uint8_t> data(64 + t, uint8_t(t));
                        std::memcpy(data.data(), &i, sizeof(i));
                        ov_buf const vec{data.data(), ssize_t(data.size())};
                        vexa_action  act{data.data(), ssize_t(data.size()), 0, 0, VEXA_ACT_TORDERED};
                        // Every other call through a schedule first, as the replicator does.
                        bool const    scheduled = i % 2 == 0 && vexa_schedule(conn_) >= 0;
                        ssize_t const r         = vexa_replv(conn_, &vec, &act, scheduled);
                        if (r != ssize_t(data.size()) || act.buf == data.data() ||
                            std::memcmp(act.buf, data.data(), data.size()) != 0) {
                            wrong.fetch_add(1);
                        } else {
                            seqnos[size_t(t)].push_back(act.seqno_g);
                        }
                        if (act.buf != data.data()) vexa_cache_free(cache_.handle(), act.buf);
                    }
                });
            }
            for (std::thread& t : ts) t.join();
            EXPECT_EQ(0, wrong.load());
            std::vector<int64_t> all;
            for (const auto& v : seqnos) {
                EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
                all.insert(all.end(), v.begin(), v.end());
            }
            std::sort(all.begin(), all.end());
            ASSERT_EQ(size_t(threads * kEach), all.size());
            for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(next + int64_t(i), all[i]);
            next += int64_t(all.size());
            EXPECT_EQ(0, conn_->repl_queued.load());
            EXPECT_EQ(0, conn_->repl_spinners.load());
        }
    }
}

TEST_F(Conn, EdgeCases)
{
    orv_testing::LogCapture log;
    std::vector<uint8_t>    data(8, 1);
    ov_buf const            vec{data.data(), 8};

    // Before opening.
    vexa_action big{data.data(), 2147483648LL, 0, 0, VEXA_ACT_TORDERED};
    EXPECT_EQ(-EMSGSIZE, vexa_replv(conn_, &vec, &big, false));
    EXPECT_EQ(-EMSGSIZE, vexa_sendv(conn_, &vec, 2147483648ULL, VEXA_ACT_TORDERED, false));
    vexa_action a{data.data(), 8, 0, 0, VEXA_ACT_TORDERED};
    EXPECT_EQ(-ENOTCONN, vexa_replv(conn_, &vec, &a, false));
    EXPECT_EQ(0, vexa_sendv(conn_, &vec, 8, VEXA_ACT_TORDERED, false)); // nothing sent

    open();
    uint8_t uuid[16] = {};
    EXPECT_EQ(-EBUSY, vexa_init(conn_, 0, uuid));
    EXPECT_TRUE(log.contains("State must be CLOSED"));
    EXPECT_EQ(-EBADFD, vexa_open(conn_, "chan", "dummy://", false));
    EXPECT_EQ(-EBADFD, vexa_destroy(conn_));
    EXPECT_TRUE(log.contains("Attempt to call vexa_destroy() before vexa_close(): state = 0"));
    EXPECT_EQ(-EINVAL, vexa_sendv(conn_, &vec, 8, VEXA_ACT_CONF, false));

    // This node's receive queue over its limit refuses write sets only.
    conn_->upper_limit.store(-1);
    EXPECT_EQ(-EAGAIN, vexa_replv(conn_, &vec, &a, false));
    EXPECT_EQ(1, vexa_wait(conn_));
    conn_->upper_limit.store(100);
    EXPECT_EQ(0, vexa_wait(conn_));

    // vexa_wait by state.
    struct WaitCase {
        vexa_conn_state_t state;
        long              result;
    } const waits[] = {{VEXA_CONN_OPEN, -ENOTCONN},   {VEXA_CONN_JOINED, -EAGAIN},
                       {VEXA_CONN_DONOR, -EAGAIN},    {VEXA_CONN_JOINER, -EAGAIN},
                       {VEXA_CONN_PRIMARY, -EAGAIN},  {VEXA_CONN_ERROR, -EAGAIN},
                       {VEXA_CONN_CLOSED, -EBADFD},   {VEXA_CONN_DESTROYED, -EBADFD}};
    for (const WaitCase& w : waits) {
        conn_->state.store(w.state);
        EXPECT_EQ(w.result, vexa_wait(conn_)) << w.state;
    }
    conn_->state.store(VEXA_CONN_SYNCED);
    conn_->stop_count.store(1);
    EXPECT_EQ(1, vexa_wait(conn_));
    conn_->stop_count.store(0);

    // A waiting replicator at close: an unmatched record ahead of it keeps its action
    // from being delivered, so only the close wakes it.
    vexa_repl_act ahead{};
    pthread_mutex_init(&ahead.wait_mutex, nullptr);
    pthread_cond_init(&ahead.wait_cond, nullptr);
    vexa_repl_act** slot = static_cast<vexa_repl_act**>(vexa_fifo_lite_get_tail(conn_->repl_q));
    ASSERT_NE(nullptr, slot);
    *slot = &ahead;
    vexa_fifo_lite_push_tail(conn_->repl_q);
    // Pushed past the count of queued records, so the waiter takes itself for the only
    // one in flight and polls for its delivery the whole time: the close must end it.
    conn_->delivery_poll_rounds = 1 << 30;
    std::atomic<ssize_t> waiter{1};
    std::thread          t([&] {
        vexa_action w{data.data(), 8, 0, 0, VEXA_ACT_TORDERED};
        waiter.store(vexa_replv(conn_, &vec, &w, false));
    });
    // Its action arrives unmatched and is queued like a remote one.
    vexa_action q{};
    ASSERT_EQ(8, vexa_recv(conn_, &q));
    EXPECT_EQ(VEXA_ACT_TORDERED, q.type);
    release(q);
    EXPECT_EQ(1, waiter.load());

    // A state-change action queued before the close is still received after it.
    ASSERT_EQ(0, vexa_close(conn_));
    t.join();
    EXPECT_EQ(-ENOTCONN, waiter.load());
    EXPECT_TRUE(ahead.released);
    pthread_mutex_destroy(&ahead.wait_mutex);
    pthread_cond_destroy(&ahead.wait_cond);
    EXPECT_EQ(-EALREADY, vexa_close(conn_));
    EXPECT_EQ(VEXA_CONN_CLOSED, conn_->state.load());
    vexa_action last{};
    ASSERT_GT(vexa_recv(conn_, &last), 0); // the self-leave configuration
    EXPECT_EQ(VEXA_ACT_CONF, last.type);
    EXPECT_EQ(0, static_cast<const vexa_act_conf*>(last.buf)->memb_num);
    release(last);
    EXPECT_EQ(-ECANCELED, vexa_recv(conn_, &last));
    EXPECT_EQ(VEXA_ACT_ERROR, last.type);
    EXPECT_EQ(0, vexa_resume_recv(conn_));
    EXPECT_EQ(-EBADFD, vexa_recv(conn_, &last));
    EXPECT_EQ(nullptr, last.buf);
    EXPECT_EQ(-1, last.seqno_g);
    EXPECT_EQ(-EBADFD, vexa_join(conn_, 5));
    EXPECT_TRUE(log.contains("RECV thread exiting 0"));
}

TEST_F(Conn, ConfigurationCancelsOtherGetsUntilResumed)
{
    ASSERT_EQ(0, vexa_open(conn_, "chan", "dummy://", false));
    vexa_action a{};
    ASSERT_GT(vexa_recv(conn_, &a), 0);
    ASSERT_EQ(VEXA_ACT_CONF, a.type);
    free(const_cast<void*>(a.buf));
    vexa_action b{};
    EXPECT_EQ(-ECANCELED, vexa_recv(conn_, &b));
    EXPECT_EQ(VEXA_ACT_ERROR, b.type);
    EXPECT_EQ(0, vexa_resume_recv(conn_));
}

// An arbitrator is marked before it opens; its group record then says so in every
// state message it sends.
TEST_F(Conn, ArbitratorMarkedBeforeOpenOnly)
{
    EXPECT_EQ(0, vexa_set_arbitrator(conn_));
    vexa_state_msg* const own = vexa_group_get_state(&conn_->core->group);
    EXPECT_NE(0, vexa_state_msg_flags(own) & VEXA_STATE_FLAG_ARBITRATOR);
    vexa_state_msg_destroy(own);
    open();
    EXPECT_EQ(-EBADFD, vexa_set_arbitrator(conn_));
}

TEST_F(Conn, JoinOfAnOlderSeqnoSendsNothing)
{
    open();
    conn_->join_seqno.store(10);
    EXPECT_EQ(0, vexa_join(conn_, 5));
    EXPECT_EQ(10, conn_->join_seqno.load());
}

TEST_F(Conn, ParameterChanges)
{
    orv_testing::LogCapture log;
    struct Case {
        const char* key;
        const char* value;
        long        rc;
    } const closed_cases[] = {
        {"vexa.fc_debug", "10", -EINVAL},
        {"vexa.fc_debug", "yes", 0},
        {"vexa.recv_q_soft_limit", "1", -EINVAL},
        {"vexa.recv_q_soft_limit", "0.9999", 0},
        {"vexa.max_throttle", "1", -EINVAL},
        {"vexa.max_throttle", "0.5", 0},
        {"vexa.fc_factor", "1.5", -EINVAL},
        {"vexa.fc_factor", "1", 0},
        {"vexa.fc_limit", "0", -EINVAL},
        {"vexa.fc_limit", "12x", -EINVAL},
        {"vexa.max_packet_size", "4294967396", -EINVAL}, // not cut to 32 bits
        {"vexa.max_packet_size", "-3", -EINVAL},
        {"vexa.max_packet_size", "1000", -EBADFD}, // the core is closed too
        {"vexa.sync_donor", "on", 0},
        {"vexa.no_such_key", "1", 1},
    };
    for (const Case& c : closed_cases) {
        EXPECT_EQ(c.rc, vexa_param_set(conn_, c.key, c.value)) << c.key << "=" << c.value;
    }
    EXPECT_EQ(1, conn_->params.fc_debug);
    EXPECT_DOUBLE_EQ(0.9999, conn_->params.recv_q_soft_limit);
    EXPECT_EQ(VEXA_CONN_DONOR, conn_->max_fc_state.load());
    const char* v = nullptr;
    ASSERT_EQ(0, ov_config_get_string(cfg_, "vexa.sync_donor", &v));
    EXPECT_STREQ("no", v); // not written

    EXPECT_EQ(0, vexa_param_set(conn_, "vexa.recv_q_hard_limit", "1000"));
    EXPECT_EQ(900, conn_->params.recv_q_hard_limit);
    ASSERT_EQ(0, ov_config_get_string(cfg_, "vexa.recv_q_hard_limit", &v));
    EXPECT_STREQ("1000", v);
    ov_config_set_string(cfg_, "vexa.recv_q_hard_limit", "marker");
    EXPECT_EQ(0, vexa_param_set(conn_, "vexa.recv_q_hard_limit", "1000"));
    ASSERT_EQ(0, ov_config_get_string(cfg_, "vexa.recv_q_hard_limit", &v));
    EXPECT_STREQ("marker", v); // unchanged: not written again

    open();
    EXPECT_EQ(-EPERM, vexa_param_set(conn_, "vexa.max_packet_size", "1000"));
    EXPECT_EQ(-EPERM, vexa_conf_set_pkt_size(conn_, 1000));
    log.clear();
    EXPECT_EQ(0, vexa_param_set(conn_, "vexa.fc_limit", "100")); // same value, applied again
    EXPECT_TRUE(log.contains("Flow-control interval: [100, 100]"));
    EXPECT_EQ(0, vexa_param_set(conn_, "vexa.fc_factor", "0.5"));
    EXPECT_EQ(50, conn_->lower_limit.load());
    EXPECT_EQ(nullptr, vexa_param_get(conn_, "vexa.fc_limit"));
    EXPECT_TRUE(log.contains("Not implemented: vexa_param_get"));
}

TEST_F(Conn, ReceiveThreadReportsItselfToTheInstrumentation)
{
    orv_testing::PfsRecorder pfs;
    open();
    ASSERT_EQ(0, vexa_close(conn_));
    std::vector<orv_testing::PfsCall> threads;
    for (const auto& c : pfs.calls()) {
        if (c.type == XELT_PFS_INSTR_TYPE_THREAD) threads.push_back(c);
    }
    ASSERT_EQ(2u, threads.size());
    EXPECT_EQ(XELT_PFS_INSTR_OPS_INIT, threads[0].op);
    EXPECT_EQ(XELT_PFS_INSTR_OPS_DESTROY, threads[1].op);
    for (const auto& c : threads) EXPECT_EQ(42, static_cast<int>(c.tag));
}

TEST_F(Conn, RefusedThreadStartLeavesTheConnectionClosed)
{
    orv_testing::LogCapture log;
    vexa_set_thread_starter([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    EXPECT_EQ(-EAGAIN, vexa_open(conn_, "chan", "dummy://", false));
    vexa_set_thread_starter(nullptr);
    EXPECT_TRUE(log.contains("Failed to create main receive thread: -11"));
    EXPECT_EQ(VEXA_CONN_CLOSED, conn_->state.load());
    EXPECT_EQ(0, vexa_destroy(conn_));
    conn_ = nullptr;
}

} // namespace

namespace {

TEST_F(Conn, DestroyReleasesActionsNobodyFetched)
{
    ASSERT_EQ(0, vexa_open(conn_, "chan", "dummy://", false));
    std::vector<uint8_t> data(16, 2);
    ov_buf const         vec{data.data(), 16};
    // Sent before anyone takes the configuration: queued behind it.
    ASSERT_TRUE(wait_until([&] { return conn_->state.load() <= VEXA_CONN_PRIMARY; }));
    ASSERT_EQ(16, vexa_sendv(conn_, &vec, 16, VEXA_ACT_TORDERED, false));
    ASSERT_TRUE(wait_until([&] { return ov_fifo_length(conn_->recv_q) >= 2; }));
    ASSERT_EQ(0, vexa_close(conn_));
    EXPECT_EQ(0, vexa_destroy(conn_)); // no reader left: it must not wait for one
    conn_ = nullptr;
}

} // namespace

// The service core on one node of the test bus: fragments, numbering, the send paths'
// errors by core state, checks of peer input, the causal barrier, fatal violations.

#include "vexa_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "heap_counter.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "sim_time.hpp"
#include "support/fake_cache.hpp"
#include "support/test_bus.hpp"
#include "vexa_act_proto.hpp"
#include "vexa_cache.hpp"
#include "vexa_comp_msg.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

// Runs before the core sees each message the backend returns (the message is in
// core->recv_msg); tests use it to change the group between two messages.
std::function<void(vexa_core_t*)> before_dispatch;
ssize_t (*real_recv)(vexa_backend*, vexa_recv_msg*, long long) = nullptr;
vexa_core_t* hooked = nullptr;

ssize_t hooked_recv(vexa_backend* b, vexa_recv_msg* m, long long t)
{
    ssize_t const r = real_recv(b, m, t);
    if (r > 0 && r <= m->buf_len && before_dispatch) before_dispatch(hooked);
    return r;
}

class CoreOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_  = ov_config_create();
        core_ = vexa_core_create(cfg_, cache_.handle(), "node", "addr", 1, 1);
        ASSERT_NE(nullptr, core_);
        ASSERT_EQ(0, vexa_core_open(core_, "chan", bus_.url("a").c_str(), false));
        real_recv          = core_->backend.recv;
        core_->backend.recv = hooked_recv;
        hooked             = core_;
        bus_.view({"a"});
        vexa_act_rcvd r;
        ASSERT_GT(vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY), 0);
        ASSERT_EQ(VEXA_ACT_CONF, r.act.type);
        free(const_cast<void*>(r.act.buf));
        ASSERT_EQ(CORE_PRIMARY, core_->state.load());
    }
    void TearDown() override
    {
        before_dispatch = nullptr;
        if (core_->state.load() != CORE_CLOSED) leave();
        EXPECT_EQ(0, vexa_core_destroy(core_));
        ov_config_destroy(cfg_);
        EXPECT_EQ(0u, cache_.outstanding());
    }
    // Closes and takes the self-leave.
    void leave()
    {
        ASSERT_EQ(0, vexa_core_close(core_));
        vexa_act_rcvd r;
        ASSERT_GT(vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY), 0);
        EXPECT_EQ(VEXA_ACT_CONF, r.act.type);
        free(const_cast<void*>(r.act.buf));
        EXPECT_EQ(CORE_CLOSED, core_->state.load());
    }
    vexa_act_rcvd recv()
    {
        vexa_act_rcvd r;
        EXPECT_GT(vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY), 0);
        return r;
    }
    void inject(vexa_msg_type_t type, const void* p, size_t len) { bus_.inject("a", type, p, len); }

    vexa_test::FakeCache cache_;
    vexa_test::Bus       bus_;
    ov_config_t*         cfg_  = nullptr;
    vexa_core_t*         core_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST_F(CoreOnBus, FragmentsByPayloadAndPartialTakes)
{
    ASSERT_EQ(100, vexa_core_set_pkt_size(core_, 120));
    struct Case {
        size_t size;
        size_t take; // the backend's largest take of an action message, 0 whole
        size_t messages;
    } const cases[] = {
        {100, 0, 1}, {101, 0, 2}, {250, 0, 3},
        // After a partial take every later fragment is no larger than what was taken.
        {100, 20 + 30, 4},
    };
    vexa_seqno_t expect_id = 1;
    for (const Case& c : cases) {
        bus_.partial_take("a", c.take);
        std::vector<uint8_t> const data = pattern(c.size);
        // Two buffers, to cross a boundary inside a fragment.
        ov_buf const vec[2] = {{data.data(), 37}, {data.data() + 37, static_cast<ssize_t>(c.size - 37)}};
        ASSERT_EQ(static_cast<ssize_t>(c.size), vexa_core_send(core_, vec, c.size, VEXA_ACT_TORDERED));
        EXPECT_EQ(c.messages, bus_.queued("a")) << c.size;
        vexa_act_rcvd const r = recv();
        EXPECT_EQ(VEXA_ACT_TORDERED, r.act.type);
        EXPECT_EQ(expect_id++, r.id);
        EXPECT_EQ(vec, r.local);
        ASSERT_EQ(static_cast<ssize_t>(c.size), r.act.buf_len);
        EXPECT_EQ(0, memcmp(data.data(), r.act.buf, c.size));
        EXPECT_TRUE(cache_.owns(r.act.buf));
        vexa_cache_free(cache_.handle(), r.act.buf);
    }
}

TEST_F(CoreOnBus, PacketSizeOfOneCarriesOneBytePerMessage)
{
    orv_testing::LogCapture log;
    EXPECT_EQ(1, vexa_core_set_pkt_size(core_, 1));
    EXPECT_TRUE(log.contains("Requested packet size 1 is too small, using smallest possible: 21"));
    EXPECT_EQ(21u, core_->send_buf_len);
    uint8_t const data[3] = {1, 2, 3};
    ov_buf const  vec{data, 3};
    ASSERT_EQ(3, vexa_core_send(core_, &vec, 3, VEXA_ACT_TORDERED));
    EXPECT_EQ(3u, bus_.queued("a"));
    vexa_act_rcvd const r = recv();
    EXPECT_EQ(3, r.act.buf_len);
    vexa_cache_free(cache_.handle(), r.act.buf);
}

TEST_F(CoreOnBus, SendErrorsFollowTheCoreState)
{
    uint8_t const data[4] = {};
    ov_buf const  vec{data, 4};
    // Types a peer would obey as this node's own are never sent as actions.
    for (vexa_act_type_t t : {VEXA_ACT_CONF, VEXA_ACT_COMMIT_CUT, VEXA_ACT_JOIN, VEXA_ACT_SYNC, VEXA_ACT_FLOW,
                              VEXA_ACT_ERROR}) {
        EXPECT_EQ(-EINVAL, vexa_core_send(core_, &vec, 4, t)) << t;
    }
    // During a state exchange the send waits in 10 ms steps until it has ended.
    {
        orv_testing::SleepRecorder sleeps;
        core_->state.store(CORE_EXCHANGE);
        std::atomic<ssize_t> res{1};
        std::thread          t([&] { res.store(vexa_core_send(core_, &vec, 4, VEXA_ACT_TORDERED)); });
        ASSERT_TRUE(wait_until([&] { return sleeps.pauses().size() >= 3; }));
        EXPECT_EQ(1, res.load());
        core_->state.store(CORE_PRIMARY);
        t.join();
        EXPECT_EQ(4, res.load());
        EXPECT_EQ(ov::datetime::Period(10000000), sleeps.pauses().front());
        vexa_act_rcvd const r = recv();
        vexa_cache_free(cache_.handle(), r.act.buf);
    }
    // A non-primary component.
    bus_.view({"a"}, false);
    vexa_act_rcvd r = recv();
    EXPECT_EQ(VEXA_ACT_CONF, r.act.type);
    free(const_cast<void*>(r.act.buf));
    EXPECT_EQ(-ENOTCONN, vexa_core_send(core_, &vec, 4, VEXA_ACT_TORDERED));
    vexa_seqno_t s = 0;
    EXPECT_EQ(-ENOTCONN, vexa_core_caused(core_, s));
    leave();
    EXPECT_EQ(-ECONNABORTED, vexa_core_send(core_, &vec, 4, VEXA_ACT_TORDERED));
    EXPECT_EQ(-ECONNABORTED, vexa_core_send_join(core_, 1));
    EXPECT_EQ(-EBADFD, vexa_core_close(core_));
}

TEST_F(CoreOnBus, OwnActionAfterAFragmentResetComesBackWithErestart)
{
    ASSERT_EQ(100, vexa_core_set_pkt_size(core_, 120));
    std::vector<uint8_t> const data = pattern(150);
    ov_buf const               vec{data.data(), 150};
    int                        seen = 0;
    // A new primary component between the two fragments of the action.
    before_dispatch = [&](vexa_core_t* c) {
        if (c->recv_msg.type == VEXA_MSG_ACTION && ++seen == 2) c->group.frag_reset = true;
    };
    ASSERT_EQ(150, vexa_core_send(core_, &vec, 150, VEXA_ACT_TORDERED));
    vexa_act_rcvd const r = recv();
    EXPECT_EQ(-ERESTART, r.id);
    EXPECT_EQ(&vec, r.local);
    vexa_cache_free(cache_.handle(), r.act.buf);
    before_dispatch = nullptr;
    // The next action's first fragment clears the reset.
    ASSERT_EQ(150, vexa_core_send(core_, &vec, 150, VEXA_ACT_TORDERED));
    vexa_act_rcvd const n = recv();
    EXPECT_EQ(1, n.id);
    vexa_cache_free(cache_.handle(), n.act.buf);
}

// After a new primary component the other members assemble this node's next action
// afresh only from a first fragment that reaches them once the group is primary again:
// during the state exchange they drop every action message.  So this node numbers an
// own action only when its first fragment came after the exchange; one begun during it
// comes back -ERESTART, as on the other members it is numbered nowhere.  (That the
// members agree is shown with two cores in core_agreement_test.)
TEST_F(CoreOnBus, OwnActionIsNumberedOnlyWhenBegunOnceThePrimaryIsBack)
{
    ASSERT_EQ(100, vexa_core_set_pkt_size(core_, 120));
    std::vector<uint8_t> const data = pattern(150);
    ov_buf const               vec{data.data(), 150};
    struct Case {
        const char*        name;
        vexa_group_state_t at_first; // the group's state at the first fragment
        vexa_seqno_t       id;
    } const cases[] = {
        {"first fragment after the exchange", VEXA_GROUP_PRIMARY, 1},
        {"first fragment during the exchange", VEXA_GROUP_WAIT_STATE_MSG, -ERESTART},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int seen        = 0;
        before_dispatch = [&](vexa_core_t* core) {
            if (core->recv_msg.type != VEXA_MSG_ACTION) return;
            if (++seen == 1) {
                core->group.frag_reset = true;
                core->group.state      = c.at_first;
            } else {
                core->group.state = VEXA_GROUP_PRIMARY;
            }
        };
        ASSERT_EQ(150, vexa_core_send(core_, &vec, 150, VEXA_ACT_TORDERED));
        vexa_act_rcvd const r = recv();
        before_dispatch       = nullptr;
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(&vec, r.local);
        vexa_cache_free(cache_.handle(), r.act.buf);
    }
}

TEST_F(CoreOnBus, MalformedPeerInputIsDroppedWithAWarning)
{
    orv_testing::LogCapture log;
    uint8_t                 junk[64] = {};
    inject(VEXA_MSG_COMPONENT, junk, 55);
    inject(VEXA_MSG_COMPONENT, junk, 57);
    inject(VEXA_MSG_FLOW, junk, 7);
    inject(VEXA_MSG_CAUSAL, junk, 31);
    inject(VEXA_MSG_CAUSAL, junk, 32); // a token nobody waits for
    inject(VEXA_MSG_SYNC, junk, 4);
    // Then something valid, so that the receive returns.
    uint32_t const ev[2] = {7, 1};
    inject(VEXA_MSG_FLOW, ev, 8);
    vexa_act_rcvd const r = recv();
    EXPECT_EQ(VEXA_ACT_FLOW, r.act.type);
    EXPECT_EQ(0, r.id);
    EXPECT_EQ(8, r.act.buf_len);
    EXPECT_TRUE(log.contains("Malformed component message (size 55 < 56). Ignoring"));
    EXPECT_TRUE(log.contains("Malformed component message (size 57). Ignoring"));
    EXPECT_TRUE(log.contains("FLOW message of 7 bytes"));
    EXPECT_TRUE(log.contains("invalid causal act len 31, expected 32"));
    EXPECT_TRUE(log.contains("Causal message with unknown token 0"));
    EXPECT_TRUE(log.contains("SYNC message of 4 bytes"));
    EXPECT_EQ(CORE_PRIMARY, core_->state.load());
}

// An empty message of any type (the framework backend hands up one of a peer's that
// ends with its framing) is dropped with a warning: a receive never returns 0 for it,
// which the receive thread would take for the end of the connection.
TEST_F(CoreOnBus, EmptyMessagesAreDroppedWithAWarning)
{
    orv_testing::LogCapture log;
    for (vexa_msg_type_t t : {VEXA_MSG_ACTION, VEXA_MSG_STATE_MSG, VEXA_MSG_JOIN, VEXA_MSG_ERROR,
                              static_cast<vexa_msg_type_t>(11)}) {
        inject(t, nullptr, 0);
    }
    uint32_t const ev[2] = {7, 1};
    inject(VEXA_MSG_FLOW, ev, 8);
    vexa_act_rcvd r;
    ASSERT_EQ(8, vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY));
    EXPECT_EQ(VEXA_ACT_FLOW, r.act.type);
    EXPECT_EQ(5u, log.count(OV_LOG_WARN, "Dropping an empty message of type"));
    EXPECT_EQ(CORE_PRIMARY, core_->state.load());
}

// A status query whose backend throws lets the send lock go: senders and the receive
// thread go on.
TEST_F(CoreOnBus, AStatusQueryThatThrowsReleasesTheSendLock)
{
    bus_.fail_status("a", true);
    ov::Status status;
    EXPECT_THROW(vexa_core_get_status(core_, status), ov::Exception);
    bus_.fail_status("a", false);
    int const busy = pthread_mutex_trylock(&core_->send_lock);
    // Held either way by this thread only (by the trylock, or left by the query).
    pthread_mutex_unlock(&core_->send_lock);
    ASSERT_EQ(0, busy);
    uint8_t      d[4] = {1, 2, 3, 4};
    ov_buf const vec{d, 4};
    ASSERT_EQ(4, vexa_core_send(core_, &vec, 4, VEXA_ACT_TORDERED));
    vexa_act_rcvd const r = recv();
    EXPECT_EQ(1, r.id);
    vexa_cache_free(cache_.handle(), r.act.buf);
}

TEST_F(CoreOnBus, CausalBarrierReturnsTheLastOrderedSeqno)
{
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread       rx([&] {
        while (!stop.load()) {
            vexa_act_rcvd r;
            ssize_t const n = vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY);
            if (n <= 0) break;
            if (r.act.type == VEXA_ACT_TORDERED) vexa_cache_free(cache_.handle(), r.act.buf);
            if (r.act.type == VEXA_ACT_CONF) {
                free(const_cast<void*>(r.act.buf));
                if (core_->state.load() == CORE_CLOSED) break;
            }
            delivered.fetch_add(1);
        }
    });
    uint8_t const d[8] = {};
    ov_buf const  vec{d, 8};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(8, vexa_core_send(core_, &vec, 8, VEXA_ACT_TORDERED));
    vexa_seqno_t s = -1;
    EXPECT_EQ(0, vexa_core_caused(core_, s));
    EXPECT_EQ(3, s);
    stop.store(true);
    ASSERT_EQ(0, vexa_core_close(core_));
    rx.join();
    EXPECT_EQ(CORE_CLOSED, core_->state.load());
}

using CoreOnBusDeathTest = CoreOnBus;

TEST_F(CoreOnBusDeathTest, OwnActionNotMatchingTheSendRecordStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const violate = [this] {
        // A send record for action 7, and an own fragment of action 1.
        core_act* const slot = static_cast<core_act*>(vexa_fifo_lite_get_tail(core_->fifo));
        *slot                = core_act{7, nullptr, 4};
        vexa_fifo_lite_push_tail(core_->fifo);
        uint8_t       msg[24] = {};
        vexa_act_frag f{};
        f.act_id   = 1;
        f.act_size = 4;
        f.act_type = VEXA_ACT_TORDERED;
        (void)vexa_act_proto_write(&f, msg, sizeof(msg));
        inject(VEXA_MSG_ACTION, msg, sizeof(msg));
        vexa_act_rcvd r;
        (void)vexa_core_recv(core_, &r, VEXA_TIME_ETERNITY);
    };
    EXPECT_DEATH(violate(),
        "FIFO violation: expected sent_act_id 7 found 1");
}

TEST_F(CoreOnBus, BadFragmentOfOwnOrPeerActionTypes)
{
    // An own action of a type that must not travel as one (as if sent by a faulty
    // sender) is dropped and freed after its send record is matched.
    orv_testing::LogCapture log;
    core_act* const slot = static_cast<core_act*>(vexa_fifo_lite_get_tail(core_->fifo));
    *slot                = core_act{1, nullptr, 4};
    vexa_fifo_lite_push_tail(core_->fifo);
    core_->send_act_no = 2;
    uint8_t       msg[24] = {};
    vexa_act_frag f{};
    f.act_id   = 1;
    f.act_size = 4;
    f.act_type = VEXA_ACT_CONF;
    ASSERT_EQ(0, vexa_act_proto_write(&f, msg, sizeof(msg)));
    inject(VEXA_MSG_ACTION, msg, sizeof(msg));
    uint32_t const ev[2] = {1, 0};
    inject(VEXA_MSG_FLOW, ev, 8);
    vexa_act_rcvd const r = recv();
    EXPECT_EQ(VEXA_ACT_FLOW, r.act.type);
    EXPECT_TRUE(log.contains("Dropping action of type CONFIGURATION from member 0"));
    EXPECT_EQ(nullptr, vexa_fifo_lite_get_head(core_->fifo));
}

ssize_t taking_send(vexa_backend*, const void*, size_t len, vexa_msg_type_t) { return static_cast<ssize_t>(len); }

TEST_F(CoreOnBus, SendingAnActionAllocatesNothing)
{
    ASSERT_EQ(100, vexa_core_set_pkt_size(core_, 120));
    std::vector<uint8_t> const data = pattern(1000);
    ov_buf const               vec[2] = {{data.data(), 300}, {data.data() + 300, 700}};
    pthread_mutex_lock(&core_->send_lock);
    auto* const saved          = core_->backend.send;
    core_->backend.send        = taking_send; // a backend that queues nothing itself
    pthread_mutex_unlock(&core_->send_lock);
    orv_testing::allocations.store(0);
    orv_testing::counting.store(true);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(1000, vexa_core_send(core_, vec, 1000, VEXA_ACT_TORDERED));
    orv_testing::counting.store(false);
    EXPECT_EQ(0, orv_testing::allocations.load());
    // Nothing was sent for real: drop the send records.
    while (vexa_fifo_lite_get_head(core_->fifo) != nullptr) vexa_fifo_lite_pop_head(core_->fifo);
    pthread_mutex_lock(&core_->send_lock);
    core_->backend.send = saved;
    pthread_mutex_unlock(&core_->send_lock);
}

} // namespace

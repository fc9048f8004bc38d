// orvane::Vexa over the group service on "dummy://": forwarding, and the operations that
// add a retry or turn failures into exceptions.

#include "vexa_adapter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cache_harness.hpp"
#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "sim_time.hpp"
#include "vexa_conn.hpp"

namespace orvane {
// Hands out the raw connection behind the adapter, which the tests need to put the group into a
// state that no adapter call can produce.
struct VexaInspector {
    static vexa_conn* conn(Vexa& v) { return v.conn_; }
};
} // namespace orvane

namespace {

using orvane::Vexa;

class VexaAdapter : public ::testing::Test {
protected:
    VexaAdapter() : cache_(env_.open())
    {
        // Registration fills the same configuration object that the next statement hands to the
        // Vexa constructor, so it has to come first.
        EXPECT_EQ(0, vexa_register_params(reinterpret_cast<ov_config_t*>(&env_.conf())));
        vexa_.reset(new Vexa(env_.conf(), *cache_, 1, 1, "node-a", "10.0.0.1:3306"));
    }
    // Closes and then drains the receive queue, because an action left in it still owns a cache or
    // heap buffer. The adapter is destroyed before the cache it was given by reference. A test may
    // have closed already, since a second close is harmless.
    ~VexaAdapter() override
    {
        vexa_->close();
        for (;;) {
            vexa_action a{};
            ssize_t const r = vexa_->recv(a);
            // Here receiving is only paused, not finished. Ending the loop on this code would
            // leave the actions behind the pause unfreed.
            if (r == -ECANCELED) {
                (void)vexa_->resume_recv();
                continue;
            }
            if (r <= 0) break;
            free_action(a);
        }
        vexa_.reset();
    }
    // Ordered actions are delivered in cache memory, the others in heap memory, so the type
    // decides which deallocator may take the buffer.
    void free_action(const vexa_action& a)
    {
        if (a.type == VEXA_ACT_TORDERED) {
            cache_->free(const_cast<void*>(a.buf));
        } else {
            free(const_cast<void*>(a.buf));
        }
    }
    // Connects and takes the configuration and the SYNC.
    void connect()
    {
        // A failed ASSERT in this helper returns only from connect(), and the calling test carries
        // on.
        ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));
        vexa_action a{};
        ASSERT_GT(vexa_->recv(a), 0);
        ASSERT_EQ(VEXA_ACT_CONF, a.type);
        free_action(a);
        // Receiving stops after a configuration change until it is resumed. Without this call the
        // SYNC would not come out of the next recv().
        ASSERT_EQ(0, vexa_->resume_recv());
        ASSERT_EQ(8, vexa_->recv(a));
        ASSERT_EQ(VEXA_ACT_SYNC, a.type);
        free_action(a);
    }
    vexa_conn* conn() { return orvane::VexaInspector::conn(*vexa_); }

    trovel_testing::CacheEnv        env_;
    std::unique_ptr<trovel::Trovel> cache_;
    std::unique_ptr<Vexa>           vexa_;
};

TEST_F(VexaAdapter, Forwarders)
{
    xelt_uuid_t const uuid{};
    EXPECT_EQ(0, vexa_->set_initial_position(uuid, -1));
    EXPECT_EQ(2147483647u, vexa_->max_action_size());
    connect();
    // The position can be set only before connecting; the same call returned 0 above.
    EXPECT_EQ(-EBUSY, vexa_->set_initial_position(uuid, -1));

    std::vector<uint8_t> data(64, 0x11);
    vexa_action          act{data.data(), 64, 0, 0, VEXA_ACT_TORDERED};
    // On success repl() points act.buf at a cache copy, so the caller's vector stays untouched and
    // the copy has to be freed through the cache.
    ASSERT_EQ(64, vexa_->repl(act, false));
    EXPECT_EQ(1, act.seqno_g);
    EXPECT_EQ(0, memcmp(act.buf, data.data(), 64));
    cache_->free(const_cast<void*>(act.buf));

    orvane::VexaI::WriteSetVector v;
    v.resize(2);
    // The two pieces add up to the action size given below: 20 + 44 = 64.
    v[0] = ov_buf{data.data(), 20};
    v[1] = ov_buf{data.data() + 20, 44};
    vexa_action act2{data.data(), 64, 0, 0, VEXA_ACT_TORDERED};
    ASSERT_EQ(64, vexa_->replv(v, act2, false));
    EXPECT_EQ(2, act2.seqno_g);
    cache_->free(const_cast<void*>(act2.buf));

    ASSERT_EQ(64, vexa_->send(data.data(), 64, VEXA_ACT_TORDERED, false));
    ASSERT_EQ(64, vexa_->sendv(v, 64, VEXA_ACT_TORDERED, false));
    // send() and sendv() return no seqno to the caller. Their actions come back through recv()
    // instead, numbered on from the two replicated above.
    for (vexa_seqno_t expect : {3, 4}) {
        vexa_action got{};
        ASSERT_EQ(64, vexa_->recv(got));
        EXPECT_EQ(expect, got.seqno_g);
        free_action(got);
    }
    ssize_t const h = vexa_->schedule();
    EXPECT_EQ(0, h);
    ASSERT_EQ(64, vexa_->send(data.data(), 64, VEXA_ACT_TORDERED, true));
    vexa_action got{};
    ASSERT_EQ(64, vexa_->recv(got));
    free_action(got);
    EXPECT_EQ(-ESRCH, vexa_->interrupt(5));

    vexa_seqno_t s = -1;
    ov::datetime::Date until(ov::datetime::Date::calendar() + ov::datetime::Period(1000000000LL));
    vexa_->caused(s, until);
    // Five actions were ordered by now: two replicated, two sent and received in the loop, and one
    // more sent after schedule().
    EXPECT_EQ(5, s);
    EXPECT_EQ(0, vexa_->set_last_applied(5));
    vexa_seqno_t const l = vexa_->local_sequence();
    EXPECT_GT(l, 0);
    vexa_stats st{};
    vexa_->get_stats(&st);
    EXPECT_EQ(100, st.fc_upper_limit);
    vexa_->flush_stats();
    ov::Status status;
    vexa_->get_status(status);
    vexa_->join_notification();
    EXPECT_NO_THROW(vexa_->join(3));
    vexa_seqno_t sl = 0;
    EXPECT_EQ(0, vexa_->desync(&sl));

    vexa_->close();
    vexa_->close(); // silent
}

TEST_F(VexaAdapter, ParameterFailuresBecomeExceptions)
{
    connect();
    EXPECT_NO_THROW(vexa_->param_set("vexa.fc_limit", "50"));
    (void)orv_testing::catch_error<ov::NotFound>([&] { vexa_->param_set("nobody.knows", "1"); });
    // Each failed return code becomes an exception that carries the errno and names the setting
    // with its value.
    orv_testing::expect_error([&] { vexa_->param_set("vexa.fc_debug", "10"); }, EINVAL,
                              "Setting 'vexa.fc_debug' to '10' failed");
    orv_testing::expect_error([&] { vexa_->param_set("vexa.max_packet_size", "1000"); }, EPERM,
                              "Setting 'vexa.max_packet_size' to '1000' failed");
    orv_testing::expect_error([&] { (void)vexa_->param_get("vexa.fc_limit"); }, ENOSYS,
                              "Not implemented: param_get");
    vexa_->close();
    // The same call that passed on an open connection in Forwarders throws once the connection is
    // closed.
    orv_testing::expect_error([&] { vexa_->join(7); }, EBADFD, "vexa_join(7) failed");
}

TEST_F(VexaAdapter, CausedRetriesEagainUntilItsDeadline)
{
    orv_testing::SimTime       sim;
    orv_testing::SleepRecorder sleeps;
    connect();
    // The group between a membership change and its new primary state answers the
    // barrier with -EAGAIN.
    vexa_conn* const c = conn();
    pthread_mutex_lock(&c->core->send_lock);
    c->core->group.state = VEXA_GROUP_WAIT_STATE_MSG;
    pthread_mutex_unlock(&c->core->send_lock);
    vexa_seqno_t       s = -1;
    ov::datetime::Date until(ov::datetime::Date::calendar() + ov::datetime::Period(5000000));
    orv_testing::expect_error([&] { vexa_->caused(s, until); }, ETIMEDOUT, "");
    // The deadline lies 5000000 ahead and each pause takes 1000000, so five pauses fit before the
    // call gives up with ETIMEDOUT.
    EXPECT_EQ(5u, sleeps.pauses().size());
    for (const auto& p : sleeps.pauses()) EXPECT_EQ(ov::datetime::Period(1000000), p);
    // A deadline already past: one attempt, no pause.
    ov::datetime::Date past(ov::datetime::Date::calendar() - ov::datetime::Period(1));
    orv_testing::expect_error([&] { vexa_->caused(s, past); }, ETIMEDOUT, "");
    EXPECT_EQ(5u, sleeps.pauses().size());
    pthread_mutex_lock(&c->core->send_lock);
    c->core->group.state = VEXA_GROUP_PRIMARY;
    pthread_mutex_unlock(&c->core->send_lock);
    // A past deadline matters only when the barrier answers -EAGAIN. With the group primary again,
    // the first attempt succeeds, and it reports 0 because nothing was ordered.
    vexa_->caused(s, past);
    EXPECT_EQ(0, s);
}

// Stands outside the fixture, because here the constructor itself has to fail.
TEST(VexaAdapterCreate, NullConnectionThrows)
{
    trovel_testing::CacheEnv        env;
    std::unique_ptr<trovel::Trovel> cache(env.open());
    env.conf().add("vexa.fc_limit", "0"); // registered but out of range
    orv_testing::LogCapture log;
    orv_testing::expect_error([&] { Vexa v(env.conf(), *cache, 1, 1, "n", "a"); }, ENOTRECOVERABLE,
                              "could not create vexa connection");
    EXPECT_TRUE(log.contains("Passing config to VEXA: "));
}

} // namespace

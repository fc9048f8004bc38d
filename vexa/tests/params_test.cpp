// Service parameters at creation, and the bounded FIFO of the replication queue.

#include "vexa_fifo_lite.hpp"
#include "vexa_params.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "wait_until.hpp"

namespace {

// Checks how service parameters are read from a configuration and how a bounded queue of
// fixed-size slots behaves between threads. The parameter tests mostly register defaults in a
// fresh configuration, override values as strings, then let vexa_params_init fill a struct or
// refuse. Queue writes take two steps, get_tail for a slot and push_tail to publish it; reads pair
// get_head with pop_head. Before the main thread frees a blocked producer, it polls put_wait under
// the queue's lock.
struct Registry {
    // A false result means success. EXPECT is used because ASSERT returns from the function, which
    // a constructor does not allow.
    Registry() : cfg(ov_config_create()) { EXPECT_FALSE(vexa_params_register(cfg)); }
    ~Registry() { ov_config_destroy(cfg); }
    ov_config_t* cfg;
};

TEST(ServiceParams, Defaults)
{
    Registry    r;
    vexa_params p{};
    ASSERT_EQ(0, vexa_params_init(&p, r.cfg));
    EXPECT_EQ(100, p.fc_base_limit);
    EXPECT_DOUBLE_EQ(1.0, p.fc_resume_factor);
    EXPECT_FALSE(p.fc_master_slave);
    EXPECT_FALSE(p.sync_donor);
    EXPECT_EQ(0, p.fc_debug);
    EXPECT_EQ(64500, p.max_packet_size);
    EXPECT_DOUBLE_EQ(0.25, p.recv_q_soft_limit);
    EXPECT_DOUBLE_EQ(0.25, p.max_throttle);
    // Nine tenths of the largest int64_t, rounded to a double: just below 2^63 doubles lie 1024
    // apart, so the last digits differ from the exact product.
    EXPECT_EQ(8301034833169298432LL, p.recv_q_hard_limit);
    // Registering again leaves the values alone.
    EXPECT_FALSE(vexa_params_register(r.cfg));
}

TEST(ServiceParams, RangesAtCreation)
{
    // The two soft limit values bracket the upper bound: 0.999999999 passes and 0.9999999995 is
    // refused, although both are below 1.
    struct Case {
        const char* key;
        const char* value;
        long        rc;
        const char* msg; // null: accepted
    } const cases[] = {
        {"vexa.fc_limit", "0", -EINVAL, "vexa.fc_limit value out of range [1, 9223372036854775807]: 0"},
        {"vexa.fc_limit", "1", 0, nullptr},
        {"vexa.fc_debug", "-1", -EINVAL, "vexa.fc_debug value out of range"},
        {"vexa.max_packet_size", "0", 0, nullptr},
        {"vexa.fc_factor", "1.01", -EINVAL, "vexa.fc_factor value out of range [0.000000, 1.000000]"},
        {"vexa.fc_factor", "0", 0, nullptr},
        {"vexa.recv_q_soft_limit", "0.999999999", 0, nullptr},
        {"vexa.recv_q_soft_limit", "0.9999999995", -EINVAL, "vexa.recv_q_soft_limit value out of range"},
        {"vexa.max_throttle", "1", -EINVAL, "vexa.max_throttle value out of range"},
        {"vexa.recv_q_hard_limit", "1000", 0, nullptr},
        {"vexa.fc_limit", "ten", -EINVAL, "Bad vexa.fc_limit value"},
        {"vexa.sync_donor", "maybe", -EINVAL, "Bad vexa.sync_donor value"},
    };
    for (const Case& c : cases) {
        // A new configuration per case keeps an earlier bad value from deciding a later result.
        Registry r;
        ov_config_set_string(r.cfg, c.key, c.value);
        // Capture starts after the value is set, so the message has to come from vexa_params_init.
        orv_testing::LogCapture log;
        vexa_params             p{};
        EXPECT_EQ(c.rc, vexa_params_init(&p, r.cfg)) << c.key << "=" << c.value;
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << c.msg;
        }
    }
    Registry    r;
    vexa_params p{};
    ov_config_set_string(r.cfg, "vexa.recv_q_hard_limit", "1000");
    ASSERT_EQ(0, vexa_params_init(&p, r.cfg));
    // The stored limit is nine tenths of the configured one: 1000 gives 900.
    EXPECT_EQ(900, p.recv_q_hard_limit);
}

TEST(ServiceParams, UnregisteredKeysAreRefused)
{
    // A registry that was not prepared: numeric and boolean keys alike give -EINVAL.
    ov_config_t* const cfg = ov_config_create();
    vexa_params        p{};
    EXPECT_EQ(-EINVAL, vexa_params_init(&p, cfg));
    ASSERT_EQ(0, ov_config_add(cfg, "vexa.fc_limit", "100"));
    ASSERT_EQ(0, ov_config_add(cfg, "vexa.fc_debug", "0"));
    EXPECT_EQ(-EINVAL, vexa_params_init(&p, cfg)); // vexa.max_packet_size missing
    ov_config_destroy(cfg);
}

struct FifoFree {
    void operator()(vexa_fifo_lite_t* f) const { (void)vexa_fifo_lite_destroy(f); }
};
using Fifo = std::unique_ptr<vexa_fifo_lite_t, FifoFree>;

TEST(FifoLite, CreationSizes)
{
    // Lengths round up to a power of two, 1000 to 1024; a zero length or item size gives no queue.
    struct Case {
        size_t  len, item;
        int64_t slots; // 0: null
    } const cases[] = {{1000, 8, 1024}, {16384, 8, 16384}, {1, 8, 1}, {0, 8, 0}, {4, 0, 0}};
    for (const Case& c : cases) {
        Fifo const f(vexa_fifo_lite_create(c.len, c.item));
        if (c.slots == 0) {
            EXPECT_EQ(nullptr, f);
        } else {
            ASSERT_NE(nullptr, f);
            EXPECT_EQ(c.slots, f->length);
        }
    }
    orv_testing::LogCapture log;
    // 2^62 slots of 8 bytes make 2^65 bytes, more than 64 bits can count.
    EXPECT_EQ(nullptr, vexa_fifo_lite_create(size_t(1) << 62, 8));
    EXPECT_TRUE(log.contains("exceeds signed limit"));
}

TEST(FifoLite, OrderRemoveAndClose)
{
    orv_testing::LogCapture log;
    Fifo const              f(vexa_fifo_lite_create(2, sizeof(long)));
    EXPECT_EQ(nullptr, vexa_fifo_lite_get_tail(f.get())); // created closed
    EXPECT_EQ(nullptr, vexa_fifo_lite_get_head(f.get()));
    EXPECT_FALSE(vexa_fifo_lite_remove(f.get()));
    vexa_fifo_lite_open(f.get());
    vexa_fifo_lite_open(f.get());
    EXPECT_TRUE(log.contains("Trying to open an open FIFO."));
    for (long v : {1L, 2L}) {
        long* const s = static_cast<long*>(vexa_fifo_lite_get_tail(f.get()));
        ASSERT_NE(nullptr, s);
        *s = v;
        vexa_fifo_lite_push_tail(f.get());
    }
    // Full: a producer blocks until a slot frees.
    std::atomic<bool> pushed{false};
    std::thread       t([&] {
        long* const s = static_cast<long*>(vexa_fifo_lite_get_tail(f.get()));
        ASSERT_NE(nullptr, s);
        *s = 3;
        vexa_fifo_lite_push_tail(f.get());
        pushed.store(true);
    });
    // A nonzero put_wait shows the producer is really waiting; without this, pushed could be false
    // just because the thread had not started.
    ASSERT_TRUE(orv_testing::wait_until([&] {
        pthread_mutex_lock(&f->lock);
        bool const w = f->put_wait > 0;
        pthread_mutex_unlock(&f->lock);
        return w;
    }));
    EXPECT_FALSE(pushed.load());
    // Removing 2 leaves 1 and frees a slot for 3, so the reads below see 1, then 3.
    EXPECT_TRUE(vexa_fifo_lite_remove(f.get())); // drops 2, the last pushed
    t.join();
    long* h = static_cast<long*>(vexa_fifo_lite_get_head(f.get()));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, *h);
    vexa_fifo_lite_pop_head(f.get());
    vexa_fifo_lite_close(f.get());
    vexa_fifo_lite_close(f.get());
    EXPECT_TRUE(log.contains("Trying to close a closed FIFO"));
    // One of the two slots is free, so null comes from the close and not from a full queue.
    EXPECT_EQ(nullptr, vexa_fifo_lite_get_tail(f.get()));
    h = static_cast<long*>(vexa_fifo_lite_get_head(f.get())); // closed still hands out
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(3, *h);
    vexa_fifo_lite_pop_head(f.get());
}

TEST(FifoLite, CloseReleasesABlockedProducerAndDestroyIsOnce)
{
    // Held raw because the test checks the result of destroy itself; a Fifo would destroy it a
    // second time.
    vexa_fifo_lite_t* const f = vexa_fifo_lite_create(1, sizeof(int));
    vexa_fifo_lite_open(f);
    // The slot stays unwritten: only filling the single place matters here.
    ASSERT_NE(nullptr, vexa_fifo_lite_get_tail(f));
    vexa_fifo_lite_push_tail(f);
    std::atomic<bool> refused{false};
    std::thread       t([&] { refused.store(vexa_fifo_lite_get_tail(f) == nullptr); });
    // The close must find the producer already blocked; otherwise a refusal on entry would pass
    // the test too.
    ASSERT_TRUE(orv_testing::wait_until([&] {
        pthread_mutex_lock(&f->lock);
        bool const w = f->put_wait > 0;
        pthread_mutex_unlock(&f->lock);
        return w;
    }));
    vexa_fifo_lite_close(f);
    t.join();
    EXPECT_TRUE(refused.load());
    ASSERT_NE(nullptr, vexa_fifo_lite_get_head(f));
    vexa_fifo_lite_pop_head(f);
    EXPECT_EQ(-EINVAL, vexa_fifo_lite_destroy(nullptr));
    EXPECT_EQ(0, vexa_fifo_lite_destroy(f));
}

} // namespace

#include "orvane_service_thd.hpp"

#include <gtest/gtest.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_uuid.hpp"
#include "pfs_test_callback.hpp"
#include "fake_vexa.hpp"

// The cache's own test harness: a registry over a private directory and a view of the
// cache's release point.
#include "cache_harness.hpp"

using orvane::ServiceThd;
using orv_testing::FakeVexa;

namespace {

const std::chrono::milliseconds kTimeout(10000);

const char* const kFlushed = "Service thread queue flushed.";

// Holds the service thread inside the group report while closed.
class Gate {
public:
    void close()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            open_ = true;
        }
        cond_.notify_all();
    }
    // Bounded, so a failing test cannot park the thread for good.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cond_.wait_for(lock, kTimeout, [this] { return open_; });
    }

private:
    std::mutex              mtx_;
    std::condition_variable cond_;
    bool                    open_ = true;
};

bool waits_on(const std::vector<orv_testing::PfsCall>& calls, xelt_pfs_instr_tag_t tag)
{
    for (const auto& c : calls) {
        if (c.type == XELT_PFS_INSTR_TYPE_CONDVAR && c.op == XELT_PFS_INSTR_OPS_WAIT &&
            c.tag == tag)
            return true;
    }
    return false;
}

class ServiceThdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = env_.open();
        vexa_.set_last_applied_hook([this](vexa_seqno_t) { gate_.pass(); });
        st_.reset(new ServiceThd(vexa_, *cache_));
    }

    void TearDown() override
    {
        gate_.open();
        st_.reset();
    }

    // Parks the thread inside the report of `seqno`, so that later posts pile up.
    void hold(vexa_seqno_t seqno)
    {
        size_t const before = vexa_.last_applied_calls().size();
        gate_.close();
        st_->report_last_committed(seqno);
        ASSERT_TRUE(vexa_.wait_last_applied_calls(before + 1, kTimeout));
    }

    std::future<void> async_flush(ServiceThd* st = nullptr)
    {
        if (st == nullptr) st = st_.get();
        return std::async(std::launch::async, [st] { st->flush(); });
    }

    // True when `f` ends in time; otherwise the test fails and the object is destroyed,
    // which wakes a stuck flush(), so the test still ends.
    bool finishes(std::future<void>& f)
    {
        if (f.wait_for(kTimeout) == std::future_status::ready) {
            f.get();
            return true;
        }
        ADD_FAILURE() << "flush() did not return";
        gate_.open();
        st_.reset();
        f.wait();
        return false;
    }

    void flush()
    {
        std::future<void> f = async_flush();
        ASSERT_TRUE(finishes(f));
    }

    // Ordered buffers first..last in the cache, as delivered write sets are.
    void fill(trovel::seqno_t first, trovel::seqno_t last)
    {
        for (trovel::seqno_t s = first; s <= last; ++s) {
            void* const p = cache_->malloc(64);
            ASSERT_NE(nullptr, p);
            cache_->seqno_assign(p, s, s - 1);
        }
    }

    trovel::seqno_t released() { return trovel::TrovelInspector(*cache_).seqno_released(); }

    trovel_testing::CacheEnv        env_;
    std::unique_ptr<trovel::Trovel> cache_;
    FakeVexa                        vexa_;
    Gate                            gate_;
    std::unique_ptr<ServiceThd>     st_;
};

TEST_F(ServiceThdTest, ReportsCoalesceToTheHighestAndResetLowersTheMark)
{
    hold(1);
    st_->report_last_committed(2);
    st_->report_last_committed(7);
    st_->report_last_committed(4);
    gate_.open();
    flush();
    EXPECT_EQ((std::vector<vexa_seqno_t>{1, 7}), vexa_.last_applied_calls());

    // Not above what was posted: nothing to do.
    st_->report_last_committed(7);
    st_->report_last_committed(5);
    flush();
    EXPECT_EQ((std::vector<vexa_seqno_t>{1, 7}), vexa_.last_applied_calls());

    // A new connection reports whatever comes first.
    st_->reset();
    st_->report_last_committed(3);
    flush();
    EXPECT_EQ((std::vector<vexa_seqno_t>{1, 7, 3}), vexa_.last_applied_calls());
}

TEST_F(ServiceThdTest, ReleasesCoalesceAndResetKeepsTheReleaseMark)
{
    fill(1, 10);
    hold(1);
    st_->release_seqno(3);
    st_->release_seqno(6);
    st_->release_seqno(4);
    gate_.open();
    flush();
    EXPECT_EQ(6, released());

    // A new history in the cache: a release at or below the old mark must not touch it,
    // not even after reset().
    cache_->seqno_reset(ov::UUID(nullptr, 0), -1);
    fill(1, 10);
    st_->reset();
    st_->release_seqno(6);
    st_->release_seqno(5);
    flush();
    EXPECT_EQ(trovel::SEQNO_NONE, released());

    st_->release_seqno(8);
    flush();
    EXPECT_EQ(8, released());
}

TEST_F(ServiceThdTest, FlushWithNothingPendingMakesOnePass)
{
    orv_testing::LogCapture cap;
    flush();
    EXPECT_EQ(1u, cap.count(OV_LOG_INFO, kFlushed));
    EXPECT_TRUE(vexa_.last_applied_calls().empty());
}

TEST_F(ServiceThdTest, FlushWaitsForReportThenRelease)
{
    fill(1, 10);
    hold(1);
    st_->report_last_committed(5);
    st_->release_seqno(10);

    trovel::seqno_t released_at_report = -2;
    vexa_.set_last_applied_hook([&](vexa_seqno_t s) {
        if (s == 5) released_at_report = released();
    });

    orv_testing::LogCapture cap;
    std::future<void>       f = async_flush();
    gate_.open();
    ASSERT_TRUE(finishes(f));

    EXPECT_EQ((std::vector<vexa_seqno_t>{1, 5}), vexa_.last_applied_calls());
    EXPECT_LT(released_at_report, 10);
    EXPECT_GE(released_at_report, trovel::SEQNO_NONE);
    EXPECT_EQ(10, released());
    EXPECT_EQ(1u, cap.count(OV_LOG_INFO, kFlushed));
}

TEST_F(ServiceThdTest, FailedReportWarnsOnceAndTheThreadGoesOn)
{
    orv_testing::LogCapture cap;
    vexa_.set_last_applied_result(-ENOTCONN);
    st_->report_last_committed(42);
    flush();

    std::string const warn =
        std::string("Failed to report last committed 42, -107 (") + ::strerror(ENOTCONN) + ")";
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, warn));

    // Not retried on its own: the failed seqno stays the mark.
    st_->report_last_committed(42);
    vexa_.set_last_applied_result(0);
    st_->report_last_committed(43);
    flush();
    EXPECT_EQ((std::vector<vexa_seqno_t>{42, 43}), vexa_.last_applied_calls());
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "Failed to report last committed"));
}

TEST_F(ServiceThdTest, ResetDropsPendingWorkButNotAWaitingFlush)
{
    hold(1);
    st_->report_last_committed(9);

    orv_testing::PfsRecorder rec;
    std::future<void>        f = async_flush();
    ASSERT_TRUE(rec.wait_for(
        [](const std::vector<orv_testing::PfsCall>& c) {
            return waits_on(c, XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR);
        },
        kTimeout));

    st_->reset();
    gate_.open();
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ((std::vector<vexa_seqno_t>{1}), vexa_.last_applied_calls());
}

TEST_F(ServiceThdTest, FlushReturnsAtOnceWhileTheObjectIsDestroyed)
{
    hold(1);
    st_->report_last_committed(2);

    orv_testing::PfsRecorder rec;
    ServiceThd* const        st      = st_.get();
    std::future<void>        waiting = async_flush();
    ASSERT_TRUE(rec.wait_for(
        [](const std::vector<orv_testing::PfsCall>& c) {
            return waits_on(c, XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR);
        },
        kTimeout));

    // The destructor joins the thread, which stays parked until the gate opens: both
    // flush() calls must return before that.
    std::unique_ptr<ServiceThd> doomed(std::move(st_));
    std::future<void> destroyed = std::async(std::launch::async, [&doomed] { doomed.reset(); });

    bool const first_returned = waiting.wait_for(kTimeout) == std::future_status::ready;
    EXPECT_TRUE(first_returned);
    if (first_returned) {
        std::future<void> late = async_flush(st);
        EXPECT_EQ(std::future_status::ready, late.wait_for(kTimeout));
        gate_.open();
        late.wait();
    }
    gate_.open();
    destroyed.wait();
    waiting.wait();
    // The pending report was dropped.
    EXPECT_EQ((std::vector<vexa_seqno_t>{1}), vexa_.last_applied_calls());
}

// The thread's last pass and a woken flush() caller race for the mutex while the
// destructor waits; whichever wins, both the caller and the destructor must return.
TEST_F(ServiceThdTest, DestructionRacingTheLastPassReleasesFlushCallers)
{
    st_.reset();
    for (int i = 0; i < 100 && !HasFailure(); ++i) {
        std::unique_ptr<ServiceThd> st(new ServiceThd(vexa_, *cache_));
        size_t const                before = vexa_.last_applied_calls().size();
        gate_.close();
        st->report_last_committed(1);
        ASSERT_TRUE(vexa_.wait_last_applied_calls(before + 1, kTimeout));
        st->report_last_committed(2); // pending: the last pass may or may not make it

        std::future<void> waiting;
        {
            orv_testing::PfsRecorder rec;
            waiting = async_flush(st.get());
            ASSERT_TRUE(rec.wait_for(
                [](const std::vector<orv_testing::PfsCall>& c) {
                    return waits_on(c, XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR);
                },
                kTimeout));
        }
        std::future<void> destroyed = std::async(std::launch::async, [&st] { st.reset(); });
        gate_.open();

        bool const done = destroyed.wait_for(kTimeout) == std::future_status::ready &&
                          waiting.wait_for(kTimeout) == std::future_status::ready;
        if (!done) {
            // Nothing left to wake them: end here rather than hang.
            std::fprintf(stderr, "destruction or flush() stuck in round %d\n", i);
            std::abort();
        }
    }
}

TEST_F(ServiceThdTest, InstrumentsItsMutexConditionsAndThread)
{
    st_.reset();
    std::vector<orv_testing::PfsCall> calls;
    {
        orv_testing::PfsRecorder rec;
        {
            ServiceThd st(vexa_, *cache_);
        }
        calls = rec.calls();
    }

    struct Expected {
        xelt_pfs_instr_type_t type;
        xelt_pfs_instr_tag_t  tag;
    };
    const Expected expected[] = {
        {XELT_PFS_INSTR_TYPE_MUTEX, XELT_PFS_INSTR_TAG_SERVICE_THD_MUTEX},
        {XELT_PFS_INSTR_TYPE_CONDVAR, XELT_PFS_INSTR_TAG_SERVICE_THD_CONDVAR},
        {XELT_PFS_INSTR_TYPE_CONDVAR, XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR},
        {XELT_PFS_INSTR_TYPE_THREAD, XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD},
    };
    for (const Expected& e : expected) {
        for (xelt_pfs_instr_ops_t op : {XELT_PFS_INSTR_OPS_INIT, XELT_PFS_INSTR_OPS_DESTROY}) {
            size_t n = 0;
            for (const auto& c : calls) {
                if (c.type == e.type && c.tag == e.tag && c.op == op) ++n;
            }
            EXPECT_EQ(1u, n) << "type " << e.type << " tag " << e.tag << " op " << op;
        }
    }
}

// A system out of threads, through the starter seam.
int refuse_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(ServiceThdStart, FailedStartFailsConstruction)
{
    trovel_testing::CacheEnv        env;
    std::unique_ptr<trovel::Trovel> cache = env.open();
    FakeVexa                        vexa;
    orv_testing::expect_error([&] { ServiceThd st(vexa, *cache, refuse_start); }, EAGAIN,
                              "Failed to start service thread");
    EXPECT_TRUE(vexa.last_applied_calls().empty());
}

} // namespace

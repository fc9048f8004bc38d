// Timed waits and retry pauses under the simulated clock: a wait with a deadline ends
// when simulated time reaches it (moving the clock wakes it), never at once and never by
// the real clock; a signal still ends it early; switching the clock off sends waits back
// to the real clock; pauses go through the replaceable process-wide sleeper.

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_lock_step.h"
#include "ov_mutex.hpp"
#include "ov_sleep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include "sim_time.hpp"
#include "wait_until.hpp"

namespace {

using ov::datetime::Date;
using ov::datetime::Period;
using ov::datetime::SimClock;
using orv_testing::SimTime;

constexpr std::chrono::milliseconds kTimeout(10000);

// A mutex and condition of either kind, and one timed wait on them.
struct Waitable {
    virtual ~Waitable() noexcept(false) = default;
    // Waits once with the lock of this mutex held by the caller's scope.
    virtual void wait_once(const Date& deadline) = 0;
    virtual void set_and_signal(std::atomic<bool>& flag) = 0;
    virtual bool wait_for(std::atomic<bool>& flag, const Date& deadline) = 0;
};

template <typename M, typename C> struct WaitableOf : Waitable {
    WaitableOf() : m(), c() {}
    WaitableOf(xelt_pfs_instr_tag_t mt, xelt_pfs_instr_tag_t ct) : m(mt), c(ct) {}

    void wait_once(const Date& deadline) override
    {
        ov::Lock l(m);
        l.wait(c, deadline);
    }
    void set_and_signal(std::atomic<bool>& flag) override
    {
        ov::Lock l(m);
        flag = true;
        c.signal();
    }
    // True when flag was set, false when the deadline came first.  A plain wait throws
    // ETIMEDOUT then; an instrumented one returns without telling, so the clock is
    // checked as its callers do.
    bool wait_for(std::atomic<bool>& flag, const Date& deadline) override
    {
        ov::Lock l(m);
        try {
            while (!flag) {
                if (Date::calendar() >= deadline) return false;
                l.wait(c, deadline);
            }
            return true;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(ETIMEDOUT, e.get_errno());
            return false;
        }
    }

    M m;
    C c;
};

typedef WaitableOf<ov::Mutex, ov::Cond> Plain;

struct Instrumented : WaitableOf<ov::MutexWithPFS, ov::CondWithPFS> {
    Instrumented()
        : WaitableOf(XELT_PFS_INSTR_TAG_PROFILE_MUTEX, XELT_PFS_INSTR_TAG_PRODCONS_CONDVAR)
    {}
};

struct Kind {
    const char*                               name;
    std::function<std::unique_ptr<Waitable>()> make;
};

const Kind kKinds[] = {
    {"plain", [] { return std::unique_ptr<Waitable>(new Plain); }},
    {"instrumented", [] { return std::unique_ptr<Waitable>(new Instrumented); }},
};

// The waiting thread's verdict: -1 while it waits, 1 woken by the flag, 0 timed out.
class Waiter {
public:
    Waiter(Waitable& w, const Date& deadline)
        : result_(-1), thread_([this, &w, deadline] { result_ = w.wait_for(flag, deadline); })
    {}
    ~Waiter()
    {
        if (thread_.joinable()) thread_.join();
    }
    int  result() const { return result_; }
    int  join()
    {
        thread_.join();
        return result_;
    }
    std::atomic<bool> flag{false};

private:
    std::atomic<int> result_;
    std::thread      thread_;
};

TEST(SimClockWait, EndsWhenSimulatedTimeReachesTheDeadline)
{
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Waitable> w = k.make();
        SimTime                   sim;
        // By the real clock this deadline passed long ago.
        Waiter waiter(*w, Date::calendar() + Period("PT1S"));
        ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));

        sim.advance(Period("PT0.999S"));
        // Woken by the change, it finds the deadline ahead and waits again.
        ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));
        EXPECT_EQ(-1, waiter.result());

        sim.advance(Period("PT0.001S"));
        EXPECT_EQ(0, waiter.join());
        EXPECT_EQ(0u, SimClock::waiting());
    }
}

TEST(SimClockWait, SignalEndsTheWaitWithoutMovingTheClock)
{
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Waitable> w = k.make();
        SimTime                   sim;
        long long const           start = sim.now();
        Waiter                    waiter(*w, Date::calendar() + Period("PT1S"));
        ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));
        w->set_and_signal(waiter.flag);
        EXPECT_EQ(1, waiter.join());
        EXPECT_EQ(start, sim.now());
    }
}

TEST(SimClockWait, DeadlineAlreadyReachedReturnsAtOnce)
{
    SimTime sim;
    Plain   p;
    for (const Date& deadline : {Date::calendar(), Date::calendar() - Period("PT1S")}) {
        ov::Lock l(p.m);
        try {
            l.wait(p.c, deadline);
            ADD_FAILURE() << "no timeout";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(ETIMEDOUT, e.get_errno());
        }
    }
    Instrumented i;
    i.wait_once(Date::calendar()); // returns: nothing to wait for
    EXPECT_EQ(0u, SimClock::waiting());
}

TEST(SimClockWait, SwitchingTheClockOffHandsWaitsToTheRealClock)
{
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Waitable> w = k.make();
        std::unique_ptr<SimTime>  sim(new SimTime);
        // Simulated deadline: far in the real past, so the real clock ends the wait.
        Waiter waiter(*w, Date::calendar() + Period("PT1S"));
        ASSERT_TRUE(sim->wait_for_waiters(1, kTimeout));
        sim.reset();
        EXPECT_EQ(0, waiter.join());
    }
}

TEST(SimClockWait, RawConditionWaitFollowsTheSimulatedClock)
{
    SimTime         sim;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t  c = PTHREAD_COND_INITIALIZER;
    Date const      deadline = Date::calendar() + Period("PT0.01S");
    std::atomic<int> err{-1};
    std::thread      t([&] {
        pthread_mutex_lock(&m);
        int e;
        while ((e = ov::cond_timed_wait(c, m, deadline)) == 0) {}
        pthread_mutex_unlock(&m);
        err = e;
    });
    ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));
    EXPECT_EQ(-1, err.load());
    sim.advance(Period("PT0.02S"));
    t.join();
    EXPECT_EQ(ETIMEDOUT, err.load());
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
}

TEST(SimClockWait, LockStepContinuerTimesOutInSimulatedTime)
{
    ov_lock_step_t ls;
    ov_lock_step_init(&ls);
    ov_lock_step_enable(&ls, true);
    {
        SimTime           sim;
        std::atomic<long> ret{-2};
        std::thread       t([&] { ret = ov_lock_step_cont(&ls, 100); });
        ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));
        sim.advance(Period("PT0.05S"));
        ASSERT_TRUE(sim.wait_for_waiters(1, kTimeout));
        EXPECT_EQ(-2, ret.load());
        sim.advance(Period("PT0.05S"));
        t.join();
        EXPECT_EQ(0, ret.load()); // no waiter came
    }
    ov_lock_step_destroy(&ls); // real clock again: its quiet period passes by itself
}

class CountingSleeper : public ov::Sleeper {
public:
    void sleep(const Period& p) override { total += p.get_nsecs(); }
    std::atomic<long long> total{0};
};

TEST(Sleeper, PausesGoThroughTheInstalledSleeper)
{
    CountingSleeper counting;
    ov::Sleeper* const before = ov::set_sleeper(&counting);
    EXPECT_EQ(nullptr, before); // the real-time one
    ov::sleep_for(Period("PT1H"));
    ov::sleep_for(Period("PT2S"));
    EXPECT_EQ(Period("PT1H2S").get_nsecs(), counting.total.load());

    {
        // The recorder replaces it for its lifetime and advances the simulated clock.
        SimTime                    sim;
        orv_testing::SleepRecorder rec;
        long long const            start = sim.now();
        ov::sleep_for(Period("PT0.01S"));
        EXPECT_EQ(std::vector<Period>{Period("PT0.01S")}, rec.pauses());
        EXPECT_EQ(start + Period("PT0.01S").get_nsecs(), sim.now());
    }
    EXPECT_EQ(&counting, ov::set_sleeper(nullptr));
    ov::sleep_for(Period(1)); // the real one: returns
    EXPECT_EQ(Period("PT1H2S").get_nsecs(), counting.total.load());
}

} // namespace

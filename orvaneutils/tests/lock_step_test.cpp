#include "ov_lock_step.h"

#include <gtest/gtest.h>

#include "wait_until.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// A lock step for one test, destroyed at the end (which lets any blocked waiter go).
struct LockStep {
    explicit LockStep(bool enable)
    {
        ov_lock_step_init(&ls);
        ov_lock_step_enable(&ls, enable);
    }
    ~LockStep() { ov_lock_step_destroy(&ls); }
    ov_lock_step_t ls;
};

int64_t read(ov_lock_step_t& ls, int64_t ov_lock_step_t::*field)
{
    pthread_mutex_lock(&ls.mtx);
    int64_t const v = ls.*field;
    pthread_mutex_unlock(&ls.mtx);
    return v;
}

// Polls until `field` reaches `value` (bounded).
bool reaches(ov_lock_step_t& ls, int64_t ov_lock_step_t::*field, int64_t value)
{
    return orv_testing::wait_until([&] { return read(ls, field) == value; });
}

TEST(OvLockStep, DisabledNeverBlocks)
{
    LockStep l(false);
    ov_lock_step_wait(&l.ls);
    EXPECT_EQ(-1, ov_lock_step_cont(&l.ls, 0));
    EXPECT_EQ(-1, ov_lock_step_cont(&l.ls, -1));
    EXPECT_EQ(0, l.ls.wait);
    EXPECT_EQ(0, l.ls.cont);
}

TEST(OvLockStep, ContWithoutWaiter)
{
    LockStep l(true);
    EXPECT_EQ(0, ov_lock_step_cont(&l.ls, 0));
    EXPECT_EQ(0, ov_lock_step_cont(&l.ls, 20)); // times out
    EXPECT_EQ(0, l.ls.cont);
}

TEST(OvLockStep, ContLetsBlockedWaitersGoOneByOne)
{
    std::future<void> w1, w2; // joined after `l` is destroyed, which lets them go
    LockStep l(true);
    w1 = std::async(std::launch::async, [&] { ov_lock_step_wait(&l.ls); });
    w2 = std::async(std::launch::async, [&] { ov_lock_step_wait(&l.ls); });
    ASSERT_TRUE(reaches(l.ls, &ov_lock_step_t::wait, 2));
    EXPECT_EQ(2, ov_lock_step_cont(&l.ls, 0));
    EXPECT_EQ(1, ov_lock_step_cont(&l.ls, 0));
    EXPECT_EQ(std::future_status::ready, w1.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(std::future_status::ready, w2.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(0, ov_lock_step_cont(&l.ls, 0));
}

TEST(OvLockStep, WaiterLetsBlockedContinuerGo)
{
    for (long timeout : {-1L, 5000L}) {
        LockStep l(true);
        auto c = std::async(std::launch::async, [&] { return ov_lock_step_cont(&l.ls, timeout); });
        ASSERT_TRUE(reaches(l.ls, &ov_lock_step_t::cont, 1)) << timeout;
        ov_lock_step_wait(&l.ls);
        EXPECT_EQ(1, c.get()) << timeout;
        EXPECT_EQ(0, l.ls.cont);
    }
}

TEST(OvLockStep, DestroyLetsWaitersGoEvenWhenDisabled)
{
    for (bool disable : {false, true}) {
        ov_lock_step_t ls;
        ov_lock_step_init(&ls);
        ov_lock_step_enable(&ls, true);
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { ov_lock_step_wait(&ls); });
        ASSERT_TRUE(reaches(ls, &ov_lock_step_t::wait, 3));
        if (disable) ov_lock_step_enable(&ls, false);
        ov_lock_step_destroy(&ls);
        for (auto& t : waiters) t.join();
    }
}

// The waiter announces step i and waits; the continuer lets it go once per step.  In
// lock step the waiter is never behind the continuer nor more than one step ahead,
// spurious wake-ups notwithstanding.
TEST(OvLockStep, HandsOverInLockStep)
{
    constexpr int steps = 2000;
    ov_lock_step_t ls;
    ov_lock_step_init(&ls);
    ov_lock_step_enable(&ls, true);
    std::atomic<int>  announced{0};
    std::atomic<bool> stop{false};

    std::thread waker([&] {
        while (!stop) {
            pthread_mutex_lock(&ls.mtx);
            pthread_cond_broadcast(&ls.cond);
            pthread_mutex_unlock(&ls.mtx);
            std::this_thread::yield();
        }
    });
    std::thread waiter([&] {
        for (int i = 1; i <= steps; ++i) {
            announced = i;
            ov_lock_step_wait(&ls);
        }
    });

    [&] {
        for (int i = 1; i <= steps; ++i) {
            long const ret = ov_lock_step_cont(&ls, 5000);
            ASSERT_EQ(1, ret) << "step " << i;
            int const a = announced;
            ASSERT_TRUE(a == i || a == i + 1) << "step " << i << " announced " << a;
        }
        EXPECT_EQ(0, read(ls, &ov_lock_step_t::wait));
        EXPECT_EQ(0, read(ls, &ov_lock_step_t::cont));
    }();

    // After a failure the waiter may still be blocked: destroy lets it go.
    ov_lock_step_enable(&ls, false);
    stop = true;
    waker.join();
    ov_lock_step_destroy(&ls);
    waiter.join();
}

} // namespace

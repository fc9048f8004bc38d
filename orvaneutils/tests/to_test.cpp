/*
 * Exercises a window that lets threads through a critical section in the order of their sequence
 * numbers. A thread grabs its number, waits until every earlier one was released or cancelled, and
 * then releases it, which moves the window on past cancelled numbers. Other threads may cancel or
 * interrupt a waiting number. The tests park grabs on helper threads, check slot states and
 * results, and finish with randomized runs under spurious wake-ups. Any waiting thread must be let
 * go before the window is destroyed.
 */
#include "ov_to.h"

#include "log_capture.hpp"
#include "ov_log.h"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include "wait_until.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns a window for one test; destroys it (which must succeed) at the end.
struct Window {
    // The number given as first is the first that can be granted, so ov_to_seqno starts one below
    // it: 6 for a window created at 7.
    Window(int len, ov_seqno_t first) : to(ov_to_create(len, first)) {}
    ~Window()
    {
        // Creation returns null for a length that is not positive, and then there is nothing to
        // destroy. The check on the result also catches a thread that still waits, since
        // destroying then gives -EBUSY.
        if (to) {
            EXPECT_EQ(0, ov_to_destroy(&to));
        }
    }
    ov_to_t* to;
};

// Reads the state of a number's slot under the window's lock, which the caller must not hold. The
// length is a power of two, so the mask picks the slot: with 8 slots, 103 & 7 is slot 7. Numbers a
// whole length apart share a slot, so the answer is about s only while s is the number using it.
waiter_state_t state_of(ov_to_t* to, ov_seqno_t s)
{
    pthread_mutex_lock(&to->lock);
    waiter_state_t const st = to->queue[static_cast<size_t>(s) & to->qmask].state;
    pthread_mutex_unlock(&to->lock);
    return st;
}

// Starting a thread does not mean that its grab waits yet. Tests call this before they cancel,
// interrupt or release, because the same call made before the grab would take another path.
bool waits(ov_to_t* to, ov_seqno_t s)
{
    return orv_testing::wait_until([&] { return state_of(to, s) == WAIT; });
}

// The async policy forces a real thread; a deferred call would run only inside get() and never be
// seen waiting. The future's destructor joins the thread, so the number has to be granted,
// cancelled or interrupted before the test ends.
std::future<int> grab_async(ov_to_t* to, ov_seqno_t s)
{
    return std::async(std::launch::async, [to, s] { return ov_to_grab(to, s); });
}

TEST(OvTo, CreateRoundsUpToPowerOfTwo)
{
    struct Case {
        int     len;
        ssize_t qlen;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{8, 8},
                          Case{9, 16}}) {
        Window w(c.len, 7);
        ASSERT_NE(nullptr, w.to) << c.len;
        EXPECT_EQ(c.qlen, w.to->qlen) << c.len;
        EXPECT_EQ(static_cast<size_t>(c.qlen - 1), w.to->qmask) << c.len;
        EXPECT_EQ(6, ov_to_seqno(w.to));
    }

    orv_testing::LogCapture cap;
    EXPECT_EQ(nullptr, ov_to_create(0, 0));
    EXPECT_EQ(nullptr, ov_to_create(-3, 0));
    ASSERT_EQ(2u, cap.lines().size());
    EXPECT_EQ(OV_LOG_ERROR, cap.lines()[0].first);
    EXPECT_TRUE(cap.contains("Negative length parameter: 0"));
    EXPECT_TRUE(cap.contains("Negative length parameter: -3"));
}

TEST(OvTo, GrabWaitsUntilEveryEarlierNumberLeft)
{
    Window w(5, 100);
    ASSERT_EQ(8, w.to->qlen);
    EXPECT_EQ(0, ov_to_grab(w.to, 100));
    // The 8 slots cover 100 to 107; 108 would need the slot that 100 holds.
    EXPECT_EQ(-EAGAIN, ov_to_grab(w.to, 108));

    auto grab103 = grab_async(w.to, 103);
    ASSERT_TRUE(waits(w.to, 103));
    orv_testing::LogCapture quiet;
    EXPECT_EQ(0, ov_to_cancel(w.to, 101));
    EXPECT_EQ(0, ov_to_self_cancel(w.to, 102));
    // Cancelling 101 and 102 succeeds out of turn but moves nothing while 100 is held: 103 keeps
    // waiting and the last passed number stays 99.
    EXPECT_EQ(WAIT, state_of(w.to, 103));
    EXPECT_EQ(99, ov_to_seqno(w.to));

    // This one release carries the window from 99 past 100 and both cancelled numbers to 102,
    // which makes 103 the current number.
    EXPECT_EQ(0, ov_to_release(w.to, 100));
    EXPECT_EQ(0, grab103.get());
    EXPECT_EQ(102, ov_to_seqno(w.to));
    EXPECT_EQ(HOLDER, state_of(w.to, 103));
    // A passed slot goes back to RELEASED, ready for the number one length further on, here 109.
    EXPECT_EQ(RELEASED, state_of(w.to, 101));
    EXPECT_EQ(0, ov_to_release(w.to, 103));
    EXPECT_EQ(103, ov_to_seqno(w.to));
}

TEST(OvTo, ReleasePastCancelledNumberWakesTheNext)
{
    Window w(4, 100);
    ASSERT_EQ(0, ov_to_grab(w.to, 100));
    auto grab102 = grab_async(w.to, 102);
    ASSERT_TRUE(waits(w.to, 102));
    EXPECT_EQ(0, ov_to_cancel(w.to, 101));
    EXPECT_EQ(0, ov_to_release(w.to, 100));
    EXPECT_EQ(0, grab102.get());
    // 101 was skipped, while 102 is held and does not count as passed until its release.
    EXPECT_EQ(101, ov_to_seqno(w.to));
    // A cancelled number may be released early (its owner acknowledges it).
    EXPECT_EQ(0, ov_to_cancel(w.to, 103));
    EXPECT_EQ(0, ov_to_release(w.to, 103));
    EXPECT_EQ(0, ov_to_release(w.to, 102));
    // Releasing 102 also skips the cancelled 103.
    EXPECT_EQ(103, ov_to_seqno(w.to));
}

TEST(OvTo, PassedNumbers)
{
    Window w(4, 98);
    for (ov_seqno_t s : {98, 99}) {
        ASSERT_EQ(0, ov_to_grab(w.to, s));
        ASSERT_EQ(0, ov_to_release(w.to, s));
    }
    EXPECT_EQ(-ECANCELED, ov_to_grab(w.to, 99));
    EXPECT_EQ(99, ov_to_seqno(w.to));
    EXPECT_EQ(0, ov_to_release(w.to, 99));      // already released: nothing happens
    EXPECT_EQ(0, ov_to_self_cancel(w.to, 98)); // nothing happens either
    EXPECT_EQ(99, ov_to_seqno(w.to));
    // With 99 passed, the four slots cover 100 to 103, so 104 is one too far.
    EXPECT_EQ(-EAGAIN, ov_to_release(w.to, 104));
    EXPECT_EQ(-EAGAIN, ov_to_self_cancel(w.to, 104));
    EXPECT_EQ(0, ov_to_self_cancel(w.to, 100)); // the current number: the window moves
    EXPECT_EQ(100, ov_to_seqno(w.to));
}

TEST(OvTo, InterruptedWaiterMayGrabAgain)
{
    Window w(8, 100);
    auto grab103 = grab_async(w.to, 103);
    ASSERT_TRUE(waits(w.to, 103));
    EXPECT_EQ(0, ov_to_interrupt(w.to, 103));
    EXPECT_EQ(-EINTR, grab103.get());
    // An interrupt does not use the number up: its slot is free again and the number can be
    // grabbed later.
    EXPECT_EQ(RELEASED, state_of(w.to, 103));

    // Interrupted before its grab: that grab returns -EINTR once.
    EXPECT_EQ(0, ov_to_interrupt(w.to, 100));
    EXPECT_EQ(-EINTR, ov_to_grab(w.to, 100));
    EXPECT_EQ(0, ov_to_grab(w.to, 100));

    grab103 = grab_async(w.to, 103);
    ASSERT_TRUE(waits(w.to, 103));
    for (ov_seqno_t s : {100, 101, 102}) {
        // 100 is already held from the grab above, so only 101 and 102 need one. The release of
        // 102 lets 103 in.
        if (s != 100) {
            ASSERT_EQ(0, ov_to_grab(w.to, s));
        }
        ASSERT_EQ(0, ov_to_release(w.to, s));
    }
    EXPECT_EQ(0, grab103.get());
    EXPECT_EQ(0, ov_to_release(w.to, 103));
}

TEST(OvTo, InterruptResults)
{
    Window w(4, 10);
    // Puts the slots into the states the table needs: 10 passed, 11 held, 12 cancelled and 13
    // interrupted before any grab. The window then covers 11 to 14, which leaves 15 beyond it.
    ASSERT_EQ(0, ov_to_grab(w.to, 10));
    ASSERT_EQ(0, ov_to_release(w.to, 10));
    ASSERT_EQ(0, ov_to_grab(w.to, 11));
    ASSERT_EQ(0, ov_to_self_cancel(w.to, 12));
    ASSERT_EQ(0, ov_to_interrupt(w.to, 13));

    ov_conf_debug_on();
    orv_testing::LogCapture cap;
    struct Case {
        ov_seqno_t  s;
        int         ret;
        const char* line;
    };
    for (const Case& c :
         {Case{10, -ERANGE, "trying to interrupt used seqno: cancel seqno = 10, TO seqno = 11"},
          Case{11, -ERANGE, "trying to interrupt in use seqno: seqno = 11, TO seqno = 11"},
          Case{12, -ERANGE, "trying to interrupt canceled seqno: seqno = 12, TO seqno = 11"},
          Case{13, 0, "TO waiter interrupt already seqno: seqno = 13, TO seqno = 11"},
          Case{15, -EAGAIN, nullptr}}) {
        cap.clear();
        EXPECT_EQ(c.ret, ov_to_interrupt(w.to, c.s)) << c.s;
        // A null line means that the call must log nothing at all.
        if (c.line) {
            EXPECT_TRUE(cap.contains(c.line)) << c.s;
        } else {
            EXPECT_TRUE(cap.lines().empty()) << c.s;
        }
    }
    ov_conf_debug_off();
    EXPECT_EQ(0, ov_to_release(w.to, 11)); // skips the cancelled 12
    EXPECT_EQ(12, ov_to_seqno(w.to));
    // Two interrupts of 13, in the setup and in the table, add up to a single -EINTR; the next
    // grab succeeds.
    EXPECT_EQ(-EINTR, ov_to_grab(w.to, 13));
    EXPECT_EQ(0, ov_to_grab(w.to, 13));
    EXPECT_EQ(0, ov_to_release(w.to, 13));
}

TEST(OvTo, CancelResults)
{
    Window w(4, 0);
    orv_testing::LogCapture cap;
    // 4 and 5 share slots with 0 and 1: refusing them keeps those slots intact.
    EXPECT_EQ(-EAGAIN, ov_to_cancel(w.to, 4));
    EXPECT_EQ(RELEASED, state_of(w.to, 0));
    EXPECT_EQ(0, ov_to_grab(w.to, 0));

    auto grab1 = grab_async(w.to, 1);
    ASSERT_TRUE(waits(w.to, 1));
    EXPECT_EQ(-EAGAIN, ov_to_cancel(w.to, 5));
    EXPECT_EQ(WAIT, state_of(w.to, 1));

    // The holder has to leave by releasing. The logged states are the numeric values of the enum:
    // 0 for the holder here, 4 for a released slot below.
    EXPECT_EQ(-ECANCELED, ov_to_cancel(w.to, 0));
    EXPECT_TRUE(cap.contains("tried to cancel current TO holder, state 0 seqno 0"));
    EXPECT_EQ(0, ov_to_release(w.to, 0));
    EXPECT_EQ(0, grab1.get());
    EXPECT_EQ(-ECANCELED, ov_to_cancel(w.to, 0));
    EXPECT_TRUE(cap.contains("trying to cancel used seqno: state 4 cancel seqno = 0, "
                             "TO seqno = 1"));
    EXPECT_EQ(0, ov_to_release(w.to, 1));

    // A waiter whose number is cancelled gets -ECANCELED.
    auto grab3 = grab_async(w.to, 3);
    ASSERT_TRUE(waits(w.to, 3));
    EXPECT_EQ(0, ov_to_cancel(w.to, 3));
    EXPECT_EQ(-ECANCELED, grab3.get());
    // The waiter on 3 got its error without releasing anything. The release of 2 skips 3, which is
    // why the last passed number ends at 3.
    EXPECT_EQ(0, ov_to_grab(w.to, 2));
    EXPECT_EQ(0, ov_to_release(w.to, 2));
    EXPECT_EQ(3, ov_to_seqno(w.to));
}

TEST(OvTo, DestroyRefusedWhileThreadsWait)
{
    // A plain pointer is used instead of Window because the test itself calls destroy, first
    // refused and then successful.
    ov_to_t* to = ov_to_create(4, 100);
    ASSERT_NE(nullptr, to);
    ASSERT_EQ(0, ov_to_grab(to, 100));
    auto grab101 = grab_async(to, 101);
    ASSERT_TRUE(waits(to, 101));
    ov_to_t* const same = to;
    EXPECT_EQ(-EBUSY, ov_to_destroy(&to));
    // A refused destroy leaves the pointer and the window usable, so the waiter can still finish;
    // a successful one sets the pointer to null.
    EXPECT_EQ(same, to);
    EXPECT_EQ(4, to->qlen);
    EXPECT_EQ(0, ov_to_release(to, 100));
    EXPECT_EQ(0, grab101.get());
    EXPECT_EQ(0, ov_to_release(to, 101));
    EXPECT_EQ(0, ov_to_destroy(&to));
    EXPECT_EQ(nullptr, to);
}

TEST(OvToDeathTest, PrematureReleaseOfLiveNumberAborts)
{
    // The threadsafe style runs the statement in a freshly started copy of the test program, so it
    // does not depend on threads left in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2 lies inside the window but was neither grabbed nor cancelled. Releasing it early is an
    // error in the caller, unlike the early release of a cancelled number, which returns 0.
    EXPECT_DEATH(
        {
            ov_to_t* to = ov_to_create(4, 0);
            (void)ov_to_release(to, 2); // aborts
        },
        "Illegal state in premature release: 4");
}

// Wakes every slot's waiter for no reason until stopped, as spurious wake-ups would.
class SpuriousWaker {
public:
    explicit SpuriousWaker(ov_to_t* to)
        : to_(to), stop_(false), thread_([this] { run(); })
    {}
    ~SpuriousWaker()
    {
        // The flag must be set before the join, or run() would never return.
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        while (!stop_) {
            pthread_mutex_lock(&to_->lock);
            for (ssize_t i = 0; i < to_->qlen; ++i) {
                // A waiter woken here has to check its slot again and go back to waiting, as
                // nothing has changed for it.
                pthread_cond_broadcast(&to_->queue[i].cond);
            }
            pthread_mutex_unlock(&to_->lock);
            std::this_thread::yield();
        }
    }

    // Not owned: the window must outlive this object, so the tests close the waker's scope before
    // the window goes.
    ov_to_t*          to_;
    std::atomic<bool> stop_;
    // Declared last because members are initialized in this order: run() starts at once and reads
    // to_ and stop_.
    std::thread       thread_;
};

TEST(OvTo, SpuriousWakeupsKeepTheOrder)
{
    constexpr int owners = 4;
    constexpr int count  = 400;
    // As many slots as owners is enough: once a thread has released s, the window reaches at least
    // s + 4, its next number. Grabs here therefore never see -EAGAIN.
    Window w(owners, 0);
    std::vector<ov_seqno_t> entered;
    {
        SpuriousWaker waker(w.to);
        std::vector<std::thread> threads;
        for (int t = 0; t < owners; ++t) {
            threads.emplace_back([&, t] {
                for (ov_seqno_t s = t; s < count; s += owners) {
                    // Seqno order ends every earlier number's section before this one.
                    ASSERT_EQ(0, ov_to_grab(w.to, s));
                    entered.push_back(s);
                    ASSERT_EQ(0, ov_to_release(w.to, s));
                }
            });
        }
        // Joined inside the scope, so the waker keeps disturbing until the last number has passed.
        for (auto& th : threads) th.join();
    }
    ASSERT_EQ(static_cast<size_t>(count), entered.size());
    for (int i = 0; i < count; ++i) ASSERT_EQ(i, entered[i]);
}

// Owners pass their numbers in order while a disruptor cancels and interrupts numbers
// at random and a waker adds spurious wake-ups.  Exactly the numbers that were neither
// given up nor cancelled must pass, one at a time, in increasing order.
TEST(OvTo, RandomizedStress)
{
    orv_testing::TestSeed const seed;

    constexpr int owners = 4;
    constexpr int count  = 3000;
    Window w(owners, 0);
    orv_testing::LogCapture quiet; // cancels of held or passed numbers warn

    std::vector<ov_seqno_t> entered;
    // Number of threads between grab and release, which must never exceed one.
    std::atomic<int>        inside{0};
    std::atomic<int>        finished{0};
    // Guards the two sets below. The list of entered numbers needs no lock, because only the
    // current holder appends to it.
    std::mutex              sets_mutex;
    std::set<ov_seqno_t>    given_up;
    std::set<ov_seqno_t>    cancelled;

    {
        SpuriousWaker waker(w.to);
        std::vector<std::thread> threads;
        for (int t = 0; t < owners; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has its own generator, since sharing one would need locking; the
                // different offsets give them different sequences from one seed.
                std::mt19937 rng(seed + static_cast<uint32_t>(t));
                // Lives outside the loop because the guard refers to it and carries on from where
                // the thread stopped.
                ov_seqno_t s = t;
                // A failed assertion leaves the thread early: give up its remaining
                // numbers so that the others can finish.
                struct GiveUpRest {
                    ~GiveUpRest()
                    {
                        // After a normal run s has already reached count, so the loop does nothing
                        // and only the counter below goes up.
                        for (; s < count; s += owners) {
                            while (ov_to_self_cancel(to, s) == -EAGAIN) std::this_thread::yield();
                        }
                        // Counted on every way out, failed or not, since the disruptor runs until
                        // all owners have finished.
                        finished.fetch_add(1);
                    }
                    ov_to_t*          to;
                    ov_seqno_t&       s;
                    std::atomic<int>& finished;
                } const guard{w.to, s, finished};
                for (; s < count; s += owners) {
                    // Self-cancelling does not wait for the window, so the next number
                    // may lie beyond it for a while: -EAGAIN says to come back.
                    if (rng() % 8 == 0) {
                        int r;
                        while ((r = ov_to_self_cancel(w.to, s)) == -EAGAIN) {
                            std::this_thread::yield();
                        }
                        ASSERT_EQ(0, r);
                        std::lock_guard<std::mutex> l(sets_mutex);
                        // The disruptor may have cancelled the same number already. Both calls
                        // then return 0 and it lands in both sets, which does no harm, as either
                        // one excludes it.
                        given_up.insert(s);
                        continue;
                    }
                    int ret;
                    // -EINTR leaves the number live, so the grab is repeated. -EAGAIN comes after
                    // giving up a number out of turn: if 3 is given up while 0 is current, 7 lies
                    // beyond the window 0 to 3.
                    while ((ret = ov_to_grab(w.to, s)) == -EINTR || ret == -EAGAIN) {
                        std::this_thread::yield();
                    }
                    if (ret == 0) {
                        // fetch_add returns the value before the addition, so anything but 0 means
                        // that another thread is inside.
                        ASSERT_EQ(0, inside.fetch_add(1));
                        entered.push_back(s);
                        inside.fetch_sub(1);
                        ASSERT_EQ(0, ov_to_release(w.to, s));
                    } else {
                        ASSERT_EQ(-ECANCELED, ret) << s;
                        // Moves the window on when s is the current number.
                        ASSERT_EQ(0, ov_to_self_cancel(w.to, s));
                    }
                }
            });
        }
        threads.emplace_back([&] {
            std::mt19937 rng(seed + 1000);
            while (finished.load() < owners) {
                ov_seqno_t const base = ov_to_seqno(w.to) + 1;
                // Aims around the window: the offset runs from -2 to 9, so with 100 as the current
                // number s is between 98 and 109. Passed, held, waiting and too distant numbers
                // all get hit.
                ov_seqno_t const s = base - 2 + static_cast<ov_seqno_t>(rng() % (3 * owners));
                // Numbers from count on have no owner, and cancelling one could carry the window
                // past count - 1, which the last check would report.
                if (s < 0 || s >= count) continue;
                if (rng() % 2) {
                    int const ret = ov_to_cancel(w.to, s);
                    // Only a cancel that returns 0 promises that the number will not pass; refused
                    // ones must still enter.
                    if (ret == 0) {
                        std::lock_guard<std::mutex> l(sets_mutex);
                        cancelled.insert(s);
                    } else {
                        ASSERT_TRUE(ret == -ECANCELED || ret == -EAGAIN) << ret;
                    }
                } else {
                    int const ret = ov_to_interrupt(w.to, s);
                    // -ERANGE stands for a passed, held or cancelled number and -EAGAIN for one
                    // beyond the window.
                    ASSERT_TRUE(ret == 0 || ret == -ERANGE || ret == -EAGAIN) << ret;
                }
                std::this_thread::yield();
            }
        });
        for (auto& th : threads) th.join();
    }

    // Strictly increasing order also rules out a number that entered twice.
    for (size_t i = 1; i < entered.size(); ++i) ASSERT_LT(entered[i - 1], entered[i]);
    std::set<ov_seqno_t> expect;
    for (ov_seqno_t s = 0; s < count; ++s) {
        if (!given_up.count(s) && !cancelled.count(s)) expect.insert(s);
    }
    EXPECT_EQ(expect, std::set<ov_seqno_t>(entered.begin(), entered.end()));
    // The last passed number must be the highest one even if it was cancelled or given up, so no
    // number may leave the window stuck.
    EXPECT_EQ(count - 1, ov_to_seqno(w.to));
}

} // namespace

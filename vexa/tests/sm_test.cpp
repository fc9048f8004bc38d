// The send monitor: admission order, handles, interrupts, pause, close, timed waits.

#include "vexa_sm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "log_capture.hpp"
#include "ov_log.h"
#include "sim_time.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

struct SmFree {
    void operator()(vexa_sm_t* sm) const { vexa_sm_destroy(sm); }
};
using Sm = std::unique_ptr<vexa_sm_t, SmFree>;

// A sender in its own thread: enters (blocking or timed), records the result, and
// leaves when told to.
class Sender {
public:
    // With `work`: waits with it, so that the sender inside may take it over.
    Sender(vexa_sm_t* sm, bool block = true, vexa_sm_work* work = nullptr) : sm_(sm)
    {
        pthread_cond_init(&cond_, nullptr);
        th_ = std::thread([this, block, work] {
            long const r = vexa_sm_enter(sm_, &cond_, false, block, work);
            result_.store(r);
            done_.store(true);
            if (r == 0) {
                while (!leave_.load()) std::this_thread::yield();
                vexa_sm_leave(sm_);
            }
        });
    }
    ~Sender()
    {
        leave_.store(true);
        th_.join();
        pthread_cond_destroy(&cond_);
    }
    bool done() const { return done_.load(); }
    long result() const { return result_.load(); }
    void leave() { leave_.store(true); }
    pthread_cond_t* cond() { return &cond_; }

private:
    vexa_sm_t*        sm_;
    pthread_cond_t    cond_;
    std::atomic<long> result_{99};
    std::atomic<bool> done_{false};
    std::atomic<bool> leave_{false};
    std::thread       th_;
};

bool slot_waiting(vexa_sm_t* sm, uint64_t slot)
{
    pthread_mutex_lock(&sm->lock);
    bool const w = sm->wait_q[slot].wait;
    pthread_mutex_unlock(&sm->lock);
    return w;
}

int64_t entered(vexa_sm_t* sm)
{
    pthread_mutex_lock(&sm->lock);
    int64_t const e = sm->entered;
    pthread_mutex_unlock(&sm->lock);
    return e;
}

// The calling thread enters through vexa_sm_enter without a schedule.
long enter_here(vexa_sm_t* sm)
{
    pthread_cond_t c;
    pthread_cond_init(&c, nullptr);
    long const r = vexa_sm_enter(sm, &c, false, true);
    pthread_cond_destroy(&c);
    return r;
}

TEST(SendMonitor, CreateChecksItsArguments)
{
    struct Case {
        long        len, n;
        bool        ok;
        const char* msg;
    } const cases[] = {
        {65536, 1, true, nullptr},
        {2, 1, true, nullptr},
        {3, 1, false, "Monitor length parameter is not a power of 2: 3"},
        {1, 1, false, "Monitor length parameter is not a power of 2: 1"},
        {0, 1, false, "Monitor length parameter is not a power of 2: 0"},
        {4, 0, false, "Invalid monitor concurrency parameter: 0"},
    };
    for (const Case& c : cases) {
        orv_testing::LogCapture log;
        Sm const                sm(vexa_sm_create(c.len, c.n));
        EXPECT_EQ(c.ok, sm != nullptr) << c.len << "/" << c.n;
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << c.msg;
        }
        if (sm) {
            EXPECT_EQ(1u, sm->wait_q_head);
            EXPECT_EQ(0u, sm->wait_q_tail);
            EXPECT_EQ(1000000000, sm->wait_time);
        }
    }
}

TEST(SendMonitor, IdleEntersAtOnceAndTheSecondSenderWaitsWithHandleThree)
{
    Sm const sm(vexa_sm_create(8, 1));
    pthread_cond_t c;
    pthread_cond_init(&c, nullptr);
    ASSERT_EQ(0, vexa_sm_schedule(sm.get()));
    ASSERT_EQ(0, vexa_sm_enter(sm.get(), &c, true, true));

    // The second sender's schedule: slot 2, handle 3, the lock held for its enter.
    long h = -1;
    std::atomic<bool> in{false};
    std::thread t([&] {
        pthread_cond_t c2;
        pthread_cond_init(&c2, nullptr);
        h = vexa_sm_schedule(sm.get());
        long const r = vexa_sm_enter(sm.get(), &c2, true, true);
        EXPECT_EQ(0, r);
        in.store(true);
        vexa_sm_leave(sm.get());
        pthread_cond_destroy(&c2);
    });
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    EXPECT_EQ(3, h);
    EXPECT_FALSE(in.load());
    vexa_sm_leave(sm.get());
    t.join();
    EXPECT_TRUE(in.load());
    EXPECT_EQ(0, entered(sm.get()));
    pthread_cond_destroy(&c);
}

TEST(SendMonitor, InterruptedWaiterIsSkippedWhenTheHeadReachesIt)
{
    orv_testing::LogCapture log;
    ov_conf_debug_on();
    Sm const sm(vexa_sm_create(8, 1));
    ASSERT_EQ(0, enter_here(sm.get())); // slot 1, inside
    Sender b(sm.get());                 // slot 2, handle 3
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    Sender c(sm.get()); // slot 3, handle 4
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 3); }));

    EXPECT_EQ(0, vexa_sm_interrupt(sm.get(), 3));
    ASSERT_TRUE(wait_until([&] { return b.done(); }));
    EXPECT_EQ(-EINTR, b.result());
    // Handles that do not wait, or that no slot has.
    for (long h : {3L, 0L, 1L, -1L, 9L, 65537L}) EXPECT_EQ(-ESRCH, vexa_sm_interrupt(sm.get(), h)) << h;

    EXPECT_FALSE(c.done());
    vexa_sm_leave(sm.get());
    ASSERT_TRUE(wait_until([&] { return c.done(); }));
    EXPECT_EQ(0, c.result());
    EXPECT_TRUE(log.contains("Skipping interrupted: 2"));
    c.leave();
    ov_conf_debug_off();
}

TEST(SendMonitor, PauseHoldsTheNextSenderUntilContinue)
{
    orv_testing::LogCapture log;
    ov_conf_debug_on();
    Sm const sm(vexa_sm_create(8, 1));
    vexa_sm_continue(sm.get());
    EXPECT_TRUE(log.contains("Trying to continue unpaused monitor"));

    ASSERT_EQ(0, enter_here(sm.get()));
    vexa_sm_pause(sm.get());
    vexa_sm_leave(sm.get()); // the one inside leaves normally
    Sender b(sm.get());
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    EXPECT_FALSE(b.done());
    vexa_sm_continue(sm.get());
    ASSERT_TRUE(wait_until([&] { return b.done(); }));
    EXPECT_EQ(0, b.result());
    b.leave();
    ov_conf_debug_off();
}

TEST(SendMonitor, SpuriousWakeUpOfAWaiterAdmitsNobody)
{
    // Paused and nobody inside: a waiter woken without a hand-off must wait on.
    Sm const sm(vexa_sm_create(8, 1));
    vexa_sm_pause(sm.get());
    Sender b(sm.get()); // slot 1
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 1); }));
    pthread_mutex_lock(&sm->lock);
    sm->wait_q[1].cond = nullptr; // the waiter sets it again when it re-checks
    pthread_cond_signal(b.cond());
    pthread_mutex_unlock(&sm->lock);
    ASSERT_TRUE(wait_until([&] {
        pthread_mutex_lock(&sm->lock);
        bool const back = sm->wait_q[1].cond != nullptr;
        pthread_mutex_unlock(&sm->lock);
        return back;
    }));
    EXPECT_FALSE(b.done());
    EXPECT_EQ(0, entered(sm.get()));
    vexa_sm_continue(sm.get());
    ASSERT_TRUE(wait_until([&] { return b.done(); }));
    EXPECT_EQ(0, b.result());
    b.leave();
}

TEST(SendMonitor, CloseWhilePausedReleasesBothWaitersWithEbadfd)
{
    Sm const sm(vexa_sm_create(8, 1));
    vexa_sm_pause(sm.get());
    Sender b(sm.get());
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 1); }));
    Sender c(sm.get());
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    EXPECT_EQ(0, vexa_sm_close(sm.get()));
    ASSERT_TRUE(wait_until([&] { return b.done() && c.done(); }));
    EXPECT_EQ(-EBADFD, b.result());
    EXPECT_EQ(-EBADFD, c.result());
    EXPECT_EQ(0, sm->users);
    // Closed: schedules are refused silently; open again admits.
    EXPECT_EQ(-EBADFD, vexa_sm_schedule(sm.get()));
    EXPECT_EQ(-EBADFD, enter_here(sm.get()));
    EXPECT_EQ(0, vexa_sm_open(sm.get()));
    EXPECT_EQ(0, enter_here(sm.get()));
    vexa_sm_leave(sm.get());
}

TEST(SendMonitor, TimedWaitsAdaptTheirWaitTimeOnTheSimulatedClock)
{
    orv_testing::SimTime    sim;
    orv_testing::LogCapture log;
    ov_conf_debug_on();
    Sm const sm(vexa_sm_create(8, 1));
    vexa_sm_pause(sm.get());
    {
        Sender t(sm.get(), false); // slot 1: odd
        ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 1); }));
        ASSERT_TRUE(sim.wait_for_waiters(1, orv_testing::kWaitTimeout));
        sim.advance(ov::datetime::Period(1000000000));
        ASSERT_TRUE(wait_until([&] { return t.done(); }));
        EXPECT_EQ(-ETIMEDOUT, t.result());
    }
    EXPECT_EQ(2000000000, sm->wait_time);
    EXPECT_TRUE(log.contains("send monitor wait timed out, waited for"));
    {
        Sender t(sm.get(), false); // slot 2: even
        ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
        vexa_sm_continue(sm.get());
        ASSERT_TRUE(wait_until([&] { return t.done(); }));
        EXPECT_EQ(0, t.result());
        t.leave();
    }
    EXPECT_EQ(1333333333, sm->wait_time);

    // A long wait time that runs out is worth a warning; an even slot keeps it.
    vexa_sm_pause(sm.get());
    pthread_mutex_lock(&sm->lock);
    sm->wait_time = 10000000000LL;
    pthread_mutex_unlock(&sm->lock);
    log.clear();
    {
        Sender t(sm.get(), false); // slot 3
        ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 3); }));
        Sender u(sm.get(), false); // slot 4
        ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 4); }));
        ASSERT_TRUE(sim.wait_for_waiters(2, orv_testing::kWaitTimeout));
        sim.advance(ov::datetime::Period(10000000000LL));
        ASSERT_TRUE(wait_until([&] { return t.done() && u.done(); }));
        EXPECT_EQ(-ETIMEDOUT, t.result());
        EXPECT_EQ(-ETIMEDOUT, u.result());
    }
    EXPECT_EQ(2u, log.count(OV_LOG_WARN, "send monitor wait timed out"));
    EXPECT_EQ(11000000000LL, sm->wait_time);
    // A timed-out slot behind the head is dropped when the next hand-off reaches it.
    vexa_sm_continue(sm.get());
    EXPECT_EQ(0, sm->users);
    ov_conf_debug_off();
}

TEST(SendMonitor, StatisticsCountTheSendersFoundAhead)
{
    Sm const sm(vexa_sm_create(8, 1));
    ASSERT_EQ(0, enter_here(sm.get()));
    Sender b(sm.get());
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    int     len = 0, mx = 0, mn = 0;
    double  avg = 0, pavg = 0;
    int64_t paused = -1;
    vexa_sm_stats_get(sm.get(), &len, &mx, &mn, &avg, &paused, &pavg);
    EXPECT_EQ(2, len);
    EXPECT_EQ(2, mx);
    EXPECT_DOUBLE_EQ(0.5, avg); // two schedules, one sender ahead in total
    EXPECT_EQ(0, paused);
    vexa_sm_leave(sm.get());
    ASSERT_TRUE(wait_until([&] { return b.done(); }));
    b.leave();
    vexa_sm_stats_flush(sm.get());
    vexa_sm_stats_get(sm.get(), &len, &mx, &mn, &avg, &paused, &pavg);
    EXPECT_DOUBLE_EQ(0.0, avg);
}

TEST(SendMonitor, SlotsAreClearAgainEachTimeTheRingComesRound)
{
    // A ring of two slots goes round many times with entries admitted at once, hand-offs
    // to a waiter and interrupted waiters: no slot keeps a mark that would let a later
    // sender be woken, skipped or interrupted by mistake.
    Sm const sm(vexa_sm_create(2, 1));
    auto const head = [&] {
        pthread_mutex_lock(&sm->lock);
        uint64_t const h = sm->wait_q_head;
        pthread_mutex_unlock(&sm->lock);
        return h;
    };
    for (int round = 0; round < 8; ++round) {
        ASSERT_EQ(0, enter_here(sm.get()));
        vexa_sm_leave(sm.get());
        ASSERT_EQ(0, enter_here(sm.get()));
        uint64_t const next = (head() + 1) & sm->wait_q_mask;
        {
            Sender b(sm.get());
            ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), next); })) << round;
            bool const interrupt = round % 2 != 0;
            if (interrupt) {
                EXPECT_EQ(0, vexa_sm_interrupt(sm.get(), static_cast<long>(next) + 1));
                ASSERT_TRUE(wait_until([&] { return b.done(); }));
                EXPECT_EQ(-EINTR, b.result());
            }
            vexa_sm_leave(sm.get());
            ASSERT_TRUE(wait_until([&] { return b.done(); }));
            EXPECT_EQ(interrupt ? -EINTR : 0, b.result()) << round;
        }
        pthread_mutex_lock(&sm->lock);
        EXPECT_EQ(0, sm->users) << round;
        EXPECT_EQ(0, sm->entered) << round;
        for (uint64_t i = 0; i < sm->wait_q_len; ++i) {
            EXPECT_EQ(nullptr, sm->wait_q[i].cond) << round << " " << i;
            EXPECT_FALSE(sm->wait_q[i].wait) << round << " " << i;
        }
        pthread_mutex_unlock(&sm->lock);
    }
}

} // namespace

TEST(SendMonitor, TheSenderInsideTakesOverQueuedWorkInTurnOnly)
{
    Sm const sm(vexa_sm_create(16, 1));
    ASSERT_EQ(0, enter_here(sm.get())); // slot 1, inside
    EXPECT_EQ(nullptr, vexa_sm_take_next(sm.get())); // nobody waits

    vexa_sm_work wb{false}, wc{false}, we{false}, wf{false};
    Sender b(sm.get(), true, &wb); // slot 2
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 2); }));
    Sender c(sm.get(), true, &wc); // slot 3
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 3); }));
    Sender d(sm.get()); // slot 4: no work of its own to hand over
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 4); }));
    Sender e(sm.get(), true, &we); // slot 5
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 5); }));

    // Paused: nothing is taken, as nobody would enter.
    vexa_sm_pause(sm.get());
    EXPECT_EQ(nullptr, vexa_sm_take_next(sm.get()));
    vexa_sm_continue(sm.get());

    // In queue order; a taken sender can no longer be interrupted, and it returns 1
    // (without entering) once woken.
    ASSERT_EQ(&wb, vexa_sm_take_next(sm.get()));
    EXPECT_TRUE(wb.taken);
    EXPECT_EQ(-ESRCH, vexa_sm_interrupt(sm.get(), 3));
    EXPECT_FALSE(b.done());
    pthread_cond_signal(b.cond());
    ASSERT_TRUE(wait_until([&] { return b.done(); }));
    EXPECT_EQ(1, b.result());
    ASSERT_EQ(&wc, vexa_sm_take_next(sm.get()));
    pthread_cond_signal(c.cond());
    ASSERT_TRUE(wait_until([&] { return c.done(); }));
    EXPECT_EQ(1, c.result());
    EXPECT_EQ(1, entered(sm.get()));

    // Not past a sender without work: the one leave for all lets it in.
    EXPECT_EQ(nullptr, vexa_sm_take_next(sm.get()));
    EXPECT_FALSE(d.done());
    vexa_sm_leave(sm.get());
    ASSERT_TRUE(wait_until([&] { return d.done(); }));
    EXPECT_EQ(0, d.result());

    // Nor an interrupted one: it is skipped by the hand-off as before.
    Sender f(sm.get(), true, &wf); // slot 6
    ASSERT_TRUE(wait_until([&] { return slot_waiting(sm.get(), 6); }));
    EXPECT_EQ(0, vexa_sm_interrupt(sm.get(), 6));
    ASSERT_TRUE(wait_until([&] { return e.done(); }));
    EXPECT_EQ(-EINTR, e.result());
    EXPECT_EQ(nullptr, vexa_sm_take_next(sm.get())); // d inside, e next but interrupted
    EXPECT_FALSE(we.taken);
    d.leave();
    ASSERT_TRUE(wait_until([&] { return f.done(); }));
    EXPECT_EQ(0, f.result());
    EXPECT_FALSE(wf.taken);
    f.leave();
    ASSERT_TRUE(wait_until([&] { return entered(sm.get()) == 0; }));
    pthread_mutex_lock(&sm->lock);
    EXPECT_EQ(0, sm->users);
    pthread_mutex_unlock(&sm->lock);
}

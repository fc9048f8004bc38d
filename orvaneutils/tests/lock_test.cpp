// Mutexes, conditions, scoped locks, monitors and barriers, plain and instrumented.
// The instrumented family is checked call by call against the recording callback.
#include "ov_barrier.hpp"
#include "ov_cond.hpp"
#include "ov_lock.hpp"
#include "ov_monitor.hpp"
#include "ov_mutex.hpp"
#include "ov_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ov_exception.hpp"
#include "pfs_test_callback.hpp"

namespace {

using orv_testing::PfsCall;
using orv_testing::PfsRecorder;
using ov::datetime::Date;

// Time limit handed to the recorder's wait_for in the two tests that must see a WAIT recorded
// before they go on.
constexpr auto kWait = std::chrono::seconds(10);

// Tags no production object uses, so the recorder's view is unambiguous.
constexpr xelt_pfs_instr_tag_t kMutexTag = XELT_PFS_INSTR_TAG_PROFILE_MUTEX;
constexpr xelt_pfs_instr_tag_t kCondTag  = XELT_PFS_INSTR_TAG_PRODCONS_CONDVAR;
constexpr xelt_pfs_instr_tag_t kThrTag   = XELT_PFS_INSTR_TAG_TESSELCONN_THREAD;

// A call with its handle slots named by order of first appearance (0, 1, ...; -1 null).
struct Expected {
    // Type, operation and tag are compared as they were recorded; just the two slots are
    // renumbered.
    xelt_pfs_instr_type_t type;
    xelt_pfs_instr_ops_t  op;
    xelt_pfs_instr_tag_t  tag;
    int                   value;
    int                   mutex_value;
    bool                  has_deadline;
};

// Slot addresses differ from run to run, so they are replaced by small numbers that a constant
// table can hold. In the timed wait case the mutex INIT gets 0, the condition INIT gets 1, and the
// WAIT then reads value 1, mutex 0. The map lives for one call, so numbering starts at 0 for every
// sequence.
std::vector<Expected> normalise(const std::vector<PfsCall>& calls)
{
    std::map<void**, int> ids;
    auto id = [&](void** p) {
        if (p == nullptr) return -1;
        auto it = ids.find(p);
        // size() is read before the insertion, so the first address gets 0 and the next new one
        // gets 1.
        if (it == ids.end()) it = ids.emplace(p, static_cast<int>(ids.size())).first;
        return it->second;
    };
    std::vector<Expected> out;
    for (const auto& c : calls) {
        // The value slot is numbered before the mutex slot; if both were new in one call, the
        // value would take the lower number.
        int const v = id(c.value);
        int const m = id(c.mutex_value);
        out.push_back({c.type, c.op, c.tag, v, m, c.has_deadline});
    }
    return out;
}

// Used for the failure message alone. Types, operations and tags appear as their numeric values,
// "ts" stands for a deadline and "-" for none.
std::string describe(const std::vector<Expected>& v)
{
    std::string s;
    for (const auto& e : v) {
        s += "{" + std::to_string(e.type) + "," + std::to_string(e.op) + "," +
             std::to_string(e.tag) + "," + std::to_string(e.value) + "," +
             std::to_string(e.mutex_value) + "," + (e.has_deadline ? "ts" : "-") + "} ";
    }
    return s;
}

// Comparing two vectors of Expected finds this operator through the namespace of Expected, so it
// has to stay in the same namespace as the struct.
bool operator==(const Expected& a, const Expected& b)
{
    return a.type == b.type && a.op == b.op && a.tag == b.tag && a.value == b.value &&
           a.mutex_value == b.mutex_value && a.has_deadline == b.has_deadline;
}

// Short names that keep an expected call on one line of the tables: first the object types, then
// the operations.
constexpr auto M  = XELT_PFS_INSTR_TYPE_MUTEX;
constexpr auto C  = XELT_PFS_INSTR_TYPE_CONDVAR;
constexpr auto T  = XELT_PFS_INSTR_TYPE_THREAD;
constexpr auto IN = XELT_PFS_INSTR_OPS_INIT;
constexpr auto DE = XELT_PFS_INSTR_OPS_DESTROY;
constexpr auto LK = XELT_PFS_INSTR_OPS_LOCK;
constexpr auto UL = XELT_PFS_INSTR_OPS_UNLOCK;
constexpr auto WT = XELT_PFS_INSTR_OPS_WAIT;

struct ProtocolCase {
    const char*                name;
    // Creates and destroys its own objects, so that INIT and DESTROY fall inside the recorded
    // stretch. It is a std::function because one case captures a local date.
    std::function<void()>      run;
    std::vector<Expected>      expected;
};

// Each case runs a small piece of code and compares the complete recorded sequence, so an
// additional, missing or reordered callback fails it just as a wrong tag or slot does.
TEST(LockInstrumentation, EveryOperationIsOneCallback)
{
    // The argument is in nanoseconds: 1500000000 is 1.5 seconds after the epoch.
    const Date one_and_a_half(1500000000LL);

    const ProtocolCase cases[] = {
        {"mutex constructed and destroyed",
         [] { ov::MutexWithPFS m(kMutexTag); },
         {{M, IN, kMutexTag, 0, -1, false}, {M, DE, kMutexTag, 0, -1, false}}},
        {"mutex lock and unlock",
         [] {
             ov::MutexWithPFS m(kMutexTag);
             m.lock();
             m.unlock();
         },
         {{M, IN, kMutexTag, 0, -1, false},
          {M, LK, kMutexTag, 0, -1, false},
          {M, UL, kMutexTag, 0, -1, false},
          {M, DE, kMutexTag, 0, -1, false}}},
        {"scoped lock",
         [] {
             ov::MutexWithPFS m(kMutexTag);
             // Declared after the mutex and therefore destroyed before it, which puts UNLOCK ahead
             // of DESTROY in the table.
             ov::Lock         l(m);
         },
         {{M, IN, kMutexTag, 0, -1, false},
          {M, LK, kMutexTag, 0, -1, false},
          {M, UL, kMutexTag, 0, -1, false},
          {M, DE, kMutexTag, 0, -1, false}}},
        {"signal and broadcast without waiters are not passed on",
         [] {
             ov::CondWithPFS c(kCondTag);
             c.signal();
             c.broadcast();
         },
         {{C, IN, kCondTag, 0, -1, false}, {C, DE, kCondTag, 0, -1, false}}},
        {"timed wait carries the mutex and a deadline",
         [&] {
             // Locals are destroyed in reverse order, hence UNLOCK, condition DESTROY, mutex
             // DESTROY at the end. The wait shows up as a single WAIT; the release and retaking of
             // the mutex inside it add no UNLOCK or LOCK of their own.
             ov::MutexWithPFS m(kMutexTag);
             ov::CondWithPFS  c(kCondTag);
             ov::Lock         l(m);
             // Nothing here catches an exception, so the expired wait is expected to return
             // normally, whereas the same deadline on a plain condition throws ETIMEDOUT in
             // TimedWaitPastDeadlineThrowsTimeout.
             l.wait(c, one_and_a_half); // long past: returns at once
         },
         {{M, IN, kMutexTag, 0, -1, false},
          {C, IN, kCondTag, 1, -1, false},
          {M, LK, kMutexTag, 0, -1, false},
          {C, WT, kCondTag, 1, 0, true},
          {M, UL, kMutexTag, 0, -1, false},
          {C, DE, kCondTag, 1, -1, false},
          {M, DE, kMutexTag, 0, -1, false}}},
        {"monitor without contention issues no signal",
         [] {
             ov::Monitor mon(kMutexTag, kCondTag);
             // Entering and leaving take and release the mutex once apiece, which gives the two
             // LOCK/UNLOCK pairs. The mutex is thus not held for the duration of the critical
             // section.
             ov::Critical crit(mon);
         },
         {{M, IN, kMutexTag, 0, -1, false},
          {C, IN, kCondTag, 1, -1, false},
          {M, LK, kMutexTag, 0, -1, false},
          {M, UL, kMutexTag, 0, -1, false},
          {M, LK, kMutexTag, 0, -1, false},
          {M, UL, kMutexTag, 0, -1, false},
          {C, DE, kCondTag, 1, -1, false},
          {M, DE, kMutexTag, 0, -1, false}}},
        {"thread registration",
         [] { ov::PfsThreadScope t(kThrTag); },
         {{T, IN, kThrTag, -1, -1, false}, {T, DE, kThrTag, -1, -1, false}}},
    };

    for (const auto& c : cases) {
        // The recorder must exist before run() builds its objects, or their INIT would be missed;
        // the calls are read after run() has returned, when the DESTROY calls are in as well.
        PfsRecorder rec;
        c.run();
        auto const got = normalise(rec.calls());
        EXPECT_TRUE(got == c.expected) << c.name << "\n got:  " << describe(got)
                                       << "\n want: " << describe(c.expected);
    }
}

// Checks the split of the deadline: 1500000000 ns is 1 whole second with 500000000 ns left over.
TEST(LockInstrumentation, DeadlineBecomesTimespec)
{
    PfsRecorder      rec;
    ov::MutexWithPFS m(kMutexTag);
    ov::CondWithPFS  c(kCondTag);
    {
        ov::Lock l(m);
        l.wait(c, Date(1500000000LL));
    }
    // Without this flag the test would pass with no WAIT recorded, because the loop body would
    // then check nothing.
    bool found = false;
    for (const auto& call : rec.calls()) {
        if (call.op != WT) continue;
        found = true;
        ASSERT_TRUE(call.has_deadline);
        EXPECT_EQ(call.deadline.tv_sec, 1);
        EXPECT_EQ(call.deadline.tv_nsec, 500000000L);
    }
    EXPECT_TRUE(found);
}

// A waiter is counted while it is inside the callback's WAIT, so a signal or broadcast
// from another thread holding the mutex is passed on and wakes it.
TEST(LockInstrumentation, WakeupReachesWaiter)
{
    // Both ways of waking run the same scenario, with fresh objects for each.
    for (auto const op : {XELT_PFS_INSTR_OPS_SIGNAL, XELT_PFS_INSTR_OPS_BROADCAST}) {
        PfsRecorder      rec;
        ov::MutexWithPFS m(kMutexTag);
        ov::CondWithPFS  c(kCondTag);
        // Guarded by m. The waiter tests it in a loop, so a spurious wakeup just sends it back to
        // waiting.
        bool             ready = false;

        std::thread waiter([&] {
            ov::Lock l(m);
            while (!ready) l.wait(c);
        });
        // Forces the order of events. If this thread took the mutex first, it would set ready and
        // signal with nobody waiting; the waiter would then skip its wait and the count below
        // would be 0, not 1.
        ASSERT_TRUE(rec.wait_for(
            [](const std::vector<PfsCall>& calls) {
                for (const auto& x : calls)
                    if (x.op == WT) return true;
                return false;
            },
            kWait));
        {
            ov::Lock l(m); // taken once the waiter is inside the POSIX wait
            ready = true;
            if (op == XELT_PFS_INSTR_OPS_SIGNAL)
                c.signal();
            else
                c.broadcast();
        }
        // Joined before the calls are read, so the waiter's last UNLOCK is recorded and ready and
        // m are no longer in use.
        waiter.join();

        int    wakeups    = 0;
        // Raw slot addresses are compared here, not normalised ones. There is one mutex, so
        // whichever thread's LOCK came last before the WAIT leaves the same address.
        void** mutex_slot = nullptr;
        for (const auto& x : rec.calls()) {
            wakeups += (x.op == op && x.tag == kCondTag);
            if (x.op == LK) mutex_slot = x.value;
            if (x.op == WT) {
                EXPECT_FALSE(x.has_deadline);
                EXPECT_EQ(x.mutex_value, mutex_slot); // the lock's own mutex is released
            }
        }
        EXPECT_EQ(wakeups, 1) << "op " << op;
    }
}

// An instrumented mutex may be paired with a plain condition; the opposite pairing is refused, as
// WaitOnInstrumentedConditionNeedsInstrumentedMutex shows.
TEST(LockInstrumentation, HandleWorksAsPosixMutex)
{
    ov::MutexWithPFS m(kMutexTag);
    ov::Cond         cond;
    bool             ready = false;

    std::thread waiter([&] {
        ov::Lock l(m);
        while (!ready) l.wait(cond);
    });
    {
        // The order of the threads is left open. If this one gets the mutex first, the waiter
        // finds ready set and never waits; otherwise the signal wakes it. Either way the join
        // completes.
        ov::Lock l(m);
        ready = true;
        cond.signal();
    }
    waiter.join();

    // A plain timed wait under the instrumented mutex times out like any other.
    ov::Lock l(m);
    try {
        l.wait(cond, Date::calendar() + ov::datetime::Period(10 * 1000000LL));
        // FAIL returns from the test, so getting here means that the wait ended without an
        // exception.
        FAIL() << "no timeout";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ETIMEDOUT);
    }
}

TEST(LockInstrumentation, MutexExcludes)
{
    ov::MutexWithPFS m(kMutexTag);
    // Not atomic: the mutex alone keeps increments from overlapping, and an overlap could leave
    // the total below 4 * 5000 = 20000.
    long             counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ov::Lock l(m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 5000);
}

TEST(LockInstrumentation, WaitOnInstrumentedConditionNeedsInstrumentedMutex)
{
    ov::Mutex       plain;
    ov::CondWithPFS c(kCondTag);
    // Created after the condition, so the condition's INIT is not in the record; the check at the
    // end also runs before its DESTROY. An empty record therefore means that the refused wait
    // itself made no callback.
    PfsRecorder     rec;
    ov::Lock        l(plain);
    try {
        l.wait(c);
        FAIL() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EINVAL);
    }
    EXPECT_TRUE(rec.calls().empty());
}

TEST(Monitor, SecondThreadWaitsUntilLeave)
{
    PfsRecorder       rec;
    ov::Monitor       mon(kMutexTag, kCondTag);
    // Atomic because this thread reads it while the second one may still be running.
    std::atomic<bool> entered{false};

    // Held from here until leave(), so the second thread has to block when it tries to enter.
    mon.enter();
    std::thread second([&] {
        ov::Critical crit(mon);
        entered = true;
    });
    // Until the WAIT is seen, a false entered could merely mean that the second thread has not
    // started. Leaving earlier could also find no waiter, and then no signal would be counted.
    ASSERT_TRUE(rec.wait_for(
        [](const std::vector<PfsCall>& calls) {
            for (const auto& x : calls)
                if (x.op == WT) return true;
            return false;
        },
        kWait));
    EXPECT_FALSE(entered.load());
    mon.leave();
    second.join();
    EXPECT_TRUE(entered.load());

    int signals = 0;
    for (const auto& x : rec.calls()) signals += (x.op == XELT_PFS_INSTR_OPS_SIGNAL);
    EXPECT_EQ(signals, 1); // the first leave woke the waiter; the second had nobody
}

// ---- plain family --------------------------------------------------------------

TEST(PlainLock, TimedWaitPastDeadlineThrowsTimeout)
{
    ov::Mutex m;
    ov::Cond  c;
    ov::Lock  l(m);
    // One deadline long past and one just ahead. Both rounds use the same Lock, which relies on
    // the mutex being held again after the first timeout, as POSIX promises for a timed wait.
    for (const Date& deadline : {Date(1500000000LL), Date::calendar() + 5 * 1000000LL}) {
        try {
            l.wait(c, deadline);
            FAIL() << "no timeout";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), ETIMEDOUT);
            std::string const want = ": " + std::to_string(ETIMEDOUT) + " (" +
                                     std::strerror(ETIMEDOUT) + ")\n\t at ";
            // rfind(want, 0) can match at position 0 alone, so the result 0 means "starts with".
            // The rest of the text, which names a source location, is left unchecked.
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
}

TEST(PlainLock, SignalWakesWaiter)
{
    ov::Mutex m;
    ov::Cond  c;
    // Guarded by m and moved 0 to 1 by the new thread, then 1 to 2 by this one. Each side waits
    // for the other's step.
    int       stage = 0;
    std::thread t([&] {
        ov::Lock l(m);
        stage = 1;
        // Sent with the mutex held; the other thread can go on once the wait in the next line has
        // released it.
        c.signal();
        while (stage != 2) l.wait(c);
    });
    {
        // If the new thread ran first, stage is already 1 and there is no wait here, so its
        // earlier signal is not missed.
        ov::Lock l(m);
        while (stage != 1) l.wait(c);
        stage = 2;
        c.broadcast();
    }
    t.join();
    EXPECT_EQ(stage, 2);
}

// Re-initialises an ov::Mutex as an error-checking mutex, so misuse is reported.
void make_errorcheck(ov::Mutex& m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    // POSIX leaves initialising an already initialised mutex undefined, so the old one is
    // destroyed first. It must be unlocked and unused at this point. The attribute object can go
    // afterwards without affecting the mutex.
    pthread_mutex_destroy(&m.impl());
    pthread_mutex_init(&m.impl(), &attr);
    pthread_mutexattr_destroy(&attr);
}

// The tests down to the recursive mutex's break the locking rules on purpose, which the
// thread-safety analysis would refuse.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

TEST(PlainLock, FailedLockThrows)
{
    ov::Mutex m;
    // An error-checking mutex answers a relock by its owner with EDEADLK, where a normal one would
    // block this thread for good.
    make_errorcheck(m);
    ov::Lock outer(m);
    try {
        // The constructor throws, so no destructor runs for this object and the mutex is released
        // once, by outer.
        ov::Lock again(m);
        FAIL() << "relock succeeded";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EDEADLK);
        EXPECT_EQ(std::string(e.what()), std::string("Mutex lock failed: ") +
                                             std::strerror(EDEADLK));
    }
}

TEST(PlainLockDeathTest, FailedUnlockStopsProcess)
{
    // The child process starts the program afresh and runs this test alone, so threads of the
    // parent do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ov::Mutex m;
            make_errorcheck(m);
            ov::Lock l(m);
            EXPECT_EQ(0, m.unlock()); // the lock's own unlock then fails with EPERM
        },
        "Mutex unlock failed: 1 \\(Operation not permitted\\), Aborting\\.");
}

TEST(PlainMutex, DestroyWhileLockedThrows)
{
    // The mutex lives inside the try block so that its destructor, which is what throws, runs
    // where the handler can catch it.
    try {
        ov::Mutex m;
        ASSERT_EQ(m.lock(), 0);
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EBUSY);
        EXPECT_EQ(std::string(e.what()).rfind("ov_mutex_destroy(): 16 (", 0), 0u) << e.what();
        // The passing way out; falling through to FAIL means that the destructor returned quietly.
        return;
    }
    FAIL() << "destroying a locked mutex did not throw";
}

TEST(RecursiveMutex, OwnerRelocksAndStrangerCannotUnlock)
{
    ov::RecursiveMutex m;
    // Two locks by one thread need two unlocks. The third unlock comes from the same thread after
    // the count is back to zero, and it throws.
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    try {
        m.unlock(); // not held any more
        FAIL() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
        EXPECT_EQ(std::string(e.what()).rfind(" (FATAL)\n\t at ", 0), 0u) << e.what();
    }
}

// try_lock takes a free mutex and one this thread holds, and refuses at once while
// another thread holds it.
TEST(RecursiveMutexTryLock, TakesFreeOrOwnRefusesAnothersHold)
{
    ov::RecursiveMutex m;
    ASSERT_TRUE(m.try_lock());
    ASSERT_TRUE(m.try_lock()); // the holder again: counted twice
    // Starts as true, so that a false below must have come from try_lock.
    bool other = true;
    // Joined in the same statement, so the result is written before it is checked.
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    std::thread([&] { other = m.try_lock(); }).join(); // still held once
    EXPECT_FALSE(other);
    m.unlock();
    // The thread that took the mutex also has to release it, before it ends and before m is
    // destroyed.
    std::thread([&] {
        other = m.try_lock();
        if (other) m.unlock();
    }).join();
    EXPECT_TRUE(other);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST(Barrier, RendezvousAndInitFailure)
{
    // Two parties: the new thread and this one. Neither wait returns until both have arrived, and
    // just the new thread counts itself, hence 1.
    ov::Barrier       b(2);
    std::atomic<int>  passed{0};
    std::thread       t([&] {
        b.wait();
        ++passed;
    });
    b.wait();
    t.join();
    EXPECT_EQ(passed.load(), 1);

    ov::Barrier alone(1);
    alone.wait(); // the only party passes at once

    // A barrier for zero parties is refused with EINVAL, which is the 22 in the message.
    try {
        ov::Barrier none(0);
        FAIL() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EINVAL);
        EXPECT_EQ(std::string(e.what()).rfind("Barrier init failed: 22 (", 0), 0u) << e.what();
    }
}

} // namespace

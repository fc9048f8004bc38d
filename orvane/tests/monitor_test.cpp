#include "monitor.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "monitor_orders.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "pfs_test_callback.hpp"
#include "sim_time.hpp"
#include "support/trx_test_util.hpp"
#include "wait_until.hpp"

namespace orvane {

// White-box view of a monitor, taken under its mutex.
template <typename C>
class MonitorInspector {
public:
    enum { IDLE = 0, WAITING = 1, CANCELED = 2, APPLYING = 3, FINISHED = 4, SERVED = 5 };
    static constexpr int kMaxServed = Monitor<C>::kMaxServed;

    explicit MonitorInspector(const Monitor<C>& m) : m_(m) {}

    int state(xelt_seqno_t s) const
    {
        ov::Lock lock(m_.mutex_);
        return m_.process_[Monitor<C>::indexof(s)].state_;
    }
    xelt_seqno_t last_entered() const { return read(&Monitor<C>::last_entered_); }
    xelt_seqno_t drain_seqno() const { return read(&Monitor<C>::drain_seqno_); }
    int64_t      entered() const { return read(&Monitor<C>::entered_); }
    int64_t      oooe() const { return read(&Monitor<C>::oooe_); }
    int64_t      oool() const { return read(&Monitor<C>::oool_); }
    // Slots that are not idle.
    size_t busy_slots() const
    {
        ov::Lock lock(m_.mutex_);
        size_t   n = 0;
        for (ssize_t i = 0; i < Monitor<C>::process_size_; ++i) {
            if (m_.process_[i].state_ != 0 || m_.process_[i].obj_ != nullptr) ++n;
        }
        return n;
    }

private:
    template <typename T>
    T read(T Monitor<C>::*field) const
    {
        ov::Lock lock(m_.mutex_);
        return m_.*field;
    }

    const Monitor<C>& m_;
};

} // namespace orvane

namespace {

using orvane::ApplyOrder;
using orvane::CommitOrder;
using orvane::LocalOrder;
using orvane::TrxHandle;
using trx_test::HandlePtr;

typedef orvane::Monitor<LocalOrder>  LocalMonitor;
typedef orvane::Monitor<ApplyOrder>  ApplyMonitor;
typedef orvane::Monitor<CommitOrder> CommitMonitor;

typedef orvane::MonitorInspector<LocalOrder>  LocalInspector;
typedef orvane::MonitorInspector<ApplyOrder>  ApplyInspector;
typedef orvane::MonitorInspector<CommitOrder> CommitInspector;

using orv_testing::kWaitTimeout;

bool eventually(const std::function<bool()>& done) { return orv_testing::wait_until(done); }

template <typename T>
bool finishes(std::future<T>& f)
{
    return f.wait_for(kWaitTimeout) == std::future_status::ready;
}

template <typename T>
bool pending(std::future<T>& f)
{
    return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Number of instrumented waits started on the condition `tag`.
size_t waits(const std::vector<orv_testing::PfsCall>& calls, xelt_pfs_instr_tag_t tag)
{
    size_t n = 0;
    for (const auto& c : calls) {
        if (c.type == XELT_PFS_INSTR_TYPE_CONDVAR && c.op == XELT_PFS_INSTR_OPS_WAIT &&
            c.tag == tag)
            ++n;
    }
    return n;
}

bool wait_count(const orv_testing::PfsRecorder& rec, xelt_pfs_instr_tag_t tag, size_t n)
{
    return rec.wait_for(
        [&](const std::vector<orv_testing::PfsCall>& calls) { return waits(calls, tag) >= n; },
        kWaitTimeout);
}

int errno_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const ov::Exception& e) {
        return e.get_errno();
    }
    return 0;
}

// An instrumentation callback that can hold one chosen thread right after its
// instrumented wait returns, with the waited-on mutex released again, until the test
// opens the gate: it lets a test act between a wake-up and the woken thread's next step.
// Objects keep the callback they were made with, so only a monitor built while it is
// installed uses it.
struct WakeGate {
    static inline std::atomic<bool> open{false};
    static inline std::atomic<bool> held{false};
    static inline thread_local bool armed = false;

    static void callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                         xelt_pfs_instr_tag_t tag, void** value, void** mutex_value,
                         const void* deadline)
    {
        orv_testing::pfs_test_callback(type, op, tag, value, mutex_value, deadline);
        if (type != XELT_PFS_INSTR_TYPE_CONDVAR || op != XELT_PFS_INSTR_OPS_WAIT || !armed)
            return;
        armed                = false;
        pthread_mutex_t* mtx = static_cast<pthread_mutex_t*>(*mutex_value);
        pthread_mutex_unlock(mtx);
        held.store(true);
        eventually([] { return open.load(); });
        held.store(false);
        pthread_mutex_lock(mtx);
    }

    // Monitors built in between use the gate.
    WakeGate()
    {
        open.store(false);
        held.store(false);
        ov_conf_set_pfs_instr_callback(&callback);
    }
    ~WakeGate() { open.store(true); }
    void installed() { orv_testing::install_pfs_test_callback(); }
};

class MonitorTest : public ::testing::Test {
protected:
    // A write set received from another node, ordered at `seqno`.
    HandlePtr remote(xelt_seqno_t seqno, xelt_seqno_t depends)
    {
        HandlePtr trx = env_.received();
        trx->set_received(nullptr, seqno, seqno);
        trx->set_depends_seqno(depends);
        return trx;
    }
    // One of this node's own transactions, ordered at `seqno`.
    HandlePtr local(xelt_seqno_t seqno, xelt_seqno_t depends = -1)
    {
        HandlePtr trx = env_.local(4, xelt_trx_id_t(seqno));
        trx->set_received(nullptr, seqno, seqno);
        trx->set_depends_seqno(depends);
        return trx;
    }

    // enter() in its own thread, holding the transaction mutex as callers do.
    template <typename M, typename O>
    std::future<void> enter_async(M& mon, const O& order, TrxHandle* trx)
    {
        // Locks only when there is a handle, which the analysis cannot follow.
        return std::async(std::launch::async, [&mon, &order, trx]() OV_NO_THREAD_SAFETY_ANALYSIS {
            if (trx) trx->lock();
            try {
                mon.enter(order);
            }
            catch (...) {
                if (trx) trx->unlock();
                throw;
            }
            if (trx) trx->unlock();
        });
    }

    trx_test::Env env_;
};

TEST_F(MonitorTest, LocalOrderEntersOneAfterAnother)
{
    LocalMonitor   mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
    LocalInspector in(mon);
    mon.set_initial_position(10);

    LocalOrder first(11);
    mon.enter(first);
    EXPECT_EQ(LocalInspector::APPLYING, in.state(11));

    // The next one carries a transaction, whose mutex the wait must release.
    HandlePtr trx = remote(12, -1);
    LocalOrder second(*trx);
    auto       f = enter_async(mon, second, trx.get());
    ASSERT_TRUE(eventually([&] { return in.state(12) == LocalInspector::WAITING; }));
    EXPECT_TRUE(pending(f));

    mon.leave(first);
    ASSERT_TRUE(finishes(f));
    f.get();
    EXPECT_EQ(11, mon.last_left());
    trx->lock();
    mon.leave(second);
    trx->unlock();
    EXPECT_EQ(12, mon.last_left());
    EXPECT_EQ(0u, in.busy_slots());
}

// An order of the local kind without a transaction; the test orders below add lock()
// and unlock().
struct StrictOrder {
    explicit StrictOrder(xelt_seqno_t s) : seqno_(s) {}

    xelt_seqno_t seqno() const { return seqno_; }
    bool         condition(xelt_seqno_t, xelt_seqno_t last_left) const
    {
        return last_left + 1 == seqno_;
    }
    bool strict() const { return true; }

    const xelt_seqno_t seqno_;
};

// Counts how often its owner woke: the monitor takes the order's lock() after every
// wait and every poll.
struct CountingOrder : StrictOrder {
    using StrictOrder::StrictOrder;
    void lock() const { ++woken; }
    void unlock() const {}

    mutable std::atomic<int> woken{0};
};

// An order whose condition throws while `fail` is set, as a commit order in bypass mode
// always does.
struct ThrowingOrder : StrictOrder {
    ThrowingOrder(xelt_seqno_t s, const std::atomic<bool>& fail) : StrictOrder(s), fail_(fail) {}
    bool condition(xelt_seqno_t le, xelt_seqno_t ll) const
    {
        if (fail_.load()) throw ov::Exception("condition refused", ENOTRECOVERABLE);
        return StrictOrder::condition(le, ll);
    }
    void lock() const {}
    void unlock() const {}

    const std::atomic<bool>& fail_;
};

// A condition that throws, in its owner's enter or in a leaver's look at the waiters,
// leaves no slot behind pointing at the order, which its owner may destroy at once: the
// owner gets the error, the leaver does not, and the number can still be released.
TEST_F(MonitorTest, AConditionThatThrowsLeavesNoSlotBehind)
{
    typedef orvane::MonitorInspector<ThrowingOrder> In;
    std::atomic<bool> fail{true}, ok{false};
    {
        orvane::Monitor<ThrowingOrder> mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                                           XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
        In in(mon);
        mon.set_initial_position(0);
        {
            ThrowingOrder const bad(1, fail);
            EXPECT_THROW(mon.enter(bad), ov::Exception);
        }
        EXPECT_EQ(0u, in.busy_slots());
        ThrowingOrder const good(1, ok);
        mon.enter(good);
        mon.leave(good);
        EXPECT_EQ(1, mon.last_left());
        EXPECT_EQ(0u, in.busy_slots());
    }
    {
        orvane::Monitor<ThrowingOrder> mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                                           XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
        In in(mon);
        mon.set_initial_position(0);
        std::atomic<bool>   later{false};
        ThrowingOrder const first(1, ok), second(2, ok);
        mon.enter(first);
        // Two behind the one inside, the waiter sleeps: only a leaver looks at its
        // condition.
        auto f = std::async(std::launch::async, [&] {
            ThrowingOrder const third(3, later);
            try {
                mon.enter(third);
            }
            catch (const ov::Exception&) {
                mon.self_cancel(third); // its owner gives the number up
                throw;
            }
            mon.leave(third);
        });
        ASSERT_TRUE(eventually([&] { return in.state(3) == In::WAITING; }));
        later.store(true);
        EXPECT_NO_THROW(mon.leave(first));
        ASSERT_TRUE(finishes(f));
        EXPECT_THROW(f.get(), ov::Exception);
        mon.enter(second);
        mon.leave(second);
        EXPECT_EQ(3, mon.last_left());
        EXPECT_EQ(0u, in.busy_slots());
    }
}

// A leave lets the next number in and wakes the one behind it, whose turn is near now,
// so that it polls instead of sleeping through its turn: that owner wakes (and, its
// turn not yet there, goes back to its wait) while the next one still holds the order.
TEST_F(MonitorTest, LeaveWakesTheWaiterBehindTheNextOne)
{
    orvane::Monitor<CountingOrder> mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                                       XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
    orvane::MonitorInspector<CountingOrder> in(mon);
    typedef orvane::MonitorInspector<CountingOrder> In;
    mon.set_initial_position(0);

    CountingOrder first(1), second(2), third(3);
    mon.enter(first);
    // Far from its turn (the second has not come): sleeps at once.
    auto f3 = enter_async(mon, third, nullptr);
    ASSERT_TRUE(eventually([&] { return in.state(3) == In::WAITING; }));
    auto f2 = enter_async(mon, second, nullptr);
    ASSERT_TRUE(eventually([&] { return in.state(2) == In::WAITING; }));
    EXPECT_EQ(0, third.woken.load());

    mon.leave(first);
    ASSERT_TRUE(finishes(f2));
    f2.get();
    // Not an assertion: the order must still be let go for the test to end.
    EXPECT_TRUE(eventually([&] { return third.woken.load() > 0; }));
    EXPECT_EQ(In::WAITING, in.state(3));
    EXPECT_TRUE(pending(f3));

    mon.leave(second);
    ASSERT_TRUE(finishes(f3));
    f3.get();
    mon.leave(third);
    EXPECT_EQ(3, mon.last_left());
    EXPECT_EQ(0u, in.busy_slots());
}

TEST_F(MonitorTest, ApplyLeaveOutOfOrderWaitsForTheLowerNumber)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);

    HandlePtr  t1 = remote(1, 0);
    HandlePtr  t2 = remote(2, 0);
    ApplyOrder o1(*t1), o2(*t2);
    mon.enter(o1);
    mon.enter(o2); // depends on 0, which has left: enters while 1 is inside
    EXPECT_EQ(1, in.oooe());

    mon.leave(o2);
    EXPECT_EQ(ApplyInspector::FINISHED, in.state(2));
    EXPECT_EQ(0, mon.last_left());
    EXPECT_EQ(0, in.oool());

    mon.leave(o1);
    EXPECT_EQ(2, mon.last_left());
    EXPECT_EQ(1, in.oool());
    EXPECT_EQ(0u, in.busy_slots());

    double oooe, oool, win;
    mon.get_stats(&oooe, &oool, &win);
    EXPECT_DOUBLE_EQ(0.5, oooe);
    EXPECT_DOUBLE_EQ(0.5, oool);
    EXPECT_DOUBLE_EQ(1.5, win); // windows 1 and 2
    mon.flush_stats();
    mon.get_stats(&oooe, &oool, &win);
    EXPECT_EQ(0.0, oooe);
    EXPECT_EQ(0.0, oool);
    EXPECT_EQ(0.0, win);
}

TEST_F(MonitorTest, ApplyWaitsOnlyForWhatItDependsOn)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);

    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);

    // A local transaction has been applied by its own connection: no waiting.
    HandlePtr  l3 = local(3, 2);
    ApplyOrder o3(*l3);
    mon.enter(o3);
    EXPECT_EQ(ApplyInspector::APPLYING, in.state(3));

    // A received one waits until its dependency has left.
    HandlePtr  t2 = remote(2, 1);
    ApplyOrder o2(*t2);
    auto       f = enter_async(mon, o2, t2.get());
    ASSERT_TRUE(eventually([&] { return in.state(2) == ApplyInspector::WAITING; }));
    mon.leave(o3);
    EXPECT_TRUE(pending(f));
    mon.leave(o1);
    ASSERT_TRUE(finishes(f));
    f.get();
    mon.leave(o2);
    EXPECT_EQ(3, mon.last_left());
    EXPECT_EQ(0u, in.busy_slots());
}

TEST_F(MonitorTest, WindowHolds65536NumbersAboveTheLastLeft)
{
    ApplyMonitor mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    mon.set_initial_position(0);
    orv_testing::PfsRecorder rec;

    HandlePtr  edge = local(65535);
    ApplyOrder oe(*edge);
    mon.enter(oe); // 65535 above: still inside the window
    mon.leave(oe);

    HandlePtr  beyond = local(65536);
    ApplyOrder ob(*beyond);
    auto       f = enter_async(mon, ob, beyond.get());
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 1));
    EXPECT_TRUE(pending(f));

    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);
    mon.leave(o1);
    ASSERT_TRUE(finishes(f));
    f.get();
    mon.leave(ob);
}

TEST_F(MonitorTest, SelfCancelOutsideTheWindowWarnsAndWaits)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);
    orv_testing::LogCapture  log;
    orv_testing::PfsRecorder rec;

    HandlePtr  far = remote(65536, 0);
    ApplyOrder of(*far);
    auto       f = std::async(std::launch::async, [&] {
        orvane::TrxHandleLock lock(*far);
        mon.self_cancel(of);
    });
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 1));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN,
                            "Trying to self-cancel seqno out of process space: obj_seqno - "
                            "last_left_ = 65536 - 0 = 65536, process_size_: 65536. Deadlock "
                            "is very likely."));

    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);
    mon.leave(o1);
    ASSERT_TRUE(finishes(f));
    f.get();
    EXPECT_EQ(ApplyInspector::FINISHED, in.state(65536));
    EXPECT_EQ(65536, in.last_entered());
}

TEST_F(MonitorTest, DestructionLogsTheEntryFractions)
{
    orv_testing::LogCapture log;
    ov_conf_debug_on();
    {
        CommitMonitor unused(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX,
                             XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR);
        double oooe = 1, oool = 1, win = 1;
        unused.get_stats(&oooe, &oool, &win);
        EXPECT_EQ(0.0, oooe + oool + win);
    }
    {
        ApplyMonitor mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                         XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
        mon.set_initial_position(0);
        HandlePtr  t1 = remote(1, 0);
        HandlePtr  t2 = remote(2, 0);
        ApplyOrder o1(*t1), o2(*t2);
        mon.enter(o1);
        mon.enter(o2);
        mon.leave(o2);
        mon.leave(o1);
    }
    ov_conf_debug_off();
    EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "apply mon: entered 0"));
    EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "mon: entered 2 oooe fraction 0.5 oool fraction 0.5"));
}

TEST_F(MonitorTest, InterruptCancelsOnlyANumberNotYetEntered)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);

    // Before its owner arrives: the later enter throws EINTR and frees the slot.
    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.interrupt(o1);
    EXPECT_EQ(ApplyInspector::CANCELED, in.state(1));
    EXPECT_EQ(EINTR, errno_of([&] { mon.enter(o1); }));
    EXPECT_EQ(ApplyInspector::IDLE, in.state(1));
    mon.self_cancel(o1);
    EXPECT_EQ(1, mon.last_left());

    // While its owner waits for a dependency.
    HandlePtr  t3 = remote(3, 2);
    ApplyOrder o3(*t3);
    auto       f = enter_async(mon, o3, t3.get());
    ASSERT_TRUE(eventually([&] { return in.state(3) == ApplyInspector::WAITING; }));
    mon.interrupt(o3);
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ(EINTR, errno_of([&] { f.get(); }));
    EXPECT_EQ(ApplyInspector::IDLE, in.state(3));

    // Already applying, or already left: nothing changes but a debug line.
    HandlePtr  t2 = remote(2, 1);
    ApplyOrder o2(*t2);
    mon.enter(o2);
    {
        orv_testing::LogCapture log;
        ov_conf_debug_on();
        mon.interrupt(o2);
        mon.interrupt(o1);
        ov_conf_debug_off();
        EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "interrupting 2 state 3 le 3 ll 1"));
        EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "interrupting 1 state 0 le 3 ll 1"));
    }
    EXPECT_EQ(ApplyInspector::APPLYING, in.state(2));
    mon.leave(o2);
    mon.self_cancel(o3);
    EXPECT_EQ(3, mon.last_left());
    EXPECT_EQ(0u, in.busy_slots());
}

TEST_F(MonitorTest, SelfCancelBeyondADrainIsReleasedWhenTheDrainEnds)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);
    orv_testing::PfsRecorder rec;

    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);
    auto drained = std::async(std::launch::async, [&] { mon.drain(1); });
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 1));
    EXPECT_EQ(1, in.drain_seqno());

    HandlePtr  t2 = remote(2, 1);
    HandlePtr  t3 = remote(3, 2);
    ApplyOrder o2(*t2), o3(*t3);
    mon.self_cancel(o3);
    EXPECT_EQ(ApplyInspector::FINISHED, in.state(3));
    EXPECT_TRUE(pending(drained));

    mon.leave(o1);
    ASSERT_TRUE(finishes(drained));
    drained.get();
    EXPECT_EQ(1, mon.last_left());
    mon.self_cancel(o2);
    EXPECT_EQ(3, mon.last_left());
    EXPECT_EQ(std::numeric_limits<xelt_seqno_t>::max(), in.drain_seqno());
    EXPECT_EQ(0u, in.busy_slots());
}

// The drain is woken by the leave of its bound; before it runs on, the next number is
// self-cancelled (beyond the bound, so only marked finished).  The drain's end releases
// it, and must wake the applier that depends on it.
TEST_F(MonitorTest, DrainEndWakesWhoWaitedForASelfCancelledNumber)
{
    WakeGate     gate;
    ApplyMonitor mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    gate.installed();
    ApplyInspector in(mon);
    mon.set_initial_position(0);

    HandlePtr  t1 = remote(1, 0);
    HandlePtr  t2 = remote(2, 1);
    HandlePtr  t3 = remote(3, 2);
    ApplyOrder o1(*t1), o2(*t2), o3(*t3);
    mon.enter(o1);
    auto entered = enter_async(mon, o3, t3.get());
    ASSERT_TRUE(eventually([&] { return in.state(3) == ApplyInspector::WAITING; }));

    auto drained = std::async(std::launch::async, [&] {
        WakeGate::armed = true;
        mon.drain(1);
    });
    ASSERT_TRUE(eventually([&] { return in.drain_seqno() == 1; }));
    mon.leave(o1);
    ASSERT_TRUE(eventually([] { return WakeGate::held.load(); }));
    mon.self_cancel(o2);
    EXPECT_EQ(ApplyInspector::FINISHED, in.state(2));
    EXPECT_TRUE(pending(entered));

    WakeGate::open.store(true);
    ASSERT_TRUE(finishes(drained));
    drained.get();
    bool const went = finishes(entered);
    EXPECT_TRUE(went) << "3 still waits for 2";
    if (!went) {
        mon.interrupt(o3); // lets the test end
        (void)errno_of([&] { entered.get(); });
        return;
    }
    entered.get();
    EXPECT_EQ(2, mon.last_left());
    mon.leave(o3);
    EXPECT_EQ(3, mon.last_left());
}

TEST_F(MonitorTest, ConcurrentDrainsRunOneAfterTheOther)
{
    ApplyMonitor   mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                       XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    ApplyInspector in(mon);
    mon.set_initial_position(0);
    orv_testing::LogCapture  log;
    orv_testing::PfsRecorder rec;
    ov_conf_debug_on();

    HandlePtr  t1 = remote(1, 0);
    HandlePtr  t2 = remote(2, 0);
    ApplyOrder o1(*t1), o2(*t2);
    mon.enter(o1);
    mon.enter(o2);

    auto first = std::async(std::launch::async, [&] { mon.drain(1); });
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 1));
    auto second = std::async(std::launch::async, [&] { mon.drain(2); });
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 2));
    EXPECT_EQ(1, in.drain_seqno());
    EXPECT_FALSE(log.contains("draining up to 2"));

    mon.leave(o2);
    EXPECT_TRUE(pending(first));
    mon.leave(o1);
    ASSERT_TRUE(finishes(first));
    ASSERT_TRUE(finishes(second));
    first.get();
    second.get();
    ov_conf_debug_off();

    std::vector<std::string> drains;
    for (const auto& l : log.lines()) {
        if (l.second.find("draining up to") != std::string::npos) drains.push_back(l.second);
    }
    ASSERT_EQ(2u, drains.size());
    EXPECT_NE(std::string::npos, drains[0].find("draining up to 1"));
    EXPECT_NE(std::string::npos, drains[1].find("draining up to 2"));
}

// The repositioning is woken by the leave of its bound, and so is an entry held above
// the bound; when the entry re-checks first, it goes back to waiting, and only the
// repositioning's end can let it go.
TEST_F(MonitorTest, RepositioningWaitsAndThenLetsHeldEntriesGo)
{
    WakeGate     gate;
    LocalMonitor mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
    gate.installed();
    LocalInspector in(mon);
    mon.set_initial_position(5);
    orv_testing::PfsRecorder rec;

    LocalOrder o6(6), o7(7);
    mon.enter(o6);
    auto moved = std::async(std::launch::async, [&] {
        WakeGate::armed = true;
        mon.set_initial_position(6);
    });
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR, 1));
    // 7 lies beyond the bound of the repositioning's drain: it waits in the window.
    auto entered = enter_async(mon, o7, nullptr);
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR, 2));

    mon.leave(o6);
    ASSERT_TRUE(eventually([] { return WakeGate::held.load(); }));
    ASSERT_TRUE(wait_count(rec, XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR, 3));
    WakeGate::open.store(true);
    ASSERT_TRUE(finishes(moved));
    moved.get();
    bool const went = finishes(entered);
    EXPECT_TRUE(went) << "7 still waits in the window";
    if (!went) mon.drain(6); // its end wakes the window: lets the test end
    entered.get();
    mon.leave(o7);
    EXPECT_EQ(7, mon.last_left());

    // -1 resets both positions; the next call places them as the first one did.
    mon.set_initial_position(-1);
    EXPECT_EQ(-1, mon.last_left());
    EXPECT_EQ(-1, in.last_entered());
    mon.set_initial_position(20);
    EXPECT_EQ(20, mon.last_left());
    EXPECT_EQ(20, in.last_entered());
    LocalOrder o21(21);
    mon.enter(o21);
    mon.leave(o21);
    EXPECT_EQ(21, mon.last_left());
}

TEST_F(MonitorTest, CommitConditionByMode)
{
    struct Case {
        CommitOrder::Mode mode;
        bool              is_local;
        xelt_seqno_t      seqno; // with last_left 10
        bool              may_enter;
    };
    const Case cases[] = {
        {CommitOrder::OOOC, false, 15, true},       {CommitOrder::OOOC, true, 15, true},
        {CommitOrder::LOCAL_OOOC, true, 15, true},  {CommitOrder::LOCAL_OOOC, false, 15, false},
        {CommitOrder::LOCAL_OOOC, false, 11, true}, {CommitOrder::NO_OOOC, true, 15, false},
        {CommitOrder::NO_OOOC, false, 15, false},   {CommitOrder::NO_OOOC, true, 11, true},
        {CommitOrder::NO_OOOC, false, 11, true},
    };
    for (const Case& c : cases) {
        HandlePtr   trx = c.is_local ? local(c.seqno) : remote(c.seqno, -1);
        CommitOrder order(*trx, c.mode);
        EXPECT_EQ(c.may_enter, order.condition(12, 10))
            << "mode " << c.mode << " local " << c.is_local << " seqno " << c.seqno;
    }

    HandlePtr   trx = remote(11, -1);
    CommitOrder bypass(*trx, CommitOrder::BYPASS);
    try {
        (void)bypass.condition(10, 10);
        ADD_FAILURE() << "bypass mode has no commit order";
    }
    catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("commit order condition called in bypass mode"));
    }
    CommitOrder bad(*trx, static_cast<CommitOrder::Mode>(7));
    try {
        (void)bad.condition(10, 10);
        ADD_FAILURE() << "mode 7 does not exist";
    }
    catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid commit mode value 7"));
    }
}

TEST_F(MonitorTest, CommitModeFromText)
{
    EXPECT_EQ(CommitOrder::BYPASS, CommitOrder::from_string("0"));
    EXPECT_EQ(CommitOrder::OOOC, CommitOrder::from_string("1"));
    EXPECT_EQ(CommitOrder::LOCAL_OOOC, CommitOrder::from_string("2"));
    EXPECT_EQ(CommitOrder::NO_OOOC, CommitOrder::from_string("3"));
    for (const char* text : {"4", "-1"}) {
        try {
            (void)CommitOrder::from_string(text);
            ADD_FAILURE() << text;
        }
        catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno());
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find(std::string("invalid value ") + text +
                                                 " for commit order mode"));
        }
    }
    EXPECT_THROW((void)CommitOrder::from_string("x"), ov::NotFound);
}

TEST_F(MonitorTest, LocalOutOfOrderCommitsOnlyLocalTransactionsEarly)
{
    CommitMonitor   mon(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX,
                        XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR);
    CommitInspector in(mon);
    mon.set_initial_position(0);

    HandlePtr   l3 = local(3);
    CommitOrder o3(*l3, CommitOrder::LOCAL_OOOC);
    mon.enter(o3);
    EXPECT_EQ(1, in.oooe());

    HandlePtr   r2 = remote(2, -1);
    CommitOrder o2(*r2, CommitOrder::LOCAL_OOOC);
    auto        f = enter_async(mon, o2, r2.get());
    ASSERT_TRUE(eventually([&] { return in.state(2) == CommitInspector::WAITING; }));

    HandlePtr   r1 = remote(1, -1);
    CommitOrder o1(*r1, CommitOrder::LOCAL_OOOC);
    mon.enter(o1);
    EXPECT_TRUE(pending(f));
    mon.leave(o1);
    ASSERT_TRUE(finishes(f));
    f.get();
    mon.leave(o3);
    mon.leave(o2);
    EXPECT_EQ(3, mon.last_left());
}

TEST_F(MonitorTest, TimedWait)
{
    ApplyMonitor mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    mon.set_initial_position(0);
    orv_testing::SimTime sim;
    using ov::datetime::Date;
    using ov::datetime::Period;

    // Already left: no wait, even past the deadline.
    mon.wait(0, Date(0));
    // Not left, and the deadline has come.
    EXPECT_EQ(ETIMEDOUT, errno_of([&] { mon.wait(1, Date::calendar()); }));

    // Left while waiting.
    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);
    auto left = std::async(std::launch::async,
                           [&] { return errno_of([&] { mon.wait(1, Date::calendar() + Period("PT60S")); }); });
    ASSERT_TRUE(sim.wait_for_waiters(1, kWaitTimeout));
    mon.leave(o1);
    ASSERT_TRUE(finishes(left));
    EXPECT_EQ(0, left.get());

    // Not left when the clock passes the deadline.
    auto expired = std::async(std::launch::async,
                              [&] { return errno_of([&] { mon.wait(2, Date::calendar() + Period("PT1S")); }); });
    ASSERT_TRUE(sim.wait_for_waiters(1, kWaitTimeout));
    sim.advance(Period("PT1S"));
    ASSERT_TRUE(finishes(expired));
    EXPECT_EQ(ETIMEDOUT, expired.get());
}

// 65537 shares its slot, and so the condition it waits on, with 1: the leave of 1 wakes
// the waiter, which must go back to waiting rather than return early.
TEST_F(MonitorTest, TimedWaitIsNotEndedByAnotherNumberOfTheSameSlot)
{
    ApplyMonitor mon(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                     XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
    mon.set_initial_position(0);
    orv_testing::SimTime sim;
    using ov::datetime::Date;
    using ov::datetime::Period;

    HandlePtr  t1 = remote(1, 0);
    ApplyOrder o1(*t1);
    mon.enter(o1);

    auto f = std::async(std::launch::async, [&] {
        return errno_of([&] { mon.wait(65537, Date::calendar() + Period("PT1S")); });
    });
    ASSERT_TRUE(sim.wait_for_waiters(1, kWaitTimeout));
    mon.leave(o1);
    // A waiter that took the wake-up for its own would be back by now.
    EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(20)));
    sim.advance(Period("PT1S"));
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ(ETIMEDOUT, f.get());
    EXPECT_EQ(1, mon.last_left());
}

// Many appliers through the three monitors, as the receive path drives them: certify
// in local order, apply after the dependency, commit by mode; some numbers fail
// certification and are self-cancelled, an aborter interrupts others, and the main
// thread drains now and then.  Every number must leave each monitor exactly once.
TEST_F(MonitorTest, RandomizedStressWithDependencies)
{
    int seed = ::testing::UnitTest::GetInstance()->random_seed();
    if (seed == 0) seed = GTEST_FLAG_GET(random_seed);
    std::printf("seed %d (rerun with --gtest_random_seed=%d)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int          kThreads = 6;
    constexpr xelt_seqno_t kCount   = 3000;

    for (CommitOrder::Mode mode :
         {CommitOrder::OOOC, CommitOrder::LOCAL_OOOC, CommitOrder::NO_OOOC}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        LocalMonitor  lm(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                         XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
        ApplyMonitor  am(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
                         XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR);
        CommitMonitor cm(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX,
                         XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR);
        lm.set_initial_position(0);
        am.set_initial_position(0);
        cm.set_initial_position(0);

        std::vector<std::atomic<int>> local_left(kCount + 1), apply_left(kCount + 1),
            commit_left(kCount + 1);
        std::atomic<xelt_seqno_t> next{1};
        std::atomic<int>          local_inside{0}, errors{0}, interrupted{0}, cancelled{0};
        std::atomic<bool>         done{false};

        auto check = [&](bool ok) {
            if (!ok) ++errors;
        };

        auto applier = [&](int id) {
            std::mt19937_64 rng(uint64_t(seed) * 7919 + uint64_t(mode) * 131 + id);
            for (;;) {
                xelt_seqno_t const s = next.fetch_add(1);
                if (s > kCount) break;
                bool const         is_local = rng() % 4 == 0;
                xelt_seqno_t const depends  = std::max<xelt_seqno_t>(0, s - 1 - rng() % 6);
                bool const         fails    = rng() % 10 == 0;
                HandlePtr          trx      = is_local ? local(s, depends) : remote(s, depends);
                orvane::TrxHandleLock lock(*trx);

                LocalOrder lo(*trx);
                lm.enter(lo);
                check(local_inside.fetch_add(1) == 0);
                check(s == 1 || local_left[s - 1].load() == 1);
                local_inside.fetch_sub(1);
                local_left[s].fetch_add(1);
                lm.leave(lo);

                ApplyOrder  ao(*trx);
                CommitOrder co(*trx, mode);
                if (fails) {
                    apply_left[s].fetch_add(1);
                    am.self_cancel(ao);
                    commit_left[s].fetch_add(1);
                    cm.self_cancel(co);
                    ++cancelled;
                    continue;
                }
                try {
                    am.enter(ao);
                }
                catch (const ov::Exception& e) {
                    check(e.get_errno() == EINTR);
                    ++interrupted;
                    apply_left[s].fetch_add(1);
                    am.self_cancel(ao);
                    commit_left[s].fetch_add(1);
                    cm.self_cancel(co);
                    continue;
                }
                if (!is_local) {
                    for (xelt_seqno_t d = std::max<xelt_seqno_t>(1, depends - 6); d <= depends; ++d)
                        check(apply_left[d].load() == 1);
                }
                cm.enter(co);
                if (mode == CommitOrder::NO_OOOC || (mode == CommitOrder::LOCAL_OOOC && !is_local))
                    check(s == 1 || commit_left[s - 1].load() == 1);
                commit_left[s].fetch_add(1);
                cm.leave(co);
                apply_left[s].fetch_add(1);
                am.leave(ao);
            }
        };

        std::atomic<bool> aborting{false};
        std::thread       aborter([&] {
            std::mt19937_64 rng(uint64_t(seed) + 17);
            HandlePtr       victim = remote(0, -1);
            aborting.store(true);
            xelt_seqno_t    last = 0;
            while (!done.load()) {
                // About one number in four is aborted.
                if (next.load() < last + 4) {
                    std::this_thread::yield();
                    continue;
                }
                last                 = next.load();
                xelt_seqno_t const s = last - 1 + xelt_seqno_t(rng() % 4);
                if (s < 1 || s > kCount) {
                    std::this_thread::yield();
                    continue;
                }
                victim->set_received(nullptr, s, s);
                am.interrupt(ApplyOrder(*victim));
                std::this_thread::yield();
            }
        });

        while (!aborting.load()) std::this_thread::yield();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(applier, t);

        std::mt19937_64 rng(uint64_t(seed) + 29);
        for (int i = 0; i < 20; ++i) {
            xelt_seqno_t const bound = std::min<xelt_seqno_t>(kCount, next.load() - 1);
            if (bound < 1) continue;
            if (rng() % 2) {
                am.drain(bound);
                check(apply_left[bound].load() == 1);
            }
            else {
                cm.drain(bound);
                check(commit_left[bound].load() == 1);
            }
        }
        for (auto& t : threads) t.join();
        done.store(true);
        aborter.join();

        EXPECT_EQ(0, errors.load());
        for (xelt_seqno_t s = 1; s <= kCount; ++s) {
            ASSERT_EQ(1, local_left[s].load()) << s;
            ASSERT_EQ(1, apply_left[s].load()) << s;
            ASSERT_EQ(1, commit_left[s].load()) << s;
        }
        EXPECT_EQ(kCount, lm.last_left());
        EXPECT_EQ(kCount, am.last_left());
        EXPECT_EQ(kCount, cm.last_left());
        EXPECT_EQ(0u, LocalInspector(lm).busy_slots());
        EXPECT_EQ(0u, ApplyInspector(am).busy_slots());
        EXPECT_EQ(0u, CommitInspector(cm).busy_slots());
        std::printf("mode %d: %d interrupted, %d cancelled of %lld\n", int(mode),
                    interrupted.load(), cancelled.load(), static_cast<long long>(kCount));
    }
}

// ------------------------------------------------------------ serving the next owner

// An order of the local kind over a mutex of its own.  While its gate is shut, the
// monitor's lock() after a wait holds still before it takes the mutex: the owner stops
// between its wake-up and its next look at the slot, with the mutex free.
struct GatedOrder : StrictOrder {
    using StrictOrder::StrictOrder;
    void lock() const
    {
        eventually([&] { return !shut.load(); });
        m.lock();
    }
    void unlock() const { m.unlock(); }

    mutable std::mutex        m;
    mutable std::atomic<bool> shut{true};
};

typedef orvane::Monitor<GatedOrder>          GatedMonitor;
typedef orvane::MonitorInspector<GatedOrder> GatedInspector;

// Does the owners' work in their place: records whose work it did, in order.
struct TestServer {
    bool try_take(const GatedOrder& o)
    {
        if (refuse) return false;
        return o.m.try_lock();
    }
    void serve(const GatedOrder& o)
    {
        served.push_back(o.seqno());
        if (on_serve) on_serve(o);
    }
    void release(const GatedOrder& o) { o.m.unlock(); }

    bool                                   refuse = false;
    std::vector<xelt_seqno_t>              served;
    std::function<void(const GatedOrder&)> on_serve;
};

// The owner's enter_servable() in a thread of its own, with the order's mutex held
// around it as callers do: true when it was served.
std::future<bool> owner(GatedMonitor& mon, const GatedOrder& o, bool servable = true)
{
    return std::async(std::launch::async, [&mon, &o, servable] {
        std::lock_guard<std::mutex> hold(o.m);
        if (!servable) {
            mon.enter(o);
            return false;
        }
        return mon.enter_servable(o);
    });
}

class MonitorServeTest : public MonitorTest {
protected:
    MonitorServeTest()
        : mon_(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX, XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR),
          in_(mon_)
    {
        mon_.set_initial_position(0);
        for (xelt_seqno_t s = 1; s <= 20; ++s) orders_.emplace_back(new GatedOrder(s));
    }
    GatedOrder& o(xelt_seqno_t s) { return *orders_[size_t(s - 1)]; }
    bool        waiting(xelt_seqno_t s)
    {
        return eventually([&] { return in_.state(s) == GatedInspector::WAITING; });
    }

    GatedMonitor                             mon_;
    GatedInspector                           in_;
    std::vector<std::unique_ptr<GatedOrder>> orders_;
};

// The holder of 1 serves the owners queued behind it in turn, up to the cap, while they
// are held between their wake-up and their next step; the first past the cap is woken
// and enters itself.  A drain to the last served number ends with the serving leave,
// and the number 65536 above a served slot waits until its owner has seen the slot.
TEST_F(MonitorServeTest, LeaverServesTheOwnersQueuedBehindIt)
{
    xelt_seqno_t const last = 1 + GatedInspector::kMaxServed; // the last one served
    std::vector<std::future<bool>> owners;
    for (xelt_seqno_t s = 2; s <= last + 1; ++s) {
        owners.push_back(owner(mon_, o(s)));
        ASSERT_TRUE(waiting(s)) << s;
    }
    auto drained = std::async(std::launch::async, [&] { mon_.drain(last); });

    mon_.enter(o(1));
    TestServer server;
    mon_.leave_serving(o(1), server);

    std::vector<xelt_seqno_t> expected;
    for (xelt_seqno_t s = 2; s <= last; ++s) expected.push_back(s);
    EXPECT_EQ(expected, server.served);
    EXPECT_EQ(last, mon_.last_left());
    ASSERT_TRUE(finishes(drained));
    for (xelt_seqno_t s = 2; s <= last; ++s) EXPECT_EQ(GatedInspector::SERVED, in_.state(s)) << s;
    EXPECT_EQ(GatedInspector::APPLYING, in_.state(last + 1)) << "woken to enter itself";
    EXPECT_EQ(last, in_.entered()) << "the served numbers count as entered";
    o(last + 1).shut = false;
    ASSERT_TRUE(finishes(owners.back()));
    EXPECT_FALSE(owners.back().get());
    mon_.leave(o(last + 1));

    // The number a window above 2 finds its slot still taken.
    GatedOrder              above(2 + 65536);
    orv_testing::LogCapture log;
    above.shut     = false;
    auto cancelled = std::async(std::launch::async, [&] {
        std::lock_guard<std::mutex> hold(above.m);
        mon_.self_cancel(above);
    });
    ASSERT_TRUE(eventually([&] { return log.contains("Trying to self-cancel seqno"); }));
    EXPECT_TRUE(pending(cancelled));

    for (xelt_seqno_t s = 2; s <= last; ++s) o(s).shut = false;
    for (xelt_seqno_t s = 2; s <= last; ++s) {
        ASSERT_TRUE(finishes(owners[size_t(s - 2)]));
        EXPECT_TRUE(owners[size_t(s - 2)].get()) << "owner of " << s;
    }
    ASSERT_TRUE(finishes(cancelled));
    EXPECT_EQ(GatedInspector::FINISHED, in_.state(2 + 65536));
    EXPECT_EQ(last + 1, in_.entered());
    EXPECT_EQ(1u, in_.busy_slots()) << "only the finished number a window above";
}

// The next owner is not served, and finds its slot as after an ordinary leave, when it
// has not arrived yet, came through enter(), is interrupted, or its mutex is held or
// the server refuses it.
TEST_F(MonitorServeTest, LeaverServesOnlyAnOwnerThatWaitsAndIsFree)
{
    enum Next { NOT_YET, PLAIN_ENTER, INTERRUPTED, MUTEX_HELD, REFUSED };
    struct Case {
        const char* name;
        Next        next;
        int         owner_errno; // of the owner's enter
    } const cases[] = {
        {"not arrived yet", NOT_YET, 0},       {"came through enter()", PLAIN_ENTER, 0},
        {"interrupted first", INTERRUPTED, EINTR}, {"mutex held", MUTEX_HELD, 0},
        {"server refuses", REFUSED, 0},
    };
    xelt_seqno_t s = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatedOrder& holder = o(s);
        GatedOrder& next   = o(s + 1);
        mon_.enter(holder);
        std::future<bool> f;
        std::unique_lock<std::mutex> held(next.m, std::defer_lock);
        if (c.next != NOT_YET) {
            f = owner(mon_, next, c.next != PLAIN_ENTER);
            ASSERT_TRUE(waiting(s + 1));
        }
        if (c.next == INTERRUPTED) mon_.interrupt(next);
        if (c.next == MUTEX_HELD) held.lock();

        TestServer server;
        server.refuse = c.next == REFUSED;
        mon_.leave_serving(holder, server);
        EXPECT_TRUE(server.served.empty());
        EXPECT_EQ(s, mon_.last_left());

        if (held.owns_lock()) held.unlock();
        next.shut = false;
        if (c.next == NOT_YET) f = owner(mon_, next);
        ASSERT_TRUE(finishes(f));
        if (c.owner_errno != 0) {
            EXPECT_EQ(c.owner_errno, errno_of([&] { (void)f.get(); }));
            mon_.self_cancel(next);
        }
        else {
            EXPECT_FALSE(f.get()) << "entered itself";
            EXPECT_EQ(GatedInspector::APPLYING, in_.state(s + 1));
            mon_.leave(next);
        }
        s += 2;
    }
    EXPECT_EQ(s - 1, mon_.last_left());
    EXPECT_EQ(0u, in_.busy_slots());
}

// Owners in several threads, each number either served or entered by its owner, with
// interrupts at random: every number's work is done once, in order, and by one thread at
// a time, and every slot is free at the end.
TEST_F(MonitorServeTest, RandomizedServingKeepsTheOrder)
{
    int seed = ::testing::UnitTest::GetInstance()->random_seed();
    if (seed == 0) seed = GTEST_FLAG_GET(random_seed);
    std::printf("seed %d (rerun with --gtest_random_seed=%d)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int          kThreads = 6;
    constexpr xelt_seqno_t kCount   = 4000;
    GatedMonitor           mon(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
                               XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR);
    mon.set_initial_position(0);

    std::vector<std::unique_ptr<GatedOrder>> orders;
    for (xelt_seqno_t s = 1; s <= kCount; ++s) {
        orders.emplace_back(new GatedOrder(s));
        orders.back()->shut = false;
    }
    std::vector<xelt_seqno_t> done; // whose work, in the order it was done
    std::vector<int>          by_server(size_t(kCount + 1), 0);
    std::atomic<int>          inside{0}, errors{0}, interrupted{0};
    auto work = [&](xelt_seqno_t s) {
        if (inside.fetch_add(1) != 0) ++errors;
        done.push_back(s);
        inside.fetch_sub(1);
    };

    std::atomic<xelt_seqno_t> next{1};
    auto thread = [&](int id) {
        std::mt19937_64 rng(uint64_t(seed) * 7919 + uint64_t(id));
        TestServer      server;
        server.on_serve = [&](const GatedOrder& o) {
            work(o.seqno());
            by_server[size_t(o.seqno())] = 1;
        };
        for (;;) {
            xelt_seqno_t const s = next.fetch_add(1);
            if (s > kCount) break;
            GatedOrder&        o        = *orders[size_t(s - 1)];
            bool const         servable = rng() % 4 != 0;
            // Sometimes another thread's abort cancels a number a little ahead.
            if (rng() % 16 == 0 && s + 2 <= kCount) mon.interrupt(*orders[size_t(s + 1)]);
            std::lock_guard<std::mutex> hold(o.m);
            bool                        served = false;
            try {
                if (servable) {
                    served = mon.enter_servable(o);
                }
                else {
                    mon.enter(o);
                }
            }
            catch (const ov::Exception& e) {
                if (e.get_errno() != EINTR) ++errors;
                ++interrupted;
                mon.self_cancel(o);
                continue;
            }
            if (served) {
                if (by_server[size_t(s)] != 1) ++errors;
                continue;
            }
            work(s);
            if (rng() % 2 == 0) {
                mon.leave_serving(o, server);
            }
            else {
                mon.leave(o);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(thread, i);
    for (auto& t : threads) t.join();

    EXPECT_EQ(0, errors.load());
    EXPECT_EQ(kCount, mon.last_left());
    EXPECT_EQ(size_t(kCount) - size_t(interrupted.load()), done.size());
    for (size_t i = 1; i < done.size(); ++i) ASSERT_LT(done[i - 1], done[i]) << i;
    EXPECT_EQ(0u, GatedInspector(mon).busy_slots());
    int served = 0;
    for (int b : by_server) served += b;
    std::printf("%d interrupted, %d served of %lld\n", interrupted.load(), served,
                static_cast<long long>(kCount));
}

} // namespace

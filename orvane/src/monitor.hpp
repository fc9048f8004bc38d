// orvane::Monitor<C>: lets the holders of sequence numbers pass one point in the order
// the order class C decides (monitor_orders.hpp).  A holder calls enter() and later
// leave(); a number that will never be entered is released with self_cancel(); a
// brute-force abort makes the owner's enter() throw EINTR with interrupt(); drain()
// waits until everything up to a number has left; wait() waits, with a deadline, until
// one number has left.
//
// Numbers inside the monitor occupy one of 65536 slots (number AND 65535): a number
// 65536 or more above the last one left waits until the window moves.  Each slot has
// its own condition, so a leave wakes only the waiters whose order now holds, and it
// wakes them once its mutex is released, so that they do not run into it still held.
// A waiter whose turn is near (everything between the last left number and its own has
// entered already) polls for a short while before it sleeps: in a strict order the
// handover to a sleeping thread costs more than the work inside.  So that the next
// owner is already polling when its turn comes, a leave also wakes the first waiter
// that cannot enter yet when its turn is near.
//
// An order whose strict() is true only ever lets the number right after the last left
// one enter.  While every waiter keeps such an order, a leave looks at the two numbers
// after the last left one only, not at the whole window.
//
// A holder may also leave with leave_serving(): when the owner of the next number sleeps
// in its slot, entered with enter_servable(), and the holder's server agrees to take it,
// the holder does that owner's work inside the order itself and leaves that number too,
// so that a queue of sleepers drains without one wake-up per number.  The owner's
// enter_servable() then returns true: its number has already left.  Such a slot stays
// marked until its owner has seen it; the number 65536 higher waits for that.
//
// The monitor owns its mutex, condition and slots; it borrows the orders, which must
// stay alive from enter() (or self_cancel()) until the call returns, and from enter()
// until leave() for an entered one.  Callers hold the order's transaction mutex around
// enter, leave and self_cancel; the monitor releases it for every wait and takes it
// back before its own mutex, so the lock order is always transaction, then monitor.
// interrupt() is called without the transaction mutex.
// Thread safety: safe for concurrent use; every state lives under mutex_, and
// last_left() reads a copy of the position kept beside it.
#ifndef ORVANE_MONITOR_HPP
#define ORVANE_MONITOR_HPP

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_mutex.hpp"
#include "ov_spin.hpp"
#include "ov_thread_annotations.hpp"
#include "xelt.h"

namespace orvane {

template <typename C> class MonitorInspector;

template <typename C>
class Monitor {
public:
    static const ssize_t process_size_ = 1 << 16;
    static const size_t  process_mask_ = process_size_ - 1;

    // The mutex and the condition are made by the instrumentation callback with these
    // tags; ov::Exception (EINVAL) when no callback is installed.
    Monitor(xelt_pfs_instr_tag_t mtag, xelt_pfs_instr_tag_t ctag)
        : mutex_(mtag), cond_(ctag), last_entered_(-1), last_left_(-1), left_seen_(-1),
          drain_seqno_(NO_DRAIN), process_(new Process[process_size_]), spinners_(0),
          entered_(0), oooe_(0), oool_(0), win_size_(0)
    {}

    ~Monitor()
    {
        // A leave that let its waiters go may still be signalling their conditions.
        while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        process_.reset();
        if (entered_ > 0) {
            log_debug << "mon: entered " << entered_ << " oooe fraction "
                      << double(oooe_) / entered_ << " oool fraction "
                      << double(oool_) / entered_;
        }
        else {
            log_debug << "apply mon: entered 0";
        }
    }

    Monitor(const Monitor&)            = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The first call (or any call with -1, a reset) places both positions at seqno;
    // a later one waits until everything up to seqno has left.
    void set_initial_position(xelt_seqno_t seqno)
    {
        ov::Lock lock(mutex_);
        if (last_entered_ == -1 || seqno == -1) {
            last_entered_ = seqno;
            set_last_left(seqno);
        }
        else {
            drain_common(seqno, lock);
            drain_seqno_ = NO_DRAIN;
            // Entries held above the bound while it waited go on now.
            cond_.broadcast();
        }
        if (seqno != -1) process_[indexof(seqno)].wait_cond_.broadcast();
    }

    // Returns once the order may proceed.  Throws ov::Exception (EINTR) when the number
    // was interrupted, before or during the wait; the slot is free again then.
    void enter(const C& obj) { (void)enter_common(obj, false); }

    // As enter(), but while it waits a leaver may serve the order (leave_serving()):
    // then it returns true, and the number has already left.  False: entered, as enter().
    [[nodiscard]] bool enter_servable(const C& obj) { return enter_common(obj, true); }

    void leave(const C& obj)
    {
        Wakes wakes(posting_);
        {
            ov::Lock lock(mutex_);
            post_leave(obj.seqno(), wakes, false);
        }
        wakes.post();
    }

    // Leaves obj's number; then, as long as the next number's owner waits in
    // enter_servable() and server.try_take(order) accepts it (called under the monitor's
    // mutex, so it must not block), enters that number on the owner's behalf, calls
    // server.serve(order) without the monitor's mutex, leaves the number and calls
    // server.release(order) before the owner is woken.  At most kMaxServed numbers.
    template <typename Server> void leave_serving(const C& obj, Server& server)
    {
        Wakes        wakes(posting_);
        xelt_seqno_t s      = obj.seqno();
        const C*     served = nullptr; // the order whose number leaves now, when not obj
        for (int n = 0;; ++n) {
            const C* next = nullptr;
            {
                ov::Lock lock(mutex_);
                Process& q = process_[indexof(s + 1)];
                if (n < kMaxServed && s == last_left_ + 1 && q.state_ == Process::S_WAITING &&
                    q.servable_ && q.obj_->seqno() == s + 1 && holds_after(*q.obj_, s) &&
                    server.try_take(*q.obj_)) {
                    next     = q.obj_;
                    q.state_ = Process::S_APPLYING;
                }
                post_leave(s, wakes, served != nullptr);
                if (next != nullptr) {
                    ++served_;
                    ++entered_;
                    win_size_ += last_entered_ - last_left_;
                }
            }
            if (served != nullptr) server.release(*served);
            wakes.post();
            if (next == nullptr) return;
            server.serve(*next);
            served = next;
            s      = next->seqno();
        }
    }

    // Releases a number its owner will not enter.  Beyond a running drain's bound the
    // slot is only marked finished; the drain's end or a later leave releases it.
    void self_cancel(const C& obj)
    {
        xelt_seqno_t const s = obj.seqno();
        Wakes              wakes(posting_);
        {
            ov::Lock lock(mutex_);

            while (!has_room(s)) {
                log_warn << "Trying to self-cancel seqno out of process "
                         << "space: obj_seqno - last_left_ = " << s << " - " << last_left_
                         << " = " << (s - last_left_) << ", process_size_: " << process_size_
                         << ". Deadlock is very likely.";
                wait_released(obj, lock, cond_);
            }

            if (last_entered_ < s) last_entered_ = s;

            if (s <= drain_seqno_) {
                post_leave(s, wakes, false);
            }
            else {
                process_[indexof(s)].state_ = Process::S_FINISHED;
            }
        }
        wakes.post();
    }

    // Cancels the number when its owner has not entered yet; otherwise only logs.
    void interrupt(const C& obj)
    {
        xelt_seqno_t const s = obj.seqno();
        ov::Lock           lock(mutex_);

        while (!has_room(s)) lock.wait(cond_);

        Process& p = process_[indexof(s)];
        if (p.state_ == Process::S_WAITING ||
            (p.state_ == Process::S_IDLE && s > last_left_)) {
            p.state_ = Process::S_CANCELED;
            p.cond_.signal();
        }
        else {
            log_debug << "interrupting " << s << " state " << int(p.state_) << " le "
                      << last_entered_ << " ll " << last_left_;
        }
    }

    // Waits until every number up to seqno has left; drains run one at a time.
    void drain(xelt_seqno_t seqno)
    {
        Wakes wakes(posting_);
        {
            ov::Lock lock(mutex_);
            while (drain_seqno_ != NO_DRAIN) lock.wait(cond_);
            drain_common(seqno, lock);
            // Numbers self-cancelled beyond the bound go now, and so may whoever waited
            // for them.
            update_last_left();
            wake_up_next(wakes);
            drain_seqno_ = NO_DRAIN;
            cond_.broadcast();
        }
        wakes.post();
    }

    // Without the mutex: the position as the last leave left it.
    xelt_seqno_t last_left() const { return left_seen_.load(std::memory_order_acquire); }

    // True when seqno cannot be taken without waiting for room: it lies a whole window
    // beyond the last left number, or beyond the bound of a running drain.
    bool would_block(xelt_seqno_t seqno) const
    {
        ov::Lock lock(mutex_);
        return seqno - last_left_ >= process_size_ ||
               (drain_seqno_ != NO_DRAIN && seqno > drain_seqno_);
    }

    // Waits until seqno has left, at most until the absolute time wait_until (a date of
    // the real-time clock).  Throws ov::Exception (ETIMEDOUT) when the deadline passes
    // first, or with the error of a failed wait.
    void wait(xelt_seqno_t seqno, const ov::datetime::Date& wait_until)
    {
        ov::Lock        lock(mutex_);
        const ov::Cond& cond = process_[indexof(seqno)].wait_cond_;
        // The slot's condition is shared with the numbers 65536 apart, whose leaves
        // wake this waiter too: only the position says whether seqno has left.
        while (last_left_ < seqno) {
            try {
                lock.wait(cond, wait_until);
            }
            catch (const ov::Exception&) {
                if (last_left_ >= seqno) break;
                throw;
            }
        }
    }

    // Fractions of the entries: out of order, leaves out of order, mean window.
    void get_stats(double* oooe, double* oool, double* win_size) const
    {
        ov::Lock lock(mutex_);
        if (entered_ > 0) {
            *oooe     = oooe_ > 0 ? double(oooe_) / entered_ : 0.0;
            *oool     = oool_ > 0 ? double(oool_) / entered_ : 0.0;
            *win_size = win_size_ > 0 ? double(win_size_) / entered_ : 0.0;
        }
        else {
            *oooe = *oool = *win_size = 0.0;
        }
    }

    void flush_stats()
    {
        ov::Lock lock(mutex_);
        entered_ = oooe_ = oool_ = win_size_ = 0;
    }

private:
    friend class MonitorInspector<C>;

    static constexpr xelt_seqno_t NO_DRAIN = std::numeric_limits<xelt_seqno_t>::max();

    bool enter_common(const C& obj, bool const servable)
    {
        xelt_seqno_t const s = obj.seqno();
        Process&           p = process_[indexof(s)];
        ov::Lock           lock(mutex_);

        pre_enter(obj, lock);

        if (p.state_ != Process::S_CANCELED) {
            p.state_    = Process::S_WAITING;
            p.obj_      = &obj;
            p.servable_ = servable;
            bool const loose = !obj.strict();
            if (loose) ++loose_waiters_;
            xelt_seqno_t spun_at = -2; // the last left number when it last polled
            try {
                // Once a leaver has moved the slot on it has decided for this order.
                while (p.state_ == Process::S_WAITING && !may_enter(obj)) {
                    if (last_left_ != spun_at && spinners_ < kMaxSpinners && turn_is_near(s)) {
                        spun_at = last_left_;
                        spin_released(obj, lock);
                    }
                    else {
                        wait_released(obj, lock, p.cond_);
                    }
                }
            }
            catch (...) {
                // The order may be gone as soon as this returns: no slot may point at
                // it.  The number has not entered (a served one has left).
                p.servable_ = false;
                if (loose) --loose_waiters_;
                p.state_ = Process::S_IDLE;
                p.obj_   = nullptr;
                cond_.broadcast();
                throw;
            }
            p.servable_ = false;
            if (loose) --loose_waiters_;
            if (p.state_ == Process::S_SERVED) {
                // A leaver did the work and left the number: the slot is free now for
                // the number 65536 higher.
                p.state_ = Process::S_IDLE;
                p.obj_   = nullptr;
                cond_.broadcast();
                return true;
            }
            if (p.state_ != Process::S_CANCELED) {
                p.state_ = Process::S_APPLYING;
                ++entered_;
                if (last_left_ + 1 < s) ++oooe_;
                win_size_ += last_entered_ - last_left_;
                return false;
            }
        }
        p.state_ = Process::S_IDLE;
        p.obj_   = nullptr;
        ov_throw_error(EINTR);
        return false; // not reached: the statement above throws
    }


    // Waiters that poll at one time, how far from the last left number one still
    // polls, and for how many rounds (some tens of microseconds) before it sleeps.
    static constexpr int          kMaxSpinners = 2;
    static constexpr xelt_seqno_t kSpinDepth   = 4;
    static constexpr int          kSpinRounds  = 1000;
    // Numbers one leave_serving() serves at most.  Its caller's own work (for a
    // transaction: its commit, which the commit order then waits for) waits meanwhile;
    // serving more than one lost more than it gained in the commit benchmarks.
    static constexpr int kMaxServed = 1;

    // The conditions of the waiters a leave lets go, signalled once the mutex is free;
    // beyond its room a wake-up is passed on at once, under the mutex.
    // While it holds any, the monitor's posting count says so, for the destructor.
    class Wakes {
    public:
        explicit Wakes(std::atomic<int>& posting) : posting_(posting), n_(0) {}
        ~Wakes() { post(); } // also on the way out of an exception, the mutex released
        Wakes(const Wakes&)            = delete;
        Wakes& operator=(const Wakes&) = delete;
        // Under the mutex.
        void add(const ov::Cond& c)
        {
            if (!c.has_waiters()) return;
            if (n_ == kRoom) {
                c.signal();
                return;
            }
            if (n_ == 0) posting_.fetch_add(1, std::memory_order_relaxed);
            c_[n_++] = &c;
        }
        // After the mutex is released.
        void post()
        {
            if (n_ == 0) return;
            for (int i = 0; i < n_; ++i) c_[i]->signal_unlocked();
            n_ = 0;
            posting_.fetch_sub(1, std::memory_order_release);
        }

    private:
        static constexpr int kRoom = 16;
        std::atomic<int>&    posting_;
        const ov::Cond*      c_[kRoom];
        int                  n_;
    };

    struct Process {
        // S_SERVED: a leaver did the owner's work and left the number; the owner,
        // still in enter_servable(), has not seen it yet.
        enum State {
            S_IDLE     = 0,
            S_WAITING  = 1,
            S_CANCELED = 2,
            S_APPLYING = 3,
            S_FINISHED = 4,
            S_SERVED   = 5
        };

        Process() : obj_(nullptr), cond_(), wait_cond_(), state_(S_IDLE), servable_(false) {}
        Process(const Process&)            = delete;
        Process& operator=(const Process&) = delete;

        const C* obj_;
        ov::Cond cond_;      // the owner waits here for its turn
        ov::Cond wait_cond_; // broadcast whenever the slot's number leaves
        State    state_;
        bool     servable_; // the waiting owner came through enter_servable()
    };

    static size_t indexof(xelt_seqno_t seqno) { return size_t(seqno) & process_mask_; }

    // The slot of s is free of the number 65536 below: that one has left, and, if it was
    // served, its owner has seen it.
    bool has_room(xelt_seqno_t s) const
    {
        if (s - last_left_ > xelt_seqno_t(process_mask_)) return false;
        const Process& p = process_[indexof(s)];
        return p.state_ != Process::S_SERVED || p.obj_->seqno() == s;
    }

    bool may_enter(const C& obj) const { return obj.condition(last_entered_, last_left_); }

    // Whether obj may enter once s has left; false for a condition that throws, whose
    // owner the leave of s then wakes (wake_up_next).
    bool holds_after(const C& obj, xelt_seqno_t s) const noexcept
    {
        try {
            return obj.condition(last_entered_, s);
        }
        catch (...) {
            return false;
        }
    }

    // A waiter's condition as a leaver evaluates it.  One that throws is the waiter's
    // own error, not the leaver's: the waiter is woken to meet it in its own enter(),
    // which frees its slot, and the leave goes on for everybody else.
    enum Verdict { V_NO, V_YES, V_THROWS };
    Verdict verdict(const C& obj) const noexcept
    {
        try {
            return may_enter(obj) ? V_YES : V_NO;
        }
        catch (...) {
            return V_THROWS;
        }
    }

    void set_last_left(xelt_seqno_t s)
    {
        last_left_ = s;
        left_seen_.store(s, std::memory_order_release);
    }

    // Everything between the last left number and s has entered (or finished): what
    // s waits for is running now, not yet to come.
    bool turn_is_near(xelt_seqno_t s) const
    {
        if (s - last_left_ > kSpinDepth) return false;
        for (xelt_seqno_t i = last_left_ + 1; i < s; ++i) {
            typename Process::State const st = process_[indexof(i)].state_;
            if (st != Process::S_APPLYING && st != Process::S_FINISHED) return false;
        }
        return true;
    }

    // Polls, without either mutex, until the last left number moves or the rounds run
    // out; the caller re-checks its condition as after a wait.
    // Releases and retakes the held mutex_ in an order the analysis cannot follow.
    void spin_released(const C& obj, ov::Lock&) OV_NO_THREAD_SAFETY_ANALYSIS
    {
        ++spinners_;
        xelt_seqno_t const seen = last_left_;
        obj.unlock();
        mutex_.unlock();
        (void)ov::poll_for([&] { return left_seen_.load(std::memory_order_acquire) != seen; },
                           kSpinRounds, 0);
        obj.lock();
        mutex_.lock();
        --spinners_;
    }

    // One wait without the order's transaction mutex.  That mutex is taken back before
    // ours, so that no thread ever waits for a transaction mutex while holding the
    // monitor; every caller re-checks its condition afterwards.
    // Releases and retakes the held mutex_ in an order the analysis cannot follow.
    template <typename Condition>
    void wait_released(const C& obj, ov::Lock& lock, const Condition& cond)
        OV_NO_THREAD_SAFETY_ANALYSIS
    {
        obj.unlock();
        lock.wait(cond);
        mutex_.unlock();
        obj.lock();
        mutex_.lock();
    }

    // The window check: the slot must be free of the number 65536 below, and no drain
    // to a lower bound may be running.
    void pre_enter(const C& obj, ov::Lock& lock)
    {
        xelt_seqno_t const s = obj.seqno();
        while (!has_room(s) || s > drain_seqno_) {
            wait_released(obj, lock, cond_);
        }
        if (last_entered_ < s) last_entered_ = s;
    }

    // served: the number left on its owner's behalf, who is woken to see that.
    void post_leave(xelt_seqno_t s, Wakes& wakes, bool const served)
    {
        Process& p = process_[indexof(s)];
        if (served) {
            // Only ever the lowest number inside: the leaver held the one below.
            p.state_ = Process::S_SERVED;
            set_last_left(s);
            p.wait_cond_.broadcast();
            update_last_left();
            wake_up_next(wakes);
            wakes.add(p.cond_);
            cond_.broadcast();
            return; // obj_ stays until the owner has seen the slot
        }
        p.obj_ = nullptr; // before anything that may throw: the leaver's order goes next
        if (s == last_left_ + 1) {
            p.state_ = Process::S_IDLE;
            set_last_left(s);
            p.wait_cond_.broadcast();
            update_last_left();
            if (last_left_ > s) ++oool_;
            wake_up_next(wakes);
        }
        else {
            p.state_ = Process::S_FINISHED;
        }
        if (last_left_ >= s || last_left_ >= drain_seqno_) cond_.broadcast();
    }

    // Releases the finished numbers that directly follow last_left_.
    void update_last_left()
    {
        for (xelt_seqno_t i = last_left_ + 1; i <= last_entered_; ++i) {
            Process& a = process_[indexof(i)];
            if (a.state_ != Process::S_FINISHED) break;
            a.state_ = Process::S_IDLE;
            set_last_left(i);
            a.wait_cond_.broadcast();
        }
    }

    // Lets go the waiters whose order now holds, and wakes the first one that cannot
    // enter yet when its turn is near, so that it polls.
    void wake_up_next(Wakes& wakes)
    {
        xelt_seqno_t const end =
            loose_waiters_ == 0 ? std::min(last_entered_, last_left_ + 2) : last_entered_;
        bool ahead = false;
        for (xelt_seqno_t i = last_left_ + 1; i <= end; ++i) {
            Process& a = process_[indexof(i)];
            if (a.state_ != Process::S_WAITING) continue;
            Verdict const v = verdict(*a.obj_);
            if (v == V_YES) {
                a.state_ = Process::S_APPLYING;
                wakes.add(a.cond_);
            }
            else if (v == V_THROWS) {
                wakes.add(a.cond_);
            }
            else if (!ahead) {
                ahead = true;
                if (spinners_ < kMaxSpinners && turn_is_near(i)) wakes.add(a.cond_);
            }
        }
    }

    void drain_common(xelt_seqno_t seqno, ov::Lock& lock)
    {
        log_debug << "draining up to " << seqno;
        drain_seqno_ = seqno;
        if (last_left_ > drain_seqno_) {
            log_debug << "last left greater than drain seqno";
            for (xelt_seqno_t i = drain_seqno_; i <= last_left_; ++i) {
                log_debug << "applier " << i << " in state "
                          << int(process_[indexof(i)].state_);
            }
        }
        while (last_left_ < drain_seqno_) lock.wait(cond_);
    }

    ov::MutexWithPFS           mutex_;
    ov::CondWithPFS            cond_; // window and drain waiters
    xelt_seqno_t               last_entered_;
    xelt_seqno_t               last_left_;
    std::atomic<xelt_seqno_t>  left_seen_; // last_left_, for the waiters that poll
    xelt_seqno_t               drain_seqno_;
    std::unique_ptr<Process[]> process_;
    int                        spinners_; // waiters polling now
    int                        loose_waiters_ = 0; // waiters whose order is not strict()
    std::atomic<int>           posting_{0}; // leaves still signalling (Wakes)
    int64_t                    entered_;
    int64_t                    oooe_;
    int64_t                    oool_;
    int64_t                    win_size_;
    int64_t                    served_ = 0; // numbers left by leave_serving() for their owners
};

} // namespace orvane

#endif // ORVANE_MONITOR_HPP

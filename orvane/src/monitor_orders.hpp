// The three order classes of the replicator's ordering monitors (monitor.hpp):
//   LocalOrder  - the local sequence number: certification in delivery order, one at a
//                 time;
//   ApplyOrder  - the global sequence number: a write set applies once everything it
//                 depends on has been applied (a local one at once);
//   CommitOrder - the global sequence number, ordered by the commit-order mode.
// An order borrows its transaction handle, which must outlive it; the monitor calls
// unlock() on the handle's mutex before every wait and lock() after it.  strict() is
// true when condition() can only hold for the number right after the last left one.
// Thread safety: an order is used by the one thread that holds its number; condition()
// is called by the monitor under the monitor's mutex.
#ifndef ORVANE_MONITOR_ORDERS_HPP
#define ORVANE_MONITOR_ORDERS_HPP

#include <string>

#include "ov_thread_annotations.hpp"
#include "trx_handle.hpp"
#include "xelt.h"

namespace orvane {

class LocalOrder {
public:
    // The handle's local sequence number; its mutex is released while waiting.
    explicit LocalOrder(TrxHandle& trx) : seqno_(trx.local_seqno()), trx_(&trx) {}
    // An action without a transaction (a configuration change, for instance).
    explicit LocalOrder(xelt_seqno_t seqno) : seqno_(seqno), trx_(nullptr) {}

    xelt_seqno_t seqno() const { return seqno_; }
    TrxHandle*   trx() const { return trx_; }

    bool condition(xelt_seqno_t /* last_entered */, xelt_seqno_t last_left) const
    {
        return last_left + 1 == seqno_;
    }
    bool strict() const { return true; }

    // What the thread that certified this order's write set on its owner's behalf
    // (Monitor::leave_serving) found: the certification result, and whether the apply
    // and commit numbers are still to be given up.  Written by that thread while it
    // holds the handle's mutex, read by the owner after it has taken the mutex back.
    struct Served {
        xelt_status_t rc             = XELT_OK;
        bool          cancel_pending = false;
    };
    Served& served() const { return served_; }

    // The monitor pairs these around its waits, which the analysis cannot follow.
    void lock() const OV_NO_THREAD_SAFETY_ANALYSIS
    {
        if (trx_ != nullptr) trx_->lock();
    }
    void unlock() const OV_NO_THREAD_SAFETY_ANALYSIS
    {
        if (trx_ != nullptr) trx_->unlock();
    }

private:
    const xelt_seqno_t seqno_;
    TrxHandle* const   trx_;
    mutable Served     served_;
};

class ApplyOrder {
public:
    explicit ApplyOrder(TrxHandle& trx) : trx_(trx) {}

    xelt_seqno_t seqno() const { return trx_.global_seqno(); }

    // A local write set has already been applied by its own server connection.
    bool condition(xelt_seqno_t /* last_entered */, xelt_seqno_t last_left) const
    {
        return trx_.is_local() || last_left >= trx_.depends_seqno();
    }
    bool strict() const { return false; }

    void lock() const OV_NO_THREAD_SAFETY_ANALYSIS { trx_.lock(); } // paired by the monitor
    void unlock() const OV_NO_THREAD_SAFETY_ANALYSIS { trx_.unlock(); }

private:
    TrxHandle& trx_;
};

class CommitOrder {
public:
    // The commit-order mode, configuration key "repl.commit_order".
    // An int underneath, so that any configured number can be held and refused.
    enum Mode : int {
        BYPASS     = 0, // the commit monitor is not used at all
        OOOC       = 1, // commits in any order
        LOCAL_OOOC = 2, // local transactions in any order, received ones in order
        NO_OOOC    = 3  // strictly in global order
    };

    // The configured text as a mode: ov::NotFound when it is not a decimal integer,
    // ov::Exception (EINVAL) "invalid value <text> for commit order mode" outside 0-3.
    static Mode from_string(const std::string& str);

    CommitOrder(TrxHandle& trx, Mode mode) : trx_(trx), mode_(mode) {}

    xelt_seqno_t seqno() const { return trx_.global_seqno(); }

    // Throws a fatal ov::Exception in BYPASS mode and for a mode outside 0-3.
    bool condition(xelt_seqno_t last_entered, xelt_seqno_t last_left) const;
    bool strict() const { return mode_ == NO_OOOC; }

    void lock() const OV_NO_THREAD_SAFETY_ANALYSIS { trx_.lock(); } // paired by the monitor
    void unlock() const OV_NO_THREAD_SAFETY_ANALYSIS { trx_.unlock(); }

private:
    TrxHandle& trx_;
    const Mode mode_;
};

} // namespace orvane

#endif // ORVANE_MONITOR_ORDERS_HPP

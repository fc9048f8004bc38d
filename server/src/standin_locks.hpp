// The stand-in server's row locks, as a database's lock manager holds them: a client
// transaction locks each row it writes from its first write until it commits or rolls
// back, and clients that want the same row wait for each other; an applier that needs
// a row a client transaction holds has the provider abort that transaction (the abort
// entry), while the transaction still executes, and waits until the victim has rolled
// back or replayed.  Every wait is bounded.
//
// Clients take their rows in key order, so that two clients never wait for each other
// in a circle.  An applier never waits for a client that could in turn wait for it: a
// victim still executing is aborted (and its own wait for a lock ends at once), and a
// transaction whose write set the group has ordered goes on to its end by itself.
//
// Thread safety: all members may be called from any thread; one LockOwner is used by
// one thread at a time.
#ifndef ORVANE_STANDIN_LOCKS_HPP
#define ORVANE_STANDIN_LOCKS_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

struct LockOwner {
    enum Phase {
        kIdle,      // between transactions
        kExecuting, // a client transaction not yet ordered: an applier aborts it
        kAborted,   // an applier asked the provider to abort it
        kOrdered,   // past its pre-commit (or replaying): it ends by itself
    };
    std::uint64_t trx_id  = 0;     // the provider's id of the client's transaction
    bool          applier = false; // an applier's (never aborted)
    Phase         phase   = kIdle; // under the locks' mutex
    unsigned      aborting = 0;    // abort calls on its way for it, under the mutex
    std::vector<std::string> held; // under the locks' mutex
};

class RowLocks {
public:
    using Clock = std::chrono::steady_clock;
    // Called, without any lock of this class held, to abort a victim's transaction.
    using Abort = std::function<void(std::uint64_t trx_id)>;
    explicit RowLocks(Abort abort) : abort_(std::move(abort)) {}

    enum Result { kGranted, kTimedOut, kAborted };
    // Takes `key` for `me` (at once when `me` holds it already), waiting until `until`
    // while another holds it.  A client's wait ends with kAborted once an applier has
    // aborted its transaction.  An applier's wait aborts a holder that is still
    // executing.
    Result lock(LockOwner& me, const std::string& key, Clock::time_point until);
    // Releases everything `me` holds and sets it idle.
    void release_all(LockOwner& me);
    // A client's transaction begins (kExecuting) or its write set has been ordered
    // (kOrdered).  Returns the phase it had.  kOrdered first waits for an abort call on
    // its way to the provider to come back: the victim must not move on to its
    // rollback, commit or replay while the provider still looks at its handle (it
    // would find a state it cannot abort).
    LockOwner::Phase set_phase(LockOwner& me, LockOwner::Phase p);

    // Whether an applier has asked to abort `me`, once every abort call on its way has
    // come back.  A client asks this after its write set exists in the provider and
    // before it replicates: an abort asked before then found no write set to abort, one
    // asked after finds it.
    [[nodiscard]] bool aborted(LockOwner& me);

    struct Counts {
        std::uint64_t waits     = 0; // lock requests that had to wait
        std::uint64_t timeouts  = 0; // of them, ended by their deadline
        std::uint64_t aborts    = 0; // victims an applier had aborted
    };
    [[nodiscard]] Counts counts() const;

private:
    Abort                              abort_;
    mutable std::mutex                 mutex_;
    std::condition_variable            cond_;
    std::map<std::string, LockOwner*>  rows_;
    std::map<std::string, unsigned>    appliers_waiting_; // by row
    Counts                             counts_;
};

} // namespace standin

#endif // ORVANE_STANDIN_LOCKS_HPP

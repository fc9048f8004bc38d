#include "standin_locks.hpp"

#include <algorithm>

namespace standin {

RowLocks::Result RowLocks::lock(LockOwner& me, const std::string& key, Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool                         waited = false;
    // An applier that waits goes first: a client must not take the row from under it
    // when its holder lets go (the applier would only have to abort that one too).
    struct Queued {
        std::map<std::string, unsigned>& q;
        const std::string*               key = nullptr;
        ~Queued()
        {
            if (key != nullptr && --q[*key] == 0) q.erase(*key);
        }
    } queued{appliers_waiting_};
    for (;;) {
        if (!me.applier && me.phase == LockOwner::kAborted) return kAborted;
        auto const it = rows_.find(key);
        bool const yield = it == rows_.end() && !me.applier && appliers_waiting_.count(key) > 0;
        if (it == rows_.end() && !yield) {
            rows_.emplace(key, &me);
            me.held.push_back(key);
            return kGranted;
        }
        LockOwner* const holder = yield ? nullptr : it->second;
        if (holder == &me) return kGranted;
        if (!waited) {
            waited = true;
            ++counts_.waits;
            if (me.applier) {
                ++appliers_waiting_[key];
                queued.key = &key;
            }
        }
        if (me.applier && holder != nullptr && !holder->applier &&
            holder->phase == LockOwner::kExecuting) {
            // Marked first, so that no other applier asks again and the victim's own
            // waits end; the call goes out without this mutex, which the victim's thread
            // may need inside the provider (a replay applies through the callbacks).
            holder->phase             = LockOwner::kAborted;
            ++holder->aborting;
            std::uint64_t const victim = holder->trx_id;
            ++counts_.aborts;
            cond_.notify_all();
            lock.unlock();
            abort_(victim);
            lock.lock();
            // The holder is still there: it waits for this before it ends its transaction.
            --holder->aborting;
            cond_.notify_all();
            continue;
        }
        if (cond_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) {
            auto const again = rows_.find(key);
            if ((again != rows_.end() && again->second != &me) ||
                (again == rows_.end() && !me.applier && appliers_waiting_.count(key) > 0)) {
                ++counts_.timeouts;
                return kTimedOut;
            }
        }
    }
}

void RowLocks::release_all(LockOwner& me)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& k : me.held) {
            auto const it = rows_.find(k);
            if (it != rows_.end() && it->second == &me) rows_.erase(it);
        }
        me.held.clear();
        me.phase = LockOwner::kIdle;
    }
    cond_.notify_all();
}

LockOwner::Phase RowLocks::set_phase(LockOwner& me, LockOwner::Phase const p)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The abort call waits for nothing of this victim's: it comes back at once.  Past the
    // bound the victim goes on, and the provider's answer to the late abort shows it.
    if (p == LockOwner::kOrdered)
        (void)cond_.wait_for(lock, std::chrono::seconds(60), [&me] { return me.aborting == 0; });
    LockOwner::Phase const was = me.phase;
    // An abort asked for stays asked for: the provider answers it.
    if (!(was == LockOwner::kAborted && p == LockOwner::kExecuting)) me.phase = p;
    return was;
}

bool RowLocks::aborted(LockOwner& me)
{
    std::unique_lock<std::mutex> lock(mutex_);
    (void)cond_.wait_for(lock, std::chrono::seconds(60), [&me] { return me.aborting == 0; });
    return me.phase == LockOwner::kAborted;
}

RowLocks::Counts RowLocks::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

} // namespace standin

/*
 * Keeps the return code, the hook and the growing list of reported seqnos under one mutex. A
 * reporting thread appends its seqno, wakes the waiters, runs the hook and returns the configured
 * code. The list is never cleared, so counts run from construction.
 */
#include "support/fake_vexa.hpp"

#include <cerrno>

namespace orvane_testing {

FakeVexa::FakeVexa() : result_(0) {}

void FakeVexa::set_last_applied_result(ssize_t const rc)
{
    std::lock_guard<std::mutex> lock(mtx_);
    result_ = rc;
}

void FakeVexa::set_last_applied_hook(Hook hook)
{
    std::lock_guard<std::mutex> lock(mtx_);
    hook_ = std::move(hook);
}

std::vector<vexa_seqno_t> FakeVexa::last_applied_calls() const
{
    std::lock_guard<std::mutex> lock(mtx_);
    return calls_;
}

bool FakeVexa::wait_last_applied_calls(size_t const n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mtx_);
    // The predicate is tested before sleeping, so a count already reached returns at once. With
    // one call recorded, n = 2 waits for one more.
    return cond_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

ssize_t FakeVexa::set_last_applied(vexa_seqno_t const last_applied)
{
    Hook    hook;
    ssize_t rc;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        calls_.push_back(last_applied);
        // Copied under the lock and run after it is released: the hook may then call back into
        // this object, which would deadlock on the non-recursive mutex.
        hook = hook_;
        rc   = result_;
    }
    // Waiters are woken before the hook runs, so a test sees the call even while the hook blocks.
    cond_.notify_all();
    if (hook) hook(last_applied);
    return rc;
}

ssize_t FakeVexa::connect(const std::string&, const std::string&, bool) { return -ENOSYS; }
ssize_t FakeVexa::set_initial_position(const xelt_uuid_t&, vexa_seqno_t) { return -ENOSYS; }
ssize_t FakeVexa::recv(vexa_action&) { return -ENOSYS; }
ssize_t FakeVexa::sendv(const WriteSetVector&, size_t, vexa_act_type_t, bool) { return -ENOSYS; }
ssize_t FakeVexa::send(const void*, size_t, vexa_act_type_t, bool) { return -ENOSYS; }
ssize_t FakeVexa::replv(const WriteSetVector&, vexa_action&, bool) { return -ENOSYS; }
ssize_t FakeVexa::repl(vexa_action&, bool) { return -ENOSYS; }
ssize_t FakeVexa::schedule() { return -ENOSYS; }
ssize_t FakeVexa::interrupt(ssize_t) { return -ENOSYS; }
ssize_t FakeVexa::resume_recv() { return -ENOSYS; }
ssize_t FakeVexa::request_state_transfer(int, const void*, ssize_t, const std::string&,
                                         const ov_uuid_t&, vexa_seqno_t, vexa_seqno_t*)
{
    return -ENOSYS;
}
ssize_t      FakeVexa::desync(vexa_seqno_t*) { return -ENOSYS; }
vexa_seqno_t FakeVexa::local_sequence() { return -ENOSYS; }

} // namespace orvane_testing

// Test double of the replicator's group-service interface (orvane::VexaI): every
// method has a default, so a test derives and overrides only what it checks.  Calls
// return -ENOSYS (local_sequence too), do nothing or report nothing, except
// set_last_applied (the service thread's report of the commit cut), which is recorded
// and returns 0 unless told otherwise.
// A hook, when set, runs in the reporting thread after the call is recorded, outside
// the fake's lock, so a test can hold that thread there.  Thread safety: safe for
// concurrent use; the hook must be set before the calls it is meant to see.
// Header-only: it needs the replicator's headers, which the shared test library does
// not build against.
#ifndef ORV_TESTING_FAKE_VEXA_HPP
#define ORV_TESTING_FAKE_VEXA_HPP

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "vexa_i.hpp"

namespace orv_testing {

class FakeVexa : public orvane::VexaI {
public:
    typedef std::function<void(vexa_seqno_t)> Hook;

    // Every later set_last_applied returns rc (0: success, else a negative error number).
    void set_last_applied_result(ssize_t const rc)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        result_ = rc;
    }
    void set_last_applied_hook(Hook hook)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        hook_ = std::move(hook);
    }
    // The seqnos reported so far, in call order.
    std::vector<vexa_seqno_t> last_applied_calls() const
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return calls_;
    }
    // Waits until at least n calls were recorded; false when the timeout passes first.
    bool wait_last_applied_calls(size_t const n, std::chrono::milliseconds const timeout) const
    {
        std::unique_lock<std::mutex> lock(mtx_);
        return cond_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    }

    ssize_t set_last_applied(vexa_seqno_t const last_applied) override
    {
        Hook    hook;
        ssize_t rc;
        {
            std::lock_guard<std::mutex> lock(mtx_);
            calls_.push_back(last_applied);
            hook = hook_;
            rc   = result_;
        }
        cond_.notify_all();
        if (hook) hook(last_applied);
        return rc;
    }

    ssize_t connect(const std::string&, const std::string&, bool) override { return -ENOSYS; }
    ssize_t set_initial_position(const xelt_uuid_t&, vexa_seqno_t) override { return -ENOSYS; }
    void    close() override {}
    ssize_t recv(vexa_action&) override { return -ENOSYS; }
    ssize_t sendv(const WriteSetVector&, size_t, vexa_act_type_t, bool) override { return -ENOSYS; }
    ssize_t send(const void*, size_t, vexa_act_type_t, bool) override { return -ENOSYS; }
    ssize_t replv(const WriteSetVector&, vexa_action&, bool) override { return -ENOSYS; }
    ssize_t repl(vexa_action&, bool) override { return -ENOSYS; }
    void    caused(vexa_seqno_t&, ov::datetime::Date&) override {}
    ssize_t schedule() override { return -ENOSYS; }
    ssize_t interrupt(ssize_t) override { return -ENOSYS; }
    ssize_t resume_recv() override { return -ENOSYS; }
    ssize_t request_state_transfer(int, const void*, ssize_t, const std::string&,
                                   const ov_uuid_t&, vexa_seqno_t, vexa_seqno_t*) override
    {
        return -ENOSYS;
    }
    ssize_t      desync(vexa_seqno_t*) override { return -ENOSYS; }
    void         join(vexa_seqno_t) override {}
    vexa_seqno_t local_sequence() override { return -ENOSYS; }
    void         get_stats(vexa_stats*) const override {}
    void         flush_stats() override {}
    void         get_status(ov::Status&) const override {}
    void         param_set(const std::string&, const std::string&) override {}
    char*        param_get(const std::string&) const override { return nullptr; }
    size_t       max_action_size() const override { return 0; }

private:
    mutable std::mutex              mtx_;
    mutable std::condition_variable cond_;
    ssize_t                         result_ = 0;
    Hook                            hook_;
    std::vector<vexa_seqno_t>       calls_;
};

} // namespace orv_testing

#endif // ORV_TESTING_FAKE_VEXA_HPP

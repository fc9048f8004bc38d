// Test double of the group service interface: records every set_last_applied call (the
// service thread's report of the commit cut) and can be told to fail it; every other
// operation returns -ENOSYS or does nothing.
// A hook, when set, runs in the reporting thread after the call is recorded, outside the
// fake's lock, so a test can hold that thread there.  Thread safety: safe for concurrent
// use; the hook must be set before the calls it is meant to see.
#ifndef ORVANE_TESTS_FAKE_VEXA_HPP
#define ORVANE_TESTS_FAKE_VEXA_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "vexa_i.hpp"

namespace orvane_testing {

class FakeVexa : public orvane::VexaI {
public:
    typedef std::function<void(vexa_seqno_t)> Hook;

    FakeVexa();

    // Every later set_last_applied returns rc (0: success, else a negative error number).
    void set_last_applied_result(ssize_t rc);
    void set_last_applied_hook(Hook hook);

    // The seqnos reported so far, in call order.
    std::vector<vexa_seqno_t> last_applied_calls() const;
    // Waits until at least n calls were recorded; false when the timeout passes first.
    bool wait_last_applied_calls(size_t n, std::chrono::milliseconds timeout) const;

    ssize_t set_last_applied(vexa_seqno_t last_applied) override;

    ssize_t connect(const std::string&, const std::string&, bool) override;
    ssize_t set_initial_position(const xelt_uuid_t&, vexa_seqno_t) override;
    void    close() override {}
    ssize_t recv(vexa_action&) override;
    ssize_t sendv(const WriteSetVector&, size_t, vexa_act_type_t, bool) override;
    ssize_t send(const void*, size_t, vexa_act_type_t, bool) override;
    ssize_t replv(const WriteSetVector&, vexa_action&, bool) override;
    ssize_t repl(vexa_action&, bool) override;
    void    caused(vexa_seqno_t&, ov::datetime::Date&) override {}
    ssize_t schedule() override;
    ssize_t interrupt(ssize_t) override;
    ssize_t resume_recv() override;
    ssize_t request_state_transfer(int, const void*, ssize_t, const std::string&,
                                   const ov_uuid_t&, vexa_seqno_t, vexa_seqno_t*) override;
    ssize_t desync(vexa_seqno_t*) override;
    void    join(vexa_seqno_t) override {}
    vexa_seqno_t local_sequence() override;
    void    get_stats(vexa_stats*) const override {}
    void    flush_stats() override {}
    void    get_status(ov::Status&) const override {}
    void    param_set(const std::string&, const std::string&) override {}
    char*   param_get(const std::string&) const override { return nullptr; }
    size_t  max_action_size() const override { return 0; }

private:
    mutable std::mutex              mtx_;
    mutable std::condition_variable cond_;
    ssize_t                         result_;
    Hook                            hook_;
    std::vector<vexa_seqno_t>       calls_;
};

} // namespace orvane_testing

#endif // ORVANE_TESTS_FAKE_VEXA_HPP

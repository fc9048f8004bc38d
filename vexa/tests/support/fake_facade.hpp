// Test stand-in for the stack facade behind "tessel://": a FakeGroup installs itself
// as the backend's facade maker while alive (one at a time) and every facade the
// backend makes joins it.  The facade keeps the facade's contract: connect inserts its
// stack into the event loop and runs 0.5 s passes until it has joined (or throws
// ETIMEDOUT "failed to reach primary view (pc.wait_prim_timeout)" on demand, after
// undoing everything); handle_down returns 0, ENOTCONN, EAGAIN or EMSGSIZE on demand
// and throws EMSGSIZE for an empty datagram; views and data come up from its timers
// (every 2 ms) or, when asked, inside handle_down; close leaves with the empty view
// unless forced; status has three entries; set_param takes "pc.weight" and
// "pc.bootstrap" with a sync callback; a timer throws any type on demand.
//
// One sequencer lock orders everything: a sent message is appended, in one global
// order, to the inbox of every member of the sender's current view; each facade
// delivers its inbox in its own event-loop thread.  Members are named by the host of
// the backend address ("tessel://a" is member "a"); their UUIDs sort as their names.
//
// Safe for concurrent use: every operation takes the sequencer lock.
#ifndef VEXA_TESTS_FAKE_FACADE_HPP
#define VEXA_TESTS_FAKE_FACADE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessel/datagram.hpp"
#include "tessel/uuid.hpp"

namespace vexa_test {

class FakeGroup {
public:
    FakeGroup();
    ~FakeGroup();
    FakeGroup(const FakeGroup&)            = delete;
    FakeGroup& operator=(const FakeGroup&) = delete;

    // Facades alive now (made by the backend, not yet deleted).
    static int instances();

    // The member's UUID (fixed by its name: members sort by name).
    static tessel::UUID uuid(const std::string& member);

    // With auto views on (the default), each join and leave installs a primary view of
    // all joined members at every one of them.
    void set_auto_view(bool on);
    // Messages sent by the member come back to it inside handle_down (one-node groups).
    void set_inline_echo(const std::string& member, bool on);
    // The member's next connect fails with ETIMEDOUT after its 0.5 s passes.
    void fail_connect(const std::string& member);
    // The member's next `n` sends return `err` (ENOTCONN, EAGAIN, EMSGSIZE).
    void down_result(const std::string& member, int err, int n);
    // The member's next timer throws: 0 an ov::Exception (EIO), 1 std::runtime_error,
    // 2 an int.
    void throw_from_timer(const std::string& member, int kind);

    // A view of the listed members (any names: unknown ones are only listed), delivered
    // to every listed member that is joined, plus `extra` receivers.
    void view(const std::vector<std::string>& members, bool primary = true, bool bootstrap = false,
              const std::vector<std::string>& extra = {});
    // Delivers a datagram to `to` as if `from` (any UUID) had sent it with `type`.
    void inject(const std::string& to, const tessel::UUID& from, uint8_t type,
                const tessel::Datagram& dg);

    // Runs inside every handle_down (under the sender's network mutex), before the send.
    void on_down(std::function<void()> fn);
    // The segment the member has in views made from now on.
    void set_segment(const std::string& member, int segment);
    // The URI the last facade was made from.
    std::string last_uri() const;
    // Runs inside every sync callback handed out by set_param.
    void on_sync(std::function<void()> fn);

    // Calls seen so far.
    int sends(const std::string& member) const;      // handle_down calls
    int last_order(const std::string& member) const; // order of the last one
    int syncs() const;
    // The thread that ran the member's last connect, and every thread that ran one of
    // its event-loop passes (timers) while that connect was under way.
    std::thread::id            connect_thread(const std::string& member) const;
    std::set<std::thread::id> loop_threads_in_connect(const std::string& member) const;
    int forced_closes() const;
    int leaves() const;

    struct Impl;

private:
    Impl* impl_;
};

} // namespace vexa_test

#endif

/*
 * Simulates a group of members inside one process, with in-memory inboxes instead of a network. A
 * FakeGroup installs a maker that builds one FakeFacade per transport, and all of them share the
 * group's Impl. Views and messages are queued under its mutex; each facade empties its own inbox
 * when its event loop runs the timers and passes the contents up the stack. Callbacks and
 * deliveries run with the mutex released, because they may come back into the group. The group
 * must outlive its facades and the callbacks they hand out.
 */
#include "support/fake_facade.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "tessel/protolay.hpp"
#include "tessel/transport.hpp"
#include "tessel/view.hpp"
#include "vexa_tessel.hpp"

namespace vexa_test {

namespace {

// Kept outside the group so that the count can be read when no FakeGroup exists.
std::atomic<int> live_facades{0};

// One inbox entry. With is_view set just the view matters, otherwise source, type and dg do.
struct Pending {
    bool             is_view;
    tessel::View     view;
    tessel::UUID     source;
    uint8_t          type;
    tessel::Datagram dg;
};

class FakeFacade;

} // namespace

struct FakeGroup::Impl {
    struct Member {
        FakeFacade*              facade = nullptr;
        bool                     joined = false;
        // With echo on, the member's own messages come back inside the sending call instead of
        // through the inbox.
        bool                     echo   = false;
        bool                     fail   = false;
        // The next down_n sends return down_err.
        int                      down_err = 0;
        int                      down_n   = 0;
        // One-shot failure for the next timer run: 0 an ov error, 1 a std::runtime_error, 2 a
        // plain int, and -1 none.
        int                      throw_kind = -1;
        int                      sends      = 0;
        int                      last_order = -1;
        std::thread::id          connect_thread;
        std::set<std::thread::id> connect_loops;
        // Taken from the last view posted to the member. It may leave out the member itself, which
        // then gets no copy of what it sends.
        std::vector<std::string> view; // receivers of the member's messages
        std::deque<Pending>      inbox;
    };

    mutable std::mutex            mtx;
    std::map<std::string, Member> members;
    bool                          auto_view = true;
    uint32_t                      view_seq  = 0;
    int                           syncs     = 0;
    int                           forced    = 0;
    int                           leaves    = 0;
    std::function<void()>         sync_fn;
    std::function<void()>         down_fn;
    std::string                   last_uri;
    std::map<std::string, int>    segments;

    // Under mtx.
    tessel::View make_view(const std::vector<std::string>& names, bool primary, bool bootstrap)
    {
        tessel::UUID first = names.empty() ? tessel::UUID::nil() : FakeGroup::uuid(names.front());
        ++view_seq;
        tessel::View v(static_cast<int>(view_seq),
                       tessel::ViewId(primary ? tessel::V_PRIM : tessel::V_NON_PRIM, first, view_seq),
                       bootstrap);
        for (const std::string& n : names) v.add_member(FakeGroup::uuid(n), static_cast<tessel::SegmentId>(segments[n]));
        return v;
    }
    // Queues one view for the listed members and for the extra ones, which receive it without
    // being in it. Those that have not joined are skipped.
    void post_view(const std::vector<std::string>& names, bool primary, bool bootstrap,
                   const std::vector<std::string>& extra)
    {
        const tessel::View v = make_view(names, primary, bootstrap);
        std::vector<std::string> to = names;
        to.insert(to.end(), extra.begin(), extra.end());
        for (const std::string& n : to) {
            auto i = members.find(n);
            if (i == members.end() || !i->second.joined) continue;
            i->second.view = names;
            i->second.inbox.push_back(Pending{true, v, tessel::UUID::nil(), 0, tessel::Datagram()});
        }
    }
    // Called after a change of membership: the joined members, in name order, get a new primary
    // view. When the last one has gone there is nobody to tell.
    void post_auto_view()
    {
        if (!auto_view) return;
        std::vector<std::string> names;
        for (const auto& m : members) {
            if (m.second.joined) names.push_back(m.first);
        }
        if (!names.empty()) post_view(names, true, false, {});
    }
};

namespace {

FakeGroup::Impl* the_group = nullptr;

class FakeFacade : public tessel::Transport {
public:
    FakeFacade(tessel::Protonet& pnet, const ov::URI& uri, FakeGroup::Impl* g)
        : tessel::Transport(pnet, uri), g_(g), name_(host_of(uri)), uuid_(FakeGroup::uuid(name_))
    {
        // Sets just the facade pointer, so failures, echo and counters configured for this name
        // before the transport existed stay in force.
        std::lock_guard<std::mutex> lock(g_->mtx);
        g_->members[name_].facade = this;
        g_->last_uri              = uri.to_string();
        ++live_facades;
    }
    ~FakeFacade() override
    {
        std::lock_guard<std::mutex> lock(g_->mtx);
        auto i = g_->members.find(name_);
        // A newer facade may have registered under the same name, and its pointer must not be
        // cleared. The entry itself stays, so a test can still read the counters.
        if (i != g_->members.end() && i->second.facade == this) i->second.facade = nullptr;
        --live_facades;
    }

    size_t mtu() const override
    {
        if (!connected_) ov_throw_fatal << "not open";
        return 1 << 16;
    }
    const tessel::UUID& uuid() const override { return uuid_; }

    // Joins the group and runs the event loop until a view containing this member has been
    // delivered. With automatic views off, a test must post that view from another thread or from
    // a callback, or the call ends in ETIMEDOUT.
    void connect(bool) override
    {
        pstack_.push_proto(this);
        pnet_.insert(&pstack_);
        bool fail;
        {
            // The lock has to end before the event loop starts: handle_timers takes the same
            // non-recursive mutex on this thread.
            std::lock_guard<std::mutex> lock(g_->mtx);
            FakeGroup::Impl::Member& m = g_->members[name_];
            fail                        = m.fail;
            m.fail                      = false;
            m.connect_thread            = std::this_thread::get_id();
            m.connect_loops.clear();
            if (!fail) {
                // Set before the view is posted, since post_view passes over members that have not
                // joined.
                m.joined = true;
                g_->post_auto_view();
            }
        }
        connecting_ = true;
        // A planned failure posts no automatic view and waits one round instead of twenty, so the
        // test need not sit through the full timeout.
        for (int i = 0; i < (fail ? 1 : 20) && !joined_; ++i) {
            pnet_.event_loop(ov::datetime::Period(500000000LL));
        }
        connecting_ = false;
        if (!joined_) {
            {
                std::lock_guard<std::mutex> lock(g_->mtx);
                g_->members[name_].joined = false;
            }
            // Undoes the registration before throwing, so the event loop holds no pointer to the
            // stack of a transport that failed to open.
            pnet_.erase(&pstack_);
            pstack_.pop_proto(this);
            ov_throw_error(ETIMEDOUT) << "failed to reach primary view (pc.wait_prim_timeout)";
        }
        connected_ = true;
    }

    // A forced close drops out at once and receives no final view. A normal one runs the event
    // loop until the empty view that marks its departure has come through. Either way the
    // remaining members get a new view if automatic views are on.
    void close(bool force) override
    {
        if (force) {
            log_info << "Forced PC close";
            std::lock_guard<std::mutex> lock(g_->mtx);
            g_->members[name_].joined = false;
            ++g_->forced;
            g_->post_auto_view();
        } else {
            {
                std::lock_guard<std::mutex> lock(g_->mtx);
                FakeGroup::Impl::Member& m = g_->members[name_];
                ++g_->leaves;
                // Queued directly, because post_view would not reach a member that is leaving. It
                // goes behind what is already in the inbox, so earlier messages are still
                // delivered first.
                m.inbox.push_back(Pending{true, tessel::View(), tessel::UUID::nil(), 0, tessel::Datagram()});
                m.joined = false;
                g_->post_auto_view();
            }
            closing_ = true;
            for (int i = 0; i < 20 && !left_; ++i) pnet_.event_loop(ov::datetime::Period(500000000LL));
            closing_ = false;
        }
        pnet_.erase(&pstack_);
        pstack_.pop_proto(this);
        connected_ = false;
    }

    // Sends a message by copying it into the inboxes of the receivers. The checks come in a fixed
    // order: empty datagram, hook, planned error, membership.
    int handle_down(tessel::Datagram& dg, const tessel::ProtoDownMeta& dm) override
    {
        if (dg.len() == 0) ov_throw_error(EMSGSIZE) << "empty datagram";
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(g_->mtx);
            hook = g_->down_fn;
        }
        // Runs unlocked and before the checks below, so a hook can change the group, for example
        // plan an error, and still affect this very send.
        if (hook) hook();
        bool echo = false;
        {
            std::lock_guard<std::mutex> lock(g_->mtx);
            FakeGroup::Impl::Member& m = g_->members[name_];
            // Counts refused sends too: with two planned errors, three calls give 3. An empty
            // datagram is not counted, as it throws earlier.
            ++m.sends;
            m.last_order = dm.order();
            if (m.down_n > 0) {
                --m.down_n;
                return m.down_err;
            }
            if (!m.joined) return ENOTCONN;
            std::vector<std::string> to;
            // A local causal message concerns the sender alone. The same path serves a member that
            // has not been given a view yet.
            if (dm.order() == tessel::O_LOCAL_CAUSAL || m.view.empty()) {
                to.push_back(name_);
            } else {
                to = m.view;
            }
            for (const std::string& n : to) {
                if (n == name_ && m.echo) {
                    echo = true;
                    continue;
                }
                auto i = g_->members.find(n);
                if (i == g_->members.end() || !i->second.joined) continue;
                i->second.inbox.push_back(Pending{false, tessel::View(), uuid_, dm.user_type(), dg});
            }
        }
        // Delivered after the lock is released and before the call returns, so the sender sees its
        // own message while still inside its send, ahead of what waits in the inbox.
        if (echo) deliver(Pending{false, tessel::View(), uuid_, dm.user_type(), dg});
        return 0;
    }

    void handle_up(const void*, const tessel::Datagram&, const tessel::ProtoUpMeta&) override {}

    // Empties the inbox in one swap and delivers the batch unlocked, since the layers above may
    // send from within a delivery. What they queue that way waits for the next run.
    ov::datetime::Date handle_timers() override
    {
        std::deque<Pending> batch;
        int                 kind;
        {
            std::lock_guard<std::mutex> lock(g_->mtx);
            FakeGroup::Impl::Member& m = g_->members[name_];
            kind                        = m.throw_kind;
            // Cleared before the throw, so the loop can be run again without failing a second
            // time. The batch has been taken by then and goes with the exception.
            m.throw_kind                = -1;
            if (connecting_) m.connect_loops.insert(std::this_thread::get_id());
            batch.swap(m.inbox);
        }
        if (kind == 0) ov_throw_error(EIO) << "fake stack failure";
        if (kind == 1) throw std::runtime_error("fake runtime failure");
        if (kind == 2) throw 7;
        for (const Pending& p : batch) deliver(p);
        // Asks to be called again soon: 2000000 against the 500000000 of a connect round, so a
        // newly queued entry is noticed well within one round.
        return ov::datetime::Date::monotonic() + ov::datetime::Period(2000000LL);
    }

    void handle_get_status(ov::Status& status) const override
    {
        status.insert("tessel_uuid", uuid_.full_str());
        status.insert("cluster_weight", "1");
        status.insert("plenk_segment", "0");
    }

    bool set_param(const std::string& key, const std::string&, tessel::sync_param_cb_t& cb) override
    {
        if (key == "pc.weight" || key == "pc.bootstrap") {
            FakeGroup::Impl* const g = g_;
            // Hands the work back to the caller instead of doing it here, so syncs counts the
            // callbacks that were really run, not the parameters set.
            cb = [g] {
                std::function<void()> fn;
                {
                    std::lock_guard<std::mutex> lock(g->mtx);
                    ++g->syncs;
                    fn = g->sync_fn;
                }
                if (fn) fn();
            };
            return true;
        }
        // The remaining keys let a test choose how setting a parameter fails: an ov error, two
        // special exception types or a plain int. An unlisted key returns false.
        if (key == "pc.bad") ov_throw_error(ERANGE) << "value out of range";
        if (key == "pc.notfound") throw ov::NotFound();
        if (key == "pc.notset") throw ov::NotSet();
        if (key == "pc.weird") throw 7;
        return false;
    }

private:
    // A URI without a host gives the empty name, for which uuid() has a value of its own.
    static std::string host_of(const ov::URI& uri)
    {
        try {
            return uri.get_host();
        } catch (const ov::NotSet&) {
            return std::string();
        }
    }

    // Passes one entry up and notes what it means for connect and close. A view that lacks this
    // member, as an extra receiver gets, does not count as joining.
    void deliver(const Pending& p)
    {
        if (p.is_view) {
            if (p.view.members().find(uuid_) != p.view.members().end()) joined_ = true;
            if (p.view.is_empty()) left_ = true;
            send_up(tessel::Datagram(), tessel::ProtoUpMeta(tessel::UUID::nil(), tessel::ViewId(), &p.view));
        } else {
            // Messages go up as O_SAFE whatever order they were sent with. The sequence number
            // counts this receiver's messages, starting at 1, and views do not use one up.
            send_up(p.dg, tessel::ProtoUpMeta(p.source, tessel::ViewId(), nullptr, p.type, tessel::O_SAFE,
                                              ++seq_));
        }
        // Interrupts after the delivery, so by the time connect or close goes on, the layers above
        // have already seen the view it was waiting for.
        if ((connecting_ && joined_) || (closing_ && left_)) pnet_.interrupt();
    }

    FakeGroup::Impl* const g_;
    const std::string      name_;
    // Computed from name_ in the constructor, so it has to be declared after it.
    const tessel::UUID     uuid_;
    bool                   connected_  = false;
    bool                   connecting_ = false;
    bool                   closing_    = false;
    bool                   joined_     = false;
    bool                   left_       = false;
    int64_t                seq_        = 0;
};

tessel::Transport* make_fake(tessel::Protonet& pnet, const ov::URI& uri)
{
    return new FakeFacade(pnet, uri, the_group);
}

} // namespace

FakeGroup::FakeGroup() : impl_(new Impl())
{
    // Set before the maker is installed, because make_fake reads it for every transport it builds.
    // The destructor goes the other way round.
    the_group = impl_;
    vexa_tessel::set_facade_maker(make_fake);
}

FakeGroup::~FakeGroup()
{
    vexa_tessel::set_facade_maker(nullptr);
    the_group = nullptr;
    delete impl_;
}

int FakeGroup::instances() { return live_facades.load(); }

// Copies the name into the UUID and pads with zeros, so "a" gives 0x61 followed by zeros. Names
// longer than the UUID are cut, and two that agree up to there would count as the same member.
tessel::UUID FakeGroup::uuid(const std::string& member)
{
    ov_uuid_t u;
    std::memset(&u, 0, sizeof(u));
    std::memcpy(u.data, member.data(), std::min(member.size(), sizeof(u.data)));
    if (member.empty()) u.data[15] = 1; // never the nil UUID
    return tessel::UUID(u);
}

void FakeGroup::set_auto_view(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->auto_view = on;
}

void FakeGroup::set_inline_echo(const std::string& member, bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->members[member].echo = on;
}

void FakeGroup::fail_connect(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->members[member].fail = true;
}

void FakeGroup::down_result(const std::string& member, int err, int n)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->members[member].down_err = err;
    impl_->members[member].down_n   = n;
}

// Takes effect at the member's next timer run, on whichever thread runs its event loop.
void FakeGroup::throw_from_timer(const std::string& member, int kind)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->members[member].throw_kind = kind;
}

void FakeGroup::view(const std::vector<std::string>& members, bool primary, bool bootstrap,
                     const std::vector<std::string>& extra)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->post_view(members, primary, bootstrap, extra);
}

// Skips the checks of a normal send: the source may be a UUID outside the group, and the receiver
// need not have joined.
void FakeGroup::inject(const std::string& to, const tessel::UUID& from, uint8_t type,
                       const tessel::Datagram& dg)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->members[to].inbox.push_back(Pending{false, tessel::View(), from, type, dg});
}

void FakeGroup::on_down(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->down_fn = std::move(fn);
}

// Read when a view is built, so a change shows from the next view on.
void FakeGroup::set_segment(const std::string& member, int segment)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->segments[member] = segment;
}

std::string FakeGroup::last_uri() const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->last_uri;
}

void FakeGroup::on_sync(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->sync_fn = std::move(fn);
}

// Looks the name up with find, since indexing would create an entry for an unknown member; such a
// name reports 0.
int FakeGroup::sends(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    auto i = impl_->members.find(member);
    return i == impl_->members.end() ? 0 : i->second.sends;
}

int FakeGroup::last_order(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    auto i = impl_->members.find(member);
    return i == impl_->members.end() ? -1 : i->second.last_order;
}

int FakeGroup::syncs() const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->syncs;
}

std::thread::id FakeGroup::connect_thread(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    auto i = impl_->members.find(member);
    return i == impl_->members.end() ? std::thread::id() : i->second.connect_thread;
}

std::set<std::thread::id> FakeGroup::loop_threads_in_connect(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    auto i = impl_->members.find(member);
    return i == impl_->members.end() ? std::set<std::thread::id>() : i->second.connect_loops;
}

int FakeGroup::forced_closes() const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->forced;
}

int FakeGroup::leaves() const
{
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->leaves;
}

} // namespace vexa_test

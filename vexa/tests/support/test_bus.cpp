/*
 * Implements an in-process group backend whose members exchange messages through queues in one
 * shared Bus::Impl. bus_create ties a backend to the member named by its address; bus_send copies
 * a message into the queues of the sender's component and bus_recv takes it out again. The single
 * mutex puts all sends and views in one order. A test scripts views and faults through the Bus
 * methods, and a member can send once it is both opened and placed in a view.
 */
#include "test_bus.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_uuid.h"

namespace vexa_test {

namespace {

// A private copy of one message; sender is an index into the component it was sent in, not a
// member id.
struct Queued {
    vexa_msg_type_t      type;
    int                  sender;
    std::vector<uint8_t> bytes;
};

struct Member {
    std::string              id;
    vexa_segment_t           segment = 0;
    std::deque<Queued>       queue;
    std::vector<std::string> component; // current component, in member order
    bool                     live       = false; // in a component
    bool                     opened     = false;
    // Sends still to be refused with -EAGAIN, whatever their type.
    int                      eagain     = 0;
    // Most bytes taken from one action message; 0 means no limit.
    size_t                   max_take   = 0;
    // Messages still to be delivered twice.
    int                      duplicate  = 0;
    bool                     hold_own   = false;
    std::deque<Queued>       held; // own messages held back
    bool                     paused     = false;
    int                      block_after = -1; // action messages still let go; -1: no block
    int                      actions     = 0;  // action messages sent
    vexa_msg_type_t          edit_type   = VEXA_MSG_ERROR;
    std::function<void(std::vector<uint8_t>&)> edit; // for the next message of edit_type
    bool                     fail_status = false;
};

Bus::Impl* current = nullptr; // the Bus alive, reached by the create function

long bus_create(vexa_backend* backend, const char* address, ov_config_t*);

} // namespace

struct Bus::Impl {
    mutable std::mutex                    mutex;
    std::condition_variable               cond;
    mutable std::map<std::string, Member> members;

    // Finds the member or creates it with a fresh UUID, so a test may configure a member before
    // its backend exists. The caller holds the mutex. The reference stays good while others are
    // added, since a std::map does not move its nodes.
    Member& member(const std::string& name) const
    {
        auto it = members.find(name);
        if (it == members.end()) {
            Member m;
            ov_uuid_t u;
            ov_uuid_generate(&u, nullptr, 0);
            char text[OV_UUID_STR_LEN + 1];
            ov_uuid_print(&u, text, sizeof(text));
            m.id = text;
            it   = members.emplace(name, m).first;
        }
        return it->second;
    }

    void push(Member& to, vexa_msg_type_t type, int sender, const void* buf, size_t len)
    {
        const uint8_t* const p = static_cast<const uint8_t*>(buf);
        to.queue.push_back(Queued{type, sender, std::vector<uint8_t>(p, p + len)});
        // All members wait on the same condition, so waking just one thread could wake the wrong
        // reader.
        cond.notify_all();
    }

    // Takes ownership of comp: its bytes are copied into the queue and the original is deleted.
    void push_comp(Member& to, vexa_comp_msg* comp)
    {
        if (comp == nullptr) throw std::bad_alloc();
        push(to, VEXA_MSG_COMPONENT, 0, comp, vexa_comp_msg_size(comp));
        vexa_comp_msg_delete(comp);
    }

    // Appends to every live member of the sender's component.
    void deliver(const std::string& from, vexa_msg_type_t type, const void* buf, size_t len)
    {
        Member& s = member(from);
        std::vector<uint8_t> edited;
        if (s.edit && type == s.edit_type) {
            const uint8_t* const p = static_cast<const uint8_t*>(buf);
            edited.assign(p, p + len);
            // Taken out of the member before it runs, so one message is edited and later ones pass
            // unchanged. The edit may change the length, but bus_send still reports the length it
            // took before editing.
            auto const edit = std::move(s.edit);
            s.edit          = nullptr;
            edit(edited);
            buf = edited.data();
            len = edited.size();
        }
        // The sender's place in its component becomes the sender index. A member in no component
        // has an empty list, so the loops below deliver nothing.
        int     idx = 0;
        for (; idx < static_cast<int>(s.component.size()); ++idx)
            if (s.component[static_cast<size_t>(idx)] == from) break;
        int const copies = s.duplicate > 0 ? 2 : 1;
        if (s.duplicate > 0) --s.duplicate;
        // The whole round is repeated, so with members a and b the pushes go a, b, a, b and each
        // reader sees the two copies one after the other.
        for (int c = 0; c < copies; ++c) {
            for (const std::string& name : s.component) {
                Member& to = member(name);
                // Both sides must hold the same list in the same order. If b has moved on to {b,
                // c} while a still has {a, b}, a message from a skips b.
                if (!to.live || to.component != s.component) continue;
                if (&to == &s && s.hold_own) {
                    const uint8_t* const p = static_cast<const uint8_t*>(buf);
                    s.held.push_back(Queued{type, idx, std::vector<uint8_t>(p, p + len)});
                } else {
                    push(to, type, idx, buf, len);
                }
            }
        }
    }

    // Leaves the queue alone, so messages delivered before the member left can still be received.
    void drop_out(Member& m)
    {
        m.live = false;
        m.component.clear();
    }
};

namespace {

struct BusConn {
    Bus::Impl*  bus;
    std::string member;
};

BusConn* conn_of(vexa_backend* b) { return reinterpret_cast<BusConn*>(b->conn); }

long bus_open(vexa_backend* b, const char*, bool)
{
    BusConn* const              c = conn_of(b);
    std::lock_guard<std::mutex> lock(c->bus->mutex);
    c->bus->member(c->member).opened = true;
    return 0;
}

long bus_close(vexa_backend* b)
{
    BusConn* const              c = conn_of(b);
    std::lock_guard<std::mutex> lock(c->bus->mutex);
    Member&                     m = c->bus->member(c->member);
    // A member that was killed or left with an error is no longer opened, so closing it also ends
    // here.
    if (!m.opened) return -EBADFD;
    m.opened = false;
    c->bus->drop_out(m);
    // The leave message goes behind whatever is already queued, so a reader drains the earlier
    // messages first.
    c->bus->push_comp(m, vexa_comp_msg_leave(0));
    return 0;
}

long bus_destroy(vexa_backend* b)
{
    delete conn_of(b);
    b->conn = nullptr;
    return 0;
}

ssize_t bus_send(vexa_backend* b, const void* buf, size_t len, vexa_msg_type_t type)
{
    BusConn* const              c = conn_of(b);
    std::lock_guard<std::mutex> lock(c->bus->mutex);
    Member&                     m = c->bus->member(c->member);
    if (!m.opened || !m.live) return -ENOTCONN;
    // Checked before the action block, so a send refused here does not use up block_after.
    if (m.eagain > 0) {
        --m.eagain;
        return -EAGAIN;
    }
    if (type == VEXA_MSG_ACTION && m.block_after >= 0) {
        // With block_after at 2, two action messages pass and the third gets -EAGAIN; other types
        // are not held up. Refused sends are not counted in actions.
        if (m.block_after == 0) return -EAGAIN;
        --m.block_after;
    }
    if (type == VEXA_MSG_ACTION) ++m.actions;
    size_t take = len;
    // With max_take 40, a 100-byte action delivers its first 40 bytes and returns 40, leaving the
    // caller to send the remaining 60.
    if (type == VEXA_MSG_ACTION && m.max_take > 0 && take > m.max_take) take = m.max_take;
    c->bus->deliver(c->member, type, buf, take);
    return static_cast<ssize_t>(take);
}

// The timeout is an absolute UTC time in nanoseconds, not a duration. It is looked at only while
// there is nothing to deliver, so a message already queued is returned even when the time has
// passed.
ssize_t bus_recv(vexa_backend* b, vexa_recv_msg* msg, long long timeout)
{
    BusConn* const               c = conn_of(b);
    std::unique_lock<std::mutex> lock(c->bus->mutex);
    Member&                      m = c->bus->member(c->member);
    // Rechecked after each wakeup, because the shared condition also fires for other members'
    // messages.
    while (m.queue.empty() || m.paused) {
        if (ov::datetime::Date::calendar().get_utc() >= timeout) return -ETIMEDOUT;
        if (timeout >= VEXA_TIME_ETERNITY) {
            c->bus->cond.wait(lock);
        } else {
            auto const until = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(timeout)));
            // A message that arrived just as the wait ran out is still delivered: the loop ends
            // instead of returning -ETIMEDOUT.
            if (c->bus->cond.wait_until(lock, until) == std::cv_status::timeout &&
                (m.queue.empty() || m.paused))
                return -ETIMEDOUT;
        }
    }
    const Queued& q = m.queue.front();
    // The message is removed only when the fill reports success; otherwise it stays at the front
    // and the next call meets it again.
    if (vexa_backend_fill_recv(msg, q.type, q.sender, q.bytes.data(), q.bytes.size()))
        m.queue.pop_front();
    return msg->size;
}

long        bus_msg_size(vexa_backend*, long pkt_size) { return pkt_size; }
long        bus_param_set(vexa_backend*, const char*, const char*) { return 1; }
const char* bus_param_get(vexa_backend*, const char*) { return nullptr; }
void bus_status_get(vexa_backend* b, ov::Status&)
{
    BusConn* const              c = conn_of(b);
    std::lock_guard<std::mutex> lock(c->bus->mutex);
    if (c->bus->member(c->member).fail_status) ov_throw_error(EIO) << "test bus status refused";
}

long bus_create(vexa_backend* backend, const char* address, ov_config_t*)
{
    // The address is the member name, so an empty one is refused, as is a create with no Bus
    // alive.
    if (current == nullptr || address == nullptr || address[0] == '\0') return -EINVAL;
    BusConn* const c = new BusConn{current, address};
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        current->member(c->member);
    }
    backend->conn       = reinterpret_cast<vexa_backend_conn*>(c);
    backend->open       = bus_open;
    backend->close      = bus_close;
    backend->destroy    = bus_destroy;
    backend->send       = bus_send;
    backend->recv       = bus_recv;
    backend->name       = "testbus";
    backend->msg_size   = bus_msg_size;
    backend->param_set  = bus_param_set;
    backend->param_get  = bus_param_get;
    backend->status_get = bus_status_get;
    return 0;
}

} // namespace

Bus::Bus() : impl_(new Impl)
{
    if (current != nullptr) throw std::logic_error("one Bus at a time");
    // Set before registering, because bus_create reads it to find the bus.
    current = impl_;
    if (vexa_backend_add("testbus", bus_create) != 0) throw std::logic_error("testbus taken");
}

// Unregisters first, so no new backend can be created on a bus being torn down. Connections keep a
// plain pointer to impl_, so backends must be finished with before the Bus goes.
Bus::~Bus()
{
    vexa_backend_remove("testbus");
    current = nullptr;
    delete impl_;
}

std::string Bus::url(const std::string& member) const { return "testbus://" + member; }

std::string Bus::id(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->member(member).id;
}

// Takes effect in views made afterwards; component messages already queued keep the old segment.
void Bus::set_segment(const std::string& member, vexa_segment_t segment)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).segment = segment;
}

// Each listed member gets its own component message, differing in the self index. One lock covers
// them all, so no send falls between them. Members left out are not told: after {a, b, c}, a view
// of {a, b} leaves c live in its old component, where its sends reach only itself.
void Bus::view(const std::vector<std::string>& members, bool primary, bool bootstrap)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (size_t i = 0; i < members.size(); ++i) {
        vexa_comp_msg* const comp = vexa_comp_msg_new(primary, bootstrap, static_cast<int>(i),
                                                      static_cast<int>(members.size()), 0);
        if (comp == nullptr) throw std::bad_alloc();
        for (const std::string& name : members) {
            const Member& m = impl_->member(name);
            // A name listed twice fails while the first message is being built, before any member
            // has changed.
            if (vexa_comp_msg_add(comp, m.id.c_str(), m.segment) < 0)
                throw std::logic_error("duplicate member in view");
        }
        Member& m  = impl_->member(members[i]);
        m.component = members;
        m.live      = true;
        impl_->push_comp(m, comp);
    }
}

// Models a sudden death: pending messages are dropped and no leave message is queued, so a blocked
// reader goes on waiting until its timeout or a later message.
void Bus::kill(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Member&                     m = impl_->member(member);
    impl_->drop_out(m);
    m.opened = false;
    m.queue.clear();
}

// Unlike kill, keeps the queued messages and ends them with a leave message carrying the error.
void Bus::error_leave(const std::string& member, int error)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Member&                     m = impl_->member(member);
    impl_->drop_out(m);
    m.opened = false;
    impl_->push_comp(m, vexa_comp_msg_leave(error));
}

void Bus::eagain(const std::string& member, int n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the remaining count rather than adding to it.
    impl_->member(member).eagain = n;
}

void Bus::partial_take(const std::string& member, size_t max)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).max_take = max;
}

void Bus::duplicate_next(const std::string& member, int n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).duplicate = n;
}

void Bus::hold_own(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).hold_own = true;
}

void Bus::release_own(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Member& m  = impl_->member(member);
    m.hold_own = false;
    // Numbered by the member's place in the component it is in now, as a backend
    // numbers every message by the view it delivers it in.
    int idx = 0;
    while (idx < static_cast<int>(m.component.size()) &&
           m.component[static_cast<size_t>(idx)] != member)
        ++idx;
    for (Queued& q : m.held) {
        // A message held at index 1 in {a, b} is released with index 0 if the member's component
        // is now {b}. It lands behind everything queued meanwhile.
        q.sender = idx;
        m.queue.push_back(std::move(q));
    }
    m.held.clear();
    impl_->cond.notify_all();
}

// Goes straight to delivery, past the opened, live, -EAGAIN and blocking checks and the action
// count. A pending edit, duplication or hold of own messages still applies.
void Bus::inject(const std::string& from, vexa_msg_type_t type, const void* buf, size_t len)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->deliver(from, type, buf, len);
}

void Bus::pause_delivery(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).paused = true;
}

void Bus::resume_delivery(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).paused = false;
    // A reader blocked by the pause has to be woken, since its messages may already be queued and
    // no further push may come.
    impl_->cond.notify_all();
}

void Bus::block_actions(const std::string& member, int after)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // 0 blocks from the next action message on.
    impl_->member(member).block_after = after;
}

void Bus::unblock_actions(const std::string& member)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->member(member).block_after = -1;
}

int Bus::actions_sent(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->member(member).actions;
}

void Bus::rewrite_next(const std::string& member, vexa_msg_type_t type,
                       std::function<void(std::vector<uint8_t>&)> edit)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Member& m   = impl_->member(member);
    m.edit_type = type;
    // One edit is pending per member, so a second call replaces the first, even for another type.
    m.edit      = std::move(edit);
}

void Bus::fail_status(const std::string& member, bool fail)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Stays in force for each status request until switched off.
    impl_->member(member).fail_status = fail;
}

size_t Bus::queued(const std::string& member) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Messages held back by hold_own are not counted until released.
    return impl_->member(member).queue.size();
}

} // namespace vexa_test

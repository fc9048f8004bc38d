// Layer linking, the upward and downward calls, eviction, and the protocol stack.

#include "tessel/protolay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace tessel {

namespace {
// Links protocol layers in both directions and carries datagrams, evictions, stable views and
// status requests along those links. A Protostack keeps its top layer at the front of protos_ and
// its bottom layer at the back. Received datagrams enter at the back and climb through send_up,
// while outgoing ones descend through send_down_all. Stacks are built from the bottom up and taken
// down from the top, because each push or pop links or unlinks only the front pair.
bool contains(const Protolay::CtxList& l, const Protolay* p)
{
    return std::find(l.begin(), l.end(), p) != l.end();
}
} // namespace

void Protolay::set_up_context(Protolay* up)
{
    if (contains(up_context_, up)) ov_throw_fatal << "up context already exists";
    up_context_.push_back(up);
}

void Protolay::set_down_context(Protolay* down)
{
    if (contains(down_context_, down)) ov_throw_fatal << "down context already exists";
    down_context_.push_back(down);
    // Non-null only while exactly one lower layer is linked; a second link sets it back to null.
    only_down_ = down_context_.size() == 1 ? down : nullptr;
}

void Protolay::unset_up_context(Protolay* up)
{
    const CtxList::iterator i = std::find(up_context_.begin(), up_context_.end(), up);
    if (i == up_context_.end()) ov_throw_fatal << "up context does not exist";
    up_context_.erase(i);
}

void Protolay::unset_down_context(Protolay* down)
{
    const CtxList::iterator i = std::find(down_context_.begin(), down_context_.end(), down);
    if (i == down_context_.end()) ov_throw_fatal << "down context does not exist";
    down_context_.erase(i);
    only_down_ = down_context_.size() == 1 ? down_context_.front() : nullptr;
}

void Protolay::send_up(const Datagram& dg, const ProtoUpMeta& um)
{
    if (up_context_.empty()) ov_throw_fatal << id() << " up context(s) not set";
    // The loop walks up_context_ itself, so a handle_up must not link or unlink upper layers of
    // this one.
    for (Protolay* up : up_context_) up->handle_up(id(), dg, um);
}

void Protolay::header_offset_changed()
{
    // A lower layer must give back every header it pushed.
    ov_throw_fatal;
    std::abort(); // not reached: the fatal error throws
}

int Protolay::send_down_all(Datagram& dg, const ProtoDownMeta& dm)
{
    if (down_context_.empty()) {
        log_warn << id() << " down context(s) not set";
        return ENOTCONN;
    }
    // The lower layers share one datagram, so each must start from the same offset. If one pushes
    // 20 bytes at offset 100, it must pop from 80 back to 100, or the next would send that header
    // too.
    const size_t hdr_offset = dg.header_offset();
    int          ret        = 0;
    for (Protolay* down : down_context_) {
        const int r = down->handle_down(dg, dm);
        if (dg.header_offset() != hdr_offset) header_offset_changed();
        // A failure does not stop the loop, and a later success does not clear it: results 0,
        // EAGAIN, 0 return EAGAIN.
        if (r != 0) ret = r;
    }
    return ret;
}

void Protolay::set_stable_view(const View& view)
{
    for (Protolay* down : down_context_) down->handle_stable_view(view);
}

void Protolay::evict(const UUID& uuid)
{
    // Recorded before handle_evict runs, so the handler already finds the UUID in the list.
    evict_list_.insert(std::make_pair(uuid, ov::datetime::Date::monotonic()));
    handle_evict(uuid);
    for (Protolay* down : down_context_) down->evict(uuid);
}

void Protolay::unevict(const UUID& uuid)
{
    evict_list_.erase(uuid);
    for (Protolay* down : down_context_) down->unevict(uuid);
}

const Protolay* Protolay::bottom() const
{
    const Protolay* p = this;
    while (!p->down_context_.empty()) p = p->down_context_.front();
    return p;
}

bool Protolay::is_evicted(const UUID& uuid) const
{
    // Asking the bottom layer is enough because evict and unevict pass down through every lower
    // layer, whichever layer they started at.
    const Protolay* const b = bottom();
    return b->evict_list_.find(uuid) != b->evict_list_.end();
}

void Protolay::get_status(ov::Status& status) const
{
    for (const Protolay* down : down_context_) down->get_status(status);
    handle_get_status(status);
}

std::string Protolay::get_address(const UUID& uuid) const { return bottom()->handle_get_address(uuid); }

int Toplay::handle_down(Datagram&, const ProtoDownMeta&)
{
    ov_throw_fatal << "Toplay handle_down() called";
    return ENOTCONN; // not reached
}

Protostack::Protostack() : protos_(), mutex_(XELT_PFS_INSTR_TAG_PROTSTACK_MUTEX) {}

void Protostack::push_proto(Protolay* p)
{
    ov::Lock lock(mutex_);
    protos_.push_front(p);
    if (protos_.size() > 1) {
        Protolay* const q = protos_[1];
        q->set_up_context(p);
        p->set_down_context(q);
    }
}

void Protostack::pop_proto(Protolay* p)
{
    ov::Lock lock(mutex_);
    // Only the top layer can be popped; for any other, the stack and its links stay as they were.
    if (protos_.empty() || protos_.front() != p) {
        log_warn << "Protolay " << static_cast<const void*>(p) << " is not protostack front";
        return;
    }
    protos_.pop_front();
    if (!protos_.empty()) {
        Protolay* const q = protos_.front();
        q->unset_up_context(p);
        p->unset_down_context(q);
    }
}

ov::datetime::Date Protostack::handle_timers()
{
    ov::Lock           lock(mutex_);
    ov::datetime::Date ret(ov::datetime::Date::max());
    // Runs from bottom to top and returns the earliest time any layer reports, or Date::max() for
    // an empty stack.
    for (std::deque<Protolay*>::reverse_iterator i = protos_.rbegin(); i != protos_.rend(); ++i) {
        const ov::datetime::Date t((*i)->handle_timers());
        if (t < ret) ret = t;
    }
    return ret;
}

void Protostack::dispatch(const void* id, const Datagram& dg, const ProtoUpMeta& um)
{
    ov::Lock lock(mutex_);
    // The mutex stays held for the whole climb through the layers, so a push or pop from another
    // thread waits. An empty stack drops the datagram.
    if (!protos_.empty()) protos_.back()->handle_up(id, dg, um);
}

bool Protostack::set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb)
{
    bool taken = false;
    for (Protolay* p : protos_) {
        // Every layer is offered the key, even after one has taken it.
        if (p->set_param(key, value, sync_cb)) taken = true;
    }
    return taken;
}

} // namespace tessel

// Stack registry and distribution of the event loop base.

#include "tessel/protonet.hpp"

#include <algorithm>

namespace tessel {

void Protonet::insert(Protostack* pstack) { protos_.push_back(pstack); }

void Protonet::erase(Protostack* pstack)
{
    const std::deque<Protostack*>::iterator i = std::find(protos_.begin(), protos_.end(), pstack);
    if (i != protos_.end()) protos_.erase(i);
}

ov::datetime::Date Protonet::handle_timers()
{
    Critical<Protonet> crit(*this);
    ov::datetime::Date ret(ov::datetime::Date::max());
    for (Protostack* s : protos_) {
        const ov::datetime::Date t(s->handle_timers());
        if (t < ret) ret = t;
    }
    return ret;
}

bool Protonet::set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb)
{
    bool taken = false;
    for (Protostack* s : protos_) {
        if (s->set_param(key, value, sync_cb)) taken = true;
    }
    // A key read only at start: a bad value is still told as one, not as a key nobody
    // knows.
    if (!taken) Conf::check_param(key, value);
    return taken;
}

void Protonet::dispatch(const void* id, const Datagram& dg, const ProtoUpMeta& um)
{
    for (Protostack* s : protos_) s->dispatch(id, dg, um);
}

} // namespace tessel

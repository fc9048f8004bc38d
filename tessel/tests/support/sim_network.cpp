/*
 * Carries datagrams between nodes through a queue ordered by due time, moving the simulated clock
 * as it goes. FakeBottom::handle_down gives a datagram to send, which picks the receivers, and
 * enqueue settles loss and due time. Later step takes it off the queue and dispatches it on the
 * receiving node, where FakeBottom::handle_up passes it on. Cuts, loss and latency are applied at
 * sending, so changing them leaves queued datagrams as they are.
 */
#include "support/sim_network.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/recording_layers.hpp"

namespace tessel {
namespace test {

using ov::datetime::Date;
using ov::datetime::Period;
using ov::datetime::SimClock;

SocketPtr SimProtonet::socket(const ov::URI& uri)
{
    ov_throw_error(EOPNOTSUPP) << "no sockets in simulation: " << uri.to_string();
    return SocketPtr();
}

Acceptor* SimProtonet::acceptor(const ov::URI& uri)
{
    ov_throw_error(EOPNOTSUPP) << "no acceptors in simulation: " << uri.to_string();
    return nullptr;
}

void SimProtonet::event_loop(const Period& period)
{
    // Cleared first, so that after the call the flag tells whether interrupt() was called since it
    // began.
    interrupted_ = false;
    if (net_) net_->run_for(period);
}

FakeBottom::FakeBottom(ov::Config& conf, SimNetwork& net, Protonet& pnet, const UUID& uuid)
    : Protolay(conf), net_(net), pnet_(pnet), uuid_(uuid)
{
    net_.attach(this);
}

FakeBottom::~FakeBottom() { net_.detach(this); }

int FakeBottom::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    if (detached_) return ENOTCONN;
    ++sent;
    net_.send(*this, dg, dm);
    return 0;
}

void FakeBottom::handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um)
{
    // step dispatches with the receiving layer's own id; a datagram under another id is neither
    // counted nor passed up.
    if (id != this->id()) return;
    ++received;
    send_up(dg, um);
}

SimNetwork::SimNetwork(uint64_t seed)
    : seed_(seed), rng_(seed), clock_(SimClock::initialized() ? nullptr : new orv_testing::SimTime())
{}

SimNetwork::~SimNetwork() = default;

void SimNetwork::set_link(const UUID& a, const UUID& b, bool up)
{
    if (up) {
        cut_.erase(std::make_pair(a, b));
        cut_.erase(std::make_pair(b, a));
    } else {
        cut_.insert(std::make_pair(a, b));
        cut_.insert(std::make_pair(b, a));
    }
}

void SimNetwork::add_node(Protonet& pnet)
{
    if (std::find(nodes_.begin(), nodes_.end(), &pnet) == nodes_.end()) nodes_.push_back(&pnet);
}

void SimNetwork::remove_node(Protonet& pnet)
{
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), &pnet), nodes_.end());
}

void SimNetwork::detach(FakeBottom* b)
{
    const auto i = bottoms_.find(b->uuid());
    // attach replaces an entry with the same UUID, so an older layer that goes away must not
    // remove its successor.
    if (i != bottoms_.end() && i->second == b) bottoms_.erase(i);
}

void SimNetwork::send(FakeBottom& from, const Datagram& dg, const ProtoDownMeta& dm)
{
    const Datagram wire(wire_copy(dg));
    if (dm.target() != UUID::nil()) {
        enqueue(from.uuid(), dm.target(), wire);
        return;
    }
    for (const auto& b : bottoms_) {
        if (b.first != from.uuid()) enqueue(from.uuid(), b.first, wire);
    }
}

void SimNetwork::enqueue(const UUID& from, const UUID& to, const Datagram& dg)
{
    // A cut link draws no random number, and neither does the loss test at loss 0, so changing
    // either shifts the later draws of a seeded run.
    if (cut_.count(std::make_pair(from, to)) != 0 ||
        (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_)) {
        ++dropped_;
        return;
    }
    const long long lat = std::uniform_int_distribution<long long>(lat_min_, lat_max_)(rng_);
    // If the link's last due time is 5000000 and now plus latency is 3000000, this datagram
    // becomes due at 5000001.
    long long&      last = last_due_[std::make_pair(from, to)];
    // Strictly later than the link's previous datagram, so one link never reorders.
    last = std::max(last + 1, Date::monotonic().get_utc() + lat);
    queue_.emplace(Key(last, rng_()), Msg{from, to, dg});
}

bool SimNetwork::step(const Date& end)
{
    const Date now(Date::monotonic());
    Date       next(Date::max());
    // Timers run on each step, before a delivery, and the earliest time they ask for limits how
    // far the clock may move.
    for (Protonet* n : nodes_) next = std::min(next, n->handle_timers());

    if (!queue_.empty() && queue_.begin()->first.first <= now.get_utc()) {
        // Copied and erased before the dispatch, because a handler may send and so change the
        // queue.
        const Msg msg(queue_.begin()->second);
        queue_.erase(queue_.begin());
        const auto b = bottoms_.find(msg.to);
        // The receiver may have left or been detached since the sending; the datagram then counts
        // as dropped.
        if (b == bottoms_.end() || b->second->detached()) {
            ++dropped_;
            return true;
        }
        ++delivered_;
        Critical<> crit(b->second->pnet());
        b->second->pnet().dispatch(b->second->id(), msg.dg, ProtoUpMeta(msg.from));
        return true;
    }
    if (!queue_.empty()) next = std::min(next, Date(queue_.begin()->first.first));
    if (next > end) {
        if (now < end) SimClock::inc_time(end.get_utc() - now.get_utc());
        return false;
    }
    // A timer that is due again at once still lets the clock move.
    const long long to = std::max(next.get_utc(), now.get_utc() + 1);
    SimClock::inc_time(to - now.get_utc());
    return true;
}

void SimNetwork::run_until(const Date& end)
{
    for (long steps = 0; step(end); ++steps) {
        if (steps > 10000000) throw std::runtime_error("simulated network does not settle");
    }
}

void SimNetwork::run_for(const Period& period) { run_until(Date::monotonic() + period); }

} // namespace test
} // namespace tessel

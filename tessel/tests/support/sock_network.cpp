/*
 * Simulates connections between named hosts in memory, with sockets and acceptors that exchange
 * timed events instead of using the system's network. Connecting, sending and closing each put a
 * function into the network's queue, with a due time from due(). run_until takes the functions out
 * in time order, moves the simulated clock to each, and runs the nodes' timers in between. Results
 * reach a node through deliver, which dispatches a datagram or an error code under the id of the
 * socket or acceptor concerned. Tests disturb the traffic by host pair with cut, partition,
 * refuse, stall_connects, fill and reset.
 */
#include "sock_network.hpp"

#include <cerrno>
#include <stdexcept>

#include "ov_exception.hpp"
#include "tessel/protonet.hpp"

namespace tessel {
namespace test {

using ov::datetime::Date;
using ov::datetime::Period;
using ov::datetime::SimClock;

namespace {

std::string host_of(const ov::URI& uri)
{
    try {
        return uri.get_host();
    } catch (const ov::NotSet&) {
        return "";
    }
}

// An unset port becomes an empty string, which MemSocket::connect reports as EINVAL.
std::string port_of(const ov::URI& uri)
{
    try {
        return uri.get_port();
    } catch (const ov::NotSet&) {
        return "";
    }
}

} // namespace

// One end of a simulated connection. connect moves it to S_CONNECTING, and a queued event later
// makes it S_CONNECTED or S_FAILED. Queued events hold weak pointers to existing sockets and check
// the state again when they run, since the socket may have been closed or released by then.
class MemSocket : public Socket, public std::enable_shared_from_this<MemSocket> {
public:
    MemSocket(SockProtonet& pnet, const ov::URI& uri) : Socket(uri), pnet_(pnet), scheme_(uri.get_scheme()) {}

    void connect(const ov::URI& uri) override
    {
        const std::string port = port_of(uri);
        if (port.empty()) ov_throw_error(EINVAL) << "no port in " << uri.to_string();
        state_  = S_CONNECTING;
        remote_ = scheme_ + "://" + host_of(uri) + ":" + port;
        // Each connect takes the next number of a network-wide counter, so local ports differ: a
        // counter at 6 gives port 40007.
        local_  = scheme_ + "://" + pnet_.host() + ":" + std::to_string(40000 + ++pnet_.net().ports_);
        pnet_.net().connect(shared_from_this(), host_of(uri), port);
    }
    void close() override
    {
        if (state_ == S_CLOSED) return;
        state_                         = S_CLOSED;
        std::shared_ptr<MemSocket> p   = peer_.lock();
        if (p && p->state_ == S_CONNECTED) {
            SockNetwork& net = pnet_.net();
            std::weak_ptr<MemSocket> wp(p);
            // The peer learns of the close through the same due() sequence as the frames, so
            // frames sent earlier still arrive before ECONNRESET. The closing end itself gets no
            // event.
            net.schedule(net.due({pnet_.host(), p->pnet_.host()}), [wp] {
                std::shared_ptr<MemSocket> s = wp.lock();
                if (!s || s->state_ != S_CONNECTED) return;
                s->state_ = S_FAILED;
                s->pnet_.net().deliver(s->pnet_, s->id(), Datagram(), ECONNRESET);
            });
        }
    }
    void set_option(const std::string&, const std::string&) override {}
    int  send(int, const Datagram& dg) override
    {
        if (state_ != S_CONNECTED) return ENOTCONN;
        std::shared_ptr<MemSocket> p = peer_.lock();
        SockNetwork&               net = pnet_.net();
        const SockNetwork::Dir     d(pnet_.host(), p ? p->pnet_.host() : "");
        // A full direction is refused before the counters, so frames_ and frames_by_ leave out
        // sends that returned ENOBUFS.
        if (net.full_.count(d)) return ENOBUFS;
        ++net.frames_;
        ++net.frames_by_[d];
        // A frame for a cut direction or a vanished peer is counted and lost, yet the sender sees
        // success.
        if (!p || net.cut_.count(d)) return 0;
        ov::Buffer bytes(dg.header() + dg.header_offset(), dg.header() + Datagram::header_size());
        bytes.insert(bytes.end(), dg.payload().begin(), dg.payload().end());
        // Only bytes from the read position on are sent. With 8 header bytes, 100 payload bytes
        // and offset 8, the 100 payload bytes remain; the min turns an offset past the end into an
        // empty frame.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(std::min(dg.offset(), bytes.size())));
        std::weak_ptr<MemSocket> wp(p);
        net.schedule(net.due(d), [wp, bytes] {
            std::shared_ptr<MemSocket> s = wp.lock();
            if (!s || s->state_ != S_CONNECTED) return;
            s->pnet_.net().deliver(s->pnet_, s->id(), Datagram(bytes), 0);
        });
        return 0;
    }
    // Nothing to ask for: the network pushes frames through deliver when they are due.
    void        async_receive() override {}
    size_t      mtu() const override { return 1 << 15; }
    std::string local_addr() const override { return local_; }
    std::string remote_addr() const override { return remote_; }
    State       state() const override { return state_; }
    // The object's address is the id, and deliver passes it to dispatch to name the socket an
    // event belongs to.
    SocketId    id() const override { return this; }
    SocketStats stats() const override { return SocketStats(); }

    SockProtonet&            pnet_;
    std::string              scheme_;
    // Weak on both ends; two shared pointers would keep the pair alive for ever.
    std::weak_ptr<MemSocket> peer_;
    State                    state_ = S_CLOSED;
    std::string              local_, remote_;
};

class MemAcceptor : public Acceptor {
public:
    MemAcceptor(SockProtonet& pnet, const ov::URI& uri) : Acceptor(uri), pnet_(pnet) {}
    ~MemAcceptor() override { close(); }

    void listen(const ov::URI& uri) override
    {
        key_ = host_of(uri) + ":" + port_of(uri);
        // Checked before any state changes: an acceptor that fails here stays S_CLOSED, so its
        // close() cannot remove the entry of the listener that holds the address.
        if (pnet_.net().listeners_.count(key_)) ov_throw_error(EADDRINUSE) << "address in use " << key_;
        pnet_.net().listeners_[key_] = this;
        state_                       = S_LISTENING;
        addr_                        = uri.get_scheme() + "://" + key_;
    }
    std::string listen_addr() const override { return addr_; }
    void        close() override
    {
        if (state_ != S_LISTENING) return;
        pnet_.net().listeners_.erase(key_);
        state_ = S_CLOSED;
    }
    State     state() const override { return state_; }
    // Returns the latest connection without clearing it. The next one overwrites accepted_, so the
    // owner has to take the socket while handling the event that announced it.
    SocketPtr accept() override { return accepted_; }
    SocketId  id() const override { return this; }

    SockProtonet& pnet_;
    std::string   key_, addr_;
    State         state_ = S_CLOSED;
    SocketPtr     accepted_;
};

SockProtonet::SockProtonet(ov::Config& conf, SockNetwork& net, const std::string& host)
    : SimProtonet(conf), net_(net), host_(host)
{
    net_.nodes_.push_back(this);
}

SockProtonet::~SockProtonet()
{
    for (auto i = net_.nodes_.begin(); i != net_.nodes_.end(); ++i) {
        if (*i == this) {
            net_.nodes_.erase(i);
            break;
        }
    }
}

SocketPtr SockProtonet::socket(const ov::URI& uri)
{
    std::shared_ptr<MemSocket> s = std::make_shared<MemSocket>(*this, uri);
    net_.sockets_.push_back(s);
    return s;
}

// Nothing here keeps or deletes the acceptor, so that falls to the caller.
Acceptor* SockProtonet::acceptor(const ov::URI& uri) { return new MemAcceptor(*this, uri); }

void SockProtonet::event_loop(const Period& period) { net_.run_for(period); }

SockNetwork::SockNetwork(uint64_t seed)
    : seed_(seed), rng_(seed), clock_(SimClock::initialized() ? nullptr : new orv_testing::SimTime())
{}

SockNetwork::~SockNetwork() = default;

// Affects one direction only, and only frames sent from now on; those already queued still arrive.
void SockNetwork::cut(const std::string& a, const std::string& b, bool up)
{
    if (up) {
        cut_.erase({a, b});
    } else {
        cut_.insert({a, b});
    }
}

// Established sockets stay connected, but their frames vanish, and new connects are refused both
// ways. Restoring also lifts a refusal set earlier with refuse() for this pair.
void SockNetwork::partition(const std::string& a, const std::string& b, bool up)
{
    cut(a, b, up);
    cut(b, a, up);
    if (up) {
        refused_.erase({a, b});
        refused_.erase({b, a});
    } else {
        refused_.insert({a, b});
        refused_.insert({b, a});
    }
}

void SockNetwork::refuse(const std::string& a, const std::string& b, bool on)
{
    if (on) {
        refused_.insert({a, b});
    } else {
        refused_.erase({a, b});
    }
}

// A stalled connect is announced to the listener, but both ends stay in S_CONNECTING.
void SockNetwork::stall_connects(const std::string& a, const std::string& b, bool on)
{
    if (on) {
        stalled_.insert({a, b});
    } else {
        stalled_.erase({a, b});
    }
}

void SockNetwork::fill(const std::string& a, const std::string& b, bool on)
{
    if (on) {
        full_.insert({a, b});
    } else {
        full_.erase({a, b});
    }
}

void SockNetwork::reset(const std::string& a, const std::string& b)
{
    for (const std::weak_ptr<MemSocket>& w : sockets_) {
        std::shared_ptr<MemSocket> s = w.lock();
        if (!s || s->state_ != Socket::S_CONNECTED) continue;
        std::shared_ptr<MemSocket> p = s->peer_.lock();
        if (!p) continue;
        const Dir d(s->pnet_.host(), p->pnet_.host());
        if (d != Dir(a, b) && d != Dir(b, a)) continue;
        // The state changes at once, so frames still in flight to this end are discarded on
        // arrival. The loop meets the other end as an entry of its own. Only the notice is queued,
        // which keeps handlers from running while sockets_ is being walked.
        s->state_ = Socket::S_FAILED;
        std::weak_ptr<MemSocket> ws(s);
        schedule(Date::monotonic().get_utc(), [ws] {
            std::shared_ptr<MemSocket> x = ws.lock();
            if (x) x->pnet_.net().deliver(x->pnet_, x->id(), Datagram(), ECONNRESET);
        });
    }
}

void SockNetwork::schedule(long long due, std::function<void()> fn)
{
    // The random second key settles the order of events due at the same time, repeatably for a
    // given seed.
    queue_.insert(std::make_pair(std::make_pair(due, static_cast<uint64_t>(rng_())), std::move(fn)));
}

// Draws a latency, adds the direction's delay and records the result, so call it once per event.
// The time returned is later than the previous one for this direction: with 900000 recorded and
// 700000 computed, it gives 900001.
long long SockNetwork::due(const Dir& d)
{
    const long long now = Date::monotonic().get_utc();
    std::uniform_int_distribution<long long> lat(100000, 1000000); // 0.1 to 1 ms
    auto             di = delay_.find(d);
    long long        t  = now + lat(rng_) + (di == delay_.end() ? 0 : di->second);
    long long&       last = last_due_[d];
    if (t <= last) t = last + 1;
    last = t;
    return t;
}

void SockNetwork::connect(const std::shared_ptr<MemSocket>& s, const std::string& host, const std::string& port)
{
    MemAcceptor* l = nullptr;
    auto         i = listeners_.find(host + ":" + port);
    if (i != listeners_.end()) {
        l = i->second;
    } else {
        // A wildcard listener counts only if its node is the host asked for: one opened by node n1
        // on port 4567 is reached as n1:4567.
        auto any = listeners_.find("0.0.0.0:" + port);
        if (any != listeners_.end() && any->second->pnet_.host() == host) l = any->second;
    }
    const Dir                d(s->pnet_.host(), host);
    std::weak_ptr<MemSocket> ws(s);
    if (l == nullptr || refused_.count(d)) {
        // Refusal comes as a later event, not from the connect call, so a socket closed in the
        // meantime hears nothing.
        schedule(due(d), [ws] {
            std::shared_ptr<MemSocket> x = ws.lock();
            if (!x || x->state_ != Socket::S_CONNECTING) return;
            x->state_ = Socket::S_FAILED;
            x->pnet_.net().deliver(x->pnet_, x->id(), Datagram(), ECONNREFUSED);
        });
        return;
    }
    std::shared_ptr<MemSocket> ss = std::make_shared<MemSocket>(l->pnet_, ov::URI(s->scheme_ + "://" + host + ":" + port));
    sockets_.push_back(ss);
    ss->local_  = s->scheme_ + "://" + host + ":" + port;
    // The accepted end mirrors the connecting one: its remote address is the other's local
    // address.
    ss->remote_ = s->local_;
    ss->peer_   = s;
    s->peer_    = ss;
    ss->state_  = Socket::S_CONNECTING;
    const bool               stalled = stalled_.count(d) > 0;
    // The key is kept instead of the pointer because the listener may close before the event runs;
    // it is looked up again then.
    const std::string key = l->key_;
    // The accepted end lives in this event until the listener's owner takes it.
    schedule(due(d), [this, ws, ss, key, stalled] {
        std::shared_ptr<MemSocket> x = ws.lock();
        std::shared_ptr<MemSocket> y = ss;
        auto                       li = listeners_.find(key);
        if (!x || !y || li == listeners_.end() || x->state_ != Socket::S_CONNECTING) return;
        // Connected before the announcement, so the listener's handler can send at once. Such a
        // frame needs at least 100000 ns, and the connecting end becomes S_CONNECTED within this
        // same event.
        if (!stalled) y->state_ = Socket::S_CONNECTED;
        li->second->accepted_ = y;
        deliver(li->second->pnet_, li->second->id(), Datagram(), 0);
        if (stalled) return;
        // The listener's handler has just run and may have closed the connecting end.
        if (x->state_ != Socket::S_CONNECTING) return;
        x->state_ = Socket::S_CONNECTED;
        deliver(x->pnet_, x->id(), Datagram(), 0);
    });
}

void SockNetwork::deliver(SockProtonet& pnet, const void* id, const Datagram& dg, int err)
{
    // Dispatch goes ahead only while the node is still in nodes_, which its destructor takes it
    // out of.
    bool alive = false;
    for (SockProtonet* n : nodes_) alive = alive || n == &pnet;
    if (!alive) return;
    Critical<Protonet> crit(pnet);
    pnet.dispatch(id, dg, ProtoUpMeta(err));
    // A handler may have brought a timer forward: ask again, as the event loop does.
    pnet.next_timer = Date(0);
}

// Each pass handles either the nodes whose timers are due or one queued event, with timers first
// on a tie. Work due exactly at end is still done; once nothing is due by then, the clock is set
// to end.
void SockNetwork::run_until(const Date& end)
{
    for (long steps = 0;; ++steps) {
        if (steps > 10000000) throw std::runtime_error("socket network does not settle");
        const Date now = Date::monotonic();
        Date       next_timer = Date::max();
        for (SockProtonet* n : nodes_) next_timer = std::min(next_timer, n->next_timer);
        const Date next_event = queue_.empty() ? Date::max() : Date(queue_.begin()->first.first);
        const Date next       = std::min(next_timer, next_event);
        if (next > end) {
            if (now < end) SimClock::inc_time(end.get_utc() - now.get_utc());
            return;
        }
        // A next_timer of 0, as deliver leaves it, lies in the past: the timers run without moving
        // the clock.
        if (now < next) SimClock::inc_time(next.get_utc() - now.get_utc());
        if (next_timer <= next_event) {
            // Collected first, so nodes_ is not being walked while the handlers run.
            std::vector<SockProtonet*> due_nodes;
            for (SockProtonet* n : nodes_) {
                if (n->next_timer <= Date::monotonic()) due_nodes.push_back(n);
            }
            for (SockProtonet* n : due_nodes) {
                Date t = n->handle_timers();
                // A timer that is due again at once still lets the clock move.
                if (t <= Date::monotonic()) t = Date::monotonic() + Period(1);
                n->next_timer = t;
            }
        } else {
            // Moved out and erased before the call: fn may schedule an earlier event, and erasing
            // the front afterwards could then remove the wrong one.
            std::function<void()> fn = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            fn();
        }
    }
}

void SockNetwork::run_for(const Period& period) { run_until(Date::monotonic() + period); }

} // namespace test
} // namespace tessel

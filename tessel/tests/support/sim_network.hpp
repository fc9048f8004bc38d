// Test support: a seeded, single-threaded simulated network on the simulated clock.
//
// Each node is a SimProtonet (an event loop without sockets) whose registered stacks
// have a FakeBottom as their lowest layer.  A datagram a FakeBottom sends goes, as a
// wire copy, to every other node (or to the meta's target) after a random latency drawn
// from the network's seeded generator, in order per link as over TCP; delivery runs the target's Protonet::dispatch
// under its network mutex with the sender's UUID as source, as a socket would.
// run_for/run_until move ov::datetime::SimClock from event to event and run every
// node's timers, so stacks see time only through Date::monotonic().  Print seed() on
// failure to replay a run.  Not thread-safe: one thread drives everything.
#ifndef TESSEL_TESTS_SIM_NETWORK_HPP
#define TESSEL_TESTS_SIM_NETWORK_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "sim_time.hpp"
#include "tessel/protonet.hpp"

namespace tessel {
namespace test {

class SimNetwork;

// An event loop without sockets: event_loop runs the simulated network it belongs to.
class SimProtonet : public Protonet {
public:
    explicit SimProtonet(ov::Config& conf, SimNetwork* net = nullptr, int version = 0)
        : Protonet(conf, "sim", version), net_(net)
    {}
    // EOPNOTSUPP: the simulation has no sockets.
    SocketPtr socket(const ov::URI& uri) override;
    Acceptor* acceptor(const ov::URI& uri) override;
    // Runs the simulated network (all nodes) for period.
    void event_loop(const ov::datetime::Period& period) override;
    void interrupt() override { interrupted_ = true; }

    bool interrupted_ = false;

private:
    SimNetwork* net_;
};

// The bottom layer of a node in the simulated network.
class FakeBottom : public Protolay {
public:
    // Joins net under uuid; datagrams for it are dispatched through pnet.
    FakeBottom(ov::Config& conf, SimNetwork& net, Protonet& pnet, const UUID& uuid);
    ~FakeBottom() override;

    // Queues a wire copy for every other node (or the target); 0, or ENOTCONN while
    // detached.
    int handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    // Only what the network addressed to this layer goes up.
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;

    const UUID& uuid() const { return uuid_; }
    Protonet&   pnet() { return pnet_; }
    void        set_detached(bool d) { detached_ = d; }
    bool        detached() const { return detached_; }

    size_t sent = 0, received = 0;

private:
    SimNetwork& net_;
    Protonet&   pnet_;
    UUID        uuid_;
    bool        detached_ = false;
};

class SimNetwork {
public:
    // Switches the simulated clock on (orv_testing::SimTime) unless a test already did;
    // the destructor switches it off again if this network switched it on.
    explicit SimNetwork(uint64_t seed);
    ~SimNetwork();
    SimNetwork(const SimNetwork&)            = delete;
    SimNetwork& operator=(const SimNetwork&) = delete;

    uint64_t seed() const { return seed_; }
    std::mt19937_64& rng() { return rng_; }

    // Each datagram takes a latency drawn uniformly from [min, max] nanoseconds.
    void set_latency(long long min_ns, long long max_ns)
    {
        lat_min_ = min_ns;
        lat_max_ = max_ns;
    }
    // Probability that a datagram is dropped.
    void set_loss(double p) { loss_ = p; }
    // Cuts or restores both directions between a and b.
    void set_link(const UUID& a, const UUID& b, bool up);

    // Registers the node's event loop so that its timers run.
    void add_node(Protonet& pnet);
    void remove_node(Protonet& pnet);

    // Runs until the clock reaches end (or now + period): delivers due datagrams in time
    // order (equal times in seeded order; events due at end included) and runs every
    // node's timers.  Throws std::runtime_error after too many steps without the clock
    // reaching end.
    void run_until(const ov::datetime::Date& end);
    void run_for(const ov::datetime::Period& period);

    size_t in_flight() const { return queue_.size(); }
    size_t delivered() const { return delivered_; }
    size_t dropped() const { return dropped_; }

private:
    friend class FakeBottom;

    struct Msg {
        UUID     from;
        UUID     to;
        Datagram dg;
    };
    typedef std::pair<long long, uint64_t> Key; // due time, seeded tie-break

    void attach(FakeBottom* b) { bottoms_[b->uuid()] = b; }
    void detach(FakeBottom* b);
    void send(FakeBottom& from, const Datagram& dg, const ProtoDownMeta& dm);
    void enqueue(const UUID& from, const UUID& to, const Datagram& dg);
    bool step(const ov::datetime::Date& end);

    uint64_t                          seed_;
    std::mt19937_64                   rng_;
    long long                         lat_min_ = 1000000; // 1 ms
    long long                         lat_max_ = 5000000; // 5 ms
    double                            loss_    = 0.0;
    std::unique_ptr<orv_testing::SimTime> clock_; // when this network switched it on
    std::map<UUID, FakeBottom*>       bottoms_;
    std::vector<Protonet*>            nodes_;
    std::set<std::pair<UUID, UUID> >  cut_;
    std::multimap<Key, Msg>           queue_;
    std::map<std::pair<UUID, UUID>, long long> last_due_; // per-link order
    size_t                            delivered_ = 0;
    size_t                            dropped_   = 0;
};

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_SIM_NETWORK_HPP

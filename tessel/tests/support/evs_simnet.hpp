// SimNet: a deterministic simulated network of EVS stacks, for tests and benchmarks.
//
// Every node is a real stack, bottom first: a FakeBottom that hands what EVS sends to
// the network, the EVS machine, and a Recorder on top that keeps every view, every
// delivery and every accepted send.  At every safe delivery in a regular view the
// network looks at the other members' machines: each must hold the message already.
// One thread drives everything: a single event queue ordered by (time, insertion
// number) holds deliveries, timer expiries and scheduled actions; the simulated clock
// jumps to each event, and after every event the node's handle_timers() gives the time
// of its next timer event.  All randomness comes from one
// seeded generator with distributions of our own, so a seed replays a run exactly on
// any standard library.  Node UUIDs derive from the seed (time-based layout, distinct
// time fields), never from the UUID generator, which reads the real clock.
//
// Links are directed and have their own latency, jitter, loss, duplication and
// reordering.  In stream mode links keep order and lose nothing unless they break (as
// TCP links do; what is in flight on a link that goes down is lost); in datagram mode any
// loss and order is possible.  Node faults: crash (nothing of the node runs any more,
// its links drop what is in flight), stall (nothing runs for a while, then what arrived
// and the late timers run), restart (a fresh stack under the same UUID, closed).
//
// Not thread-safe.  Only one SimNet (or other user of the simulated clock) at a time.
#ifndef TESSEL_TESTS_EVS_SIMNET_HPP
#define TESSEL_TESTS_EVS_SIMNET_HPP

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evs_proto.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "sim_time.hpp"
#include "support/evs_support.hpp"
#include "tessel/protolay.hpp"

namespace tessel {
namespace evs {
namespace sim {

// xoshiro256** seeded through splitmix64, with its own distributions.
class Rng {
public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    // Uniform in [0, n); 0 for n == 0.
    uint64_t below(uint64_t n);
    // Uniform in [lo, hi].
    int64_t between(int64_t lo, int64_t hi);
    // Uniform in [0, 1).
    double unit();
    bool   chance(double p) { return p > 0 && unit() < p; }

private:
    uint64_t s_[4];
};

// 64-bit FNV-1a.
uint64_t hash_bytes(const void* data, size_t len, uint64_t h = 0xcbf29ce484222325ULL);
// The hash of a payload, as the recorders keep it for sends and deliveries.
uint64_t hash_payload(const void* data, size_t len);
// hash_payload of what dg holds from its offset on (header area, then payload), uncopied.
uint64_t hash_readable(const Datagram& dg);

// ---- what the recorder keeps ------------------------------------------------------------------

struct Delivery {
    ViewId   view; // source view id of the delivery
    UUID     source;
    Order    order;
    int64_t  seq; // EVS number (to_seq)
    uint8_t  user_type;
    uint64_t hash; // of the payload
    size_t   len;
};

struct Entry {
    bool     is_view;
    View     view;     // is_view
    Delivery delivery; // !is_view
};

struct Send {
    ViewId   view;  // current view when the send was accepted
    Order    order;
    uint64_t hash;
    size_t   position; // number of entries recorded before the send
};

// One incarnation of a node: everything its recorder saw.
struct NodeRecord {
    int                node        = 0;
    int                incarnation = 0;
    UUID               uuid;
    bool               crashed = false; // ended by a crash or a restart
    std::vector<Entry> entries;
    std::vector<Send>  sends;
};

struct Violation {
    std::string property;
    std::string detail;
};

// Keeps in a record what a layer receives from EVS and the sends EVS accepted: the
// recorder on top of a plain stack uses it, and so does the primary-component harness
// just above EVS.
class DeliveryLog {
public:
    // Without hash_payloads deliveries are recorded without reading the payload (for
    // benchmarks; the checkers need the hashes).
    DeliveryLog(NodeRecord& rec, bool hash_payloads) : rec_(rec), hash_payloads_(hash_payloads) {}
    void up(const Datagram& dg, const ProtoUpMeta& um);
    // A send of a payload with this hash accepted; `position` is the entry count before
    // it (the send may deliver at once).
    void sent(uint64_t hash, Order order, size_t position);
    size_t        position() const { return rec_.entries.size(); }
    const ViewId& current_view() const { return current_; }
    void          set_current_view(const ViewId& v) { current_ = v; }
    // A transitional view came up and no regular view after it yet.
    bool in_transitional() const { return trans_; }

private:
    NodeRecord& rec_;
    bool        hash_payloads_;
    ViewId      current_; // the last regular view
    bool        trans_ = false;
};

class SimNet;

// Top layer of a node: records what goes up and what the layer below accepted.
class Recorder : public Toplay {
public:
    // A safe delivery of a regular view is shown to net (net null: not).
    Recorder(ov::Config& conf, NodeRecord& rec, bool hash_payloads = true, SimNet* net = nullptr, int node = -1)
        : Toplay(conf), log_(rec, hash_payloads), net_(net), node_(node)
    {}
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    // Sends payload down; an accepted send (0) is recorded.
    int send(const ov::Buffer& payload, Order order, uint8_t user_type);
    void set_current_view(const ViewId& v) { log_.set_current_view(v); }

private:
    DeliveryLog log_;
    SimNet*     net_;
    int         node_;
};

enum class LinkMode { Stream, Datagram };

struct LinkParams {
    long long latency_ns = 1000000; // 1 ms
    long long jitter_ns  = 0;       // uniform extra delay in [0, jitter]
    double    loss       = 0.0;     // datagram mode only
    double    dup        = 0.0;     // datagram mode only
    double    reorder    = 0.0;     // datagram mode: chance of an extra delay up to 4x latency
};

// Bottom layer of a node: what EVS sends goes to the network as a wire copy.
class Bottom : public test::FakeBottom {
public:
    Bottom(ov::Config& conf, SimNet& net, int node) : FakeBottom(conf), net_(net), node_(node) {}
    int handle_down(Datagram& dg, const ProtoDownMeta& dm) override;

private:
    SimNet& net_;
    int     node_;
};

// The URI of the EVS stacks in SimNet (short periods as in the EVS tests).
std::string default_uri();

class SimNet {
public:
    struct Options {
        std::string uri         = default_uri();
        size_t      mtu         = 8000;
        bool        keep_log    = true; // event log and its hash (costs time)
        bool        hash_payloads = true; // recorder hashes delivered payloads
        size_t      log_tail    = 40;   // events printed on failure
        // Layers stacked between EVS and the recorder, bottom first, built for every
        // incarnation of a node (the primary component, for instance); none by default.
        // With them the timers of the whole stack run, not only those of EVS.
        std::function<std::vector<std::unique_ptr<Protolay>>(NodeRecord& rec, ov::Config& conf)>
            upper_layers;
        // The restored primary view EVS of node n is built with (null: none).
        std::function<const View*(int n)> restored_view;
    };

    SimNet(uint64_t seed, const std::string& scenario, const Options& opts);
    SimNet(uint64_t seed, const std::string& scenario) : SimNet(seed, scenario, Options()) {}
    ~SimNet();
    SimNet(const SimNet&)            = delete;
    SimNet& operator=(const SimNet&) = delete;

    uint64_t           seed() const { return seed_; }
    const std::string& scenario() const { return scenario_; }
    Rng&               rng() { return rng_; }

    // ---- nodes ----
    int         add_node(); // a closed stack; returns its index
    size_t      size() const { return nodes_.size(); }
    Proto&      proto(int n) { return *nodes_.at(n)->proto; }
    Recorder&   top(int n) { return *nodes_.at(n)->top; }
    // Layer i of the upper layers of node n (Options::upper_layers).
    Protolay&   upper(int n, size_t i) { return *nodes_.at(n)->upper.at(i); }
    const UUID& uuid(int n) const { return nodes_.at(n)->uuid; }
    bool        alive(int n) const { return !nodes_.at(n)->crashed; }
    // Installs one regular view of `members` on each of them (as membership would).
    void install_view(const std::vector<int>& members, uint32_t view_seq = 1);

    // ---- links ----
    void set_mode(LinkMode m) { mode_ = m; }
    LinkMode mode() const { return mode_; }
    void set_link(int from, int to, const LinkParams& p);
    void set_all_links(const LinkParams& p);
    // Up or down, one direction; a link going down loses what is in flight on it.
    void set_link_up(int from, int to, bool up);
    bool link_up(int from, int to) const;
    // Cuts every link between different groups (both directions); nodes in no group
    // keep their links.
    void partition(const std::vector<std::vector<int>>& groups);
    void heal();

    // ---- faults ----
    void crash(int n);
    void stall(int n, const ov::datetime::Period& p);
    // A fresh, closed stack under the same UUID (a new record); links come back up.
    void restart(int n);
    // The same as a new process would: a fresh, closed stack under a new UUID (derived
    // from the seed, the node and its incarnation).
    void restart_with_new_uuid(int n);

    // ---- traffic and actions ----
    // Node n sends a payload of len bytes (at least 20) naming it and a counter; the
    // answer of the EVS layer.
    int send(int n, size_t len, Order order, uint8_t user_type = 0);
    // Runs f at time t (on node n's behalf, so n's timers are looked at afterwards; -1:
    // no node).
    void at(const ov::datetime::Date& t, int n, std::function<void()> f);

    // ---- running ----
    ov::datetime::Date now() const;
    void run_until(const ov::datetime::Date& t);
    void run_for(const ov::datetime::Period& p);
    // Runs until cond() holds (checked after every event) or `limit` passes; cond().
    bool run_while_not(const std::function<bool()>& cond, const ov::datetime::Period& limit);
    size_t events_run() const { return events_; }

    // ---- results ----
    const std::vector<std::unique_ptr<NodeRecord>>& records() const { return records_; }
    uint64_t    log_hash() const { return log_hash_; }
    std::string last_events() const;
    // The failure text: seed, scenario, property, detail and the last events.
    std::string report(const std::string& property, const std::string& detail) const;
    // Sums over the live stacks.
    int64_t retransmitted() const;
    int64_t recovered() const;
    int64_t sent_of_kind(int kind) const;
    uint64_t datagrams_sent() const { return datagrams_sent_; }
    uint64_t datagrams_lost() const { return datagrams_lost_; }

    // Node n's EVS has just passed up a safe message of its regular view (um): every
    // member of that view must have received it, so every member's EVS still in that
    // view (running or crashed there) holds all numbers up to it.  Any that does not is
    // a violation kept for safe_violations().
    void witness_safe(int n, const ProtoUpMeta& um);
    const std::vector<Violation>& safe_violations() const { return safe_violations_; }

private:
    friend class Bottom;

    struct Node {
        UUID                         uuid;
        std::unique_ptr<ov::Config>  conf;
        std::unique_ptr<Bottom>      bottom;
        std::unique_ptr<Proto>       proto;
        std::vector<std::unique_ptr<Protolay>> upper;
        std::unique_ptr<Recorder>    top;
        std::unique_ptr<Protostack>  stack;
        NodeRecord*                  rec = nullptr;
        bool                         crashed     = false;
        ov::datetime::Date           stall_until;
        uint64_t                     timer_gen   = 0;
        long long                    timer_due   = -1;
        uint64_t                     sent_count  = 0;
        int                          incarnation = 0;
    };
    struct Link {
        bool       up    = true;
        uint64_t   epoch = 0;
        long long  last_due = 0;
        LinkParams params;
    };
    enum Kind { DELIVER, TIMER, ACTION };
    struct Event {
        Kind                  kind;
        int                   node;
        int                   from;
        uint64_t              tag; // link epoch or timer generation
        int                   incarnation;
        Datagram              dg;
        std::function<void()> action;
    };

    void build_stack(int n);
    void teardown_stack(int n);
    void transmit(int from, const Datagram& dg, const ProtoDownMeta& dm);
    void post(long long due, Event ev);
    void deliver_copy(int from, int to, const Datagram& wire);
    void after_event(int n);
    bool step(long long end);
    void run_event(long long due, Event& ev);
    void log_event(long long due, const char* what, int node, int from, uint64_t h);
    Link& link(int from, int to) { return links_[from][to]; }

    uint64_t                                   seed_;
    std::string                                scenario_;
    Options                                    opts_;
    Rng                                        rng_;
    std::unique_ptr<orv_testing::SimTime>      clock_;
    LinkMode                                   mode_ = LinkMode::Stream;
    std::vector<std::unique_ptr<Node>>         nodes_;
    std::vector<std::vector<Link>>             links_;
    LinkParams                                 default_params_;
    std::map<std::pair<long long, uint64_t>, Event> queue_;
    uint64_t                                   inserted_ = 0;
    std::vector<std::unique_ptr<NodeRecord>>   records_;
    uint64_t                                   log_hash_ = 0xcbf29ce484222325ULL;
    std::deque<std::string>                    log_tail_;
    size_t                                     events_ = 0;
    uint64_t                                   datagrams_sent_ = 0;
    uint64_t                                   datagrams_lost_ = 0;
    int                                        in_node_ = -1; // node whose code runs now
    std::vector<Violation>                     safe_violations_;
};

// The seeds a scenario test runs: the one given by "--seed=N" on the command line or
// EVS_SIM_SEED in the environment (replay); else EVS_SIM_SEEDS="first:count" (many
// seeds); else `fixed`.
std::vector<uint64_t> seeds_or(const std::vector<uint64_t>& fixed);

} // namespace sim
} // namespace evs
} // namespace tessel

#endif // TESSEL_TESTS_EVS_SIMNET_HPP

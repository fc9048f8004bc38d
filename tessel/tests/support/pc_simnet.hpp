// PcSimNet: primary-component layers over real EVS machines on the simulated network.
//
// Every node of the underlying SimNet is the stack, bottom first: the network's bottom,
// EVS, a Gate (fault injection: it can refuse the primary component's install sends; it
// also records what EVS passes up, for the checkers of EVS, and has the network check
// each safe delivery), pc::Proto, a Tap that records with the simulated time everything
// the primary component delivers, and SimNet's recorder on top (its accepted sends are
// the ones the checkers match deliveries against).
//
// The harness plays the stack facade: start() makes the facade's connect steps (EVS to
// joining, the layer's connect, join messages until EVS knows another node or the
// announce period ends, then a join that EVS handles itself); leave() closes the layer and
// EVS; stop() ends a node without close, and restart() brings it back under the same UUID
// with the last primary view it delivered, as the saved view file would hold it (a
// graceful leave removes that view).  One thread drives everything; the seed replays a
// run exactly.  Not thread-safe; one simulated network at a time.
#ifndef TESSEL_TESTS_PC_SIMNET_HPP
#define TESSEL_TESTS_PC_SIMNET_HPP

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "pc_proto.hpp"
#include "support/evs_checkers.hpp"
#include "support/evs_simnet.hpp"

namespace tessel {
namespace pc {
namespace sim {

using evs::sim::Violation;

// What a node's primary component delivered, with the simulated time.
struct PcEntry {
    long long t;
    bool      is_view;
    View      view; // is_view
    UUID      source;
    ViewId    source_view; // the delivering layer's view id
    Order     order;
    int64_t   to_seq;
    uint64_t  hash; // of the payload
};

// One incarnation of a node.
struct PcRecord {
    int                                node        = 0;
    int                                incarnation = 0;
    UUID                               uuid;
    long long                          started  = 0;     // simulated time it began
    bool                               stopped  = false; // ended without close (or restarted)
    bool                               left     = false; // asked to leave gracefully
    int                                weight   = 1;     // its layer's weight at its last view
    const evs::sim::NodeRecord*        sends_of = nullptr; // SimNet's record: the accepted sends
    std::vector<PcEntry>               entries;
    size_t                             unrecorded = 0; // deliveries counted, not recorded
    // What EVS passed up to this node's primary component (its views and the user
    // messages, header and all) and the user messages EVS accepted from it.
    evs::sim::NodeRecord               evs;
};

typedef std::vector<const PcRecord*> PcRecords;

// Between EVS and the primary component: refuses the next `refuse_installs` install
// messages with EAGAIN (counting them), passes everything else; records in `rec` the
// views and user messages EVS passes up and the user messages it accepts, and shows
// net every safe delivery of a regular view.
class Gate : public Protolay {
public:
    Gate(ov::Config& conf, evs::sim::NodeRecord& rec, bool hash_payloads, evs::sim::SimNet& net, int node)
        : Protolay(conf), log_(rec, hash_payloads), hash_payloads_(hash_payloads), net_(net), node_(node)
    {}
    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    void handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um) override;
    int refuse_installs = 0;
    int refused         = 0;

private:
    evs::sim::DeliveryLog log_;
    bool                  hash_payloads_;
    evs::sim::SimNet&     net_;
    int                   node_;
};

// Above the primary component: records what comes up, then passes it on.
class Tap : public Protolay {
public:
    // Without hash_payloads deliveries are only counted, not recorded (for benchmarks;
    // the checkers need them).
    Tap(ov::Config& conf, PcRecord& rec, bool hash_payloads, std::function<void(const View&)> on_view)
        : Protolay(conf), rec_(rec), hash_payloads_(hash_payloads), on_view_(std::move(on_view))
    {}
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override { return send_down(dg, dm); }

private:
    PcRecord&                        rec_;
    bool                             hash_payloads_;
    std::function<void(const View&)> on_view_;
};

class PcSimNet {
public:
    // opts: the network's options (its upper layers and restored views are the harness's;
    // hash_payloads holds for the harness's own records too).
    PcSimNet(uint64_t seed, const std::string& scenario,
             const evs::sim::SimNet::Options& opts = evs::sim::SimNet::Options());
    ~PcSimNet();
    PcSimNet(const PcSimNet&)            = delete;
    PcSimNet& operator=(const PcSimNet&) = delete;

    evs::sim::SimNet& net() { return net_; }
    const evs::sim::SimNet& net() const { return net_; }
    evs::sim::Rng&    rng() { return net_.rng(); }
    uint64_t          seed() const { return net_.seed(); }

    // A closed node; pc_options are the layer's URI options ("pc.weight=3&pc.checksum=1").
    int add_node(const std::string& pc_options = "");
    size_t size() const { return net_.size(); }

    pc::Proto&  pc(int n) { return static_cast<pc::Proto&>(net_.upper(n, 1)); }
    evs::Proto& evs(int n) { return net_.proto(n); }
    Gate&       gate(int n) { return static_cast<Gate&>(net_.upper(n, 0)); }
    const UUID& uuid(int n) const { return net_.uuid(n); }
    bool        alive(int n) const { return net_.alive(n); }

    // The facade's connect steps, from now on (on n's behalf).
    void start(int n, bool start_prim);
    // Graceful leave: the layer and EVS close; the saved view is removed.
    void leave(int n);
    // Ends n without close (nothing of it runs any more).
    void stop(int n);
    // A stopped (or running) node comes back under its UUID with its saved view, and starts.
    void restart(int n);
    // The view n would restore from its saved view file (null: none).
    const View* saved_view(int n) const;

    // Node n sends len bytes in order (the layer's answer).
    int send(int n, size_t len, Order order = O_SAFE) { return net_.send(n, len, order); }
    // From now until `until`, every node in PRIM sends one message every 20-100 ms:
    // mostly safe ones, and agreed, FIFO and local-causal ones unless safe_only.
    void traffic(const ov::datetime::Date& until);
    void set_safe_only(bool s) { safe_only_ = s; }

    // The live nodes of group are in state st with one view of this layer whose members
    // are exactly them.
    bool all_in(const std::vector<int>& group, Proto::State st);
    bool all_prim(const std::vector<int>& group) { return all_in(group, Proto::S_PRIM); }
    // Every live node of group is in S_NON_PRIM.
    bool all_non_prim(const std::vector<int>& group);
    // Runs until cond holds or limit passes; cond().
    bool run_while_not(const std::function<bool()>& cond, const ov::datetime::Period& limit)
    {
        return net_.run_while_not(cond, limit);
    }
    void run_for(const ov::datetime::Period& p) { net_.run_for(p); }

    // Records of every incarnation, or only of those that started at or after `from`
    // (a full restart begins a new numbering).
    PcRecords records(long long from = 0) const;
    std::string report(const std::string& property, const std::string& detail) const
    {
        return net_.report(property, detail);
    }

private:
    struct NodeState {
        std::string pc_options;
        const View* restore = nullptr; // for the next incarnation
        std::unique_ptr<View> saved;   // last primary view delivered
    };
    std::vector<std::unique_ptr<Protolay>> build_upper(evs::sim::NodeRecord& rec, ov::Config& conf);
    void announce(int n, const ov::datetime::Date& start, const ov::datetime::Period& timeout);
    void finish_join(int n);
    void traffic_step(int n, const ov::datetime::Date& until);

    std::vector<NodeState>                  state_;
    std::deque<View>                        views_; // restored views, alive as long as the layers
    std::vector<std::unique_ptr<PcRecord>>  records_;
    std::map<int, PcRecord*>                current_; // each node's running incarnation
    bool                                    hash_payloads_;
    bool                                    safe_only_ = false;
    evs::sim::SimNet                        net_;     // last: its stacks go first
};

// ---- checkers --------------------------------------------------------------------------------

// Each primary member numbers the safe messages it delivers in a primary view one after
// another; a message has one number on every node that numbered it and a number names
// one message; numbers rise on a node from one primary view to the next.
std::vector<Violation> check_to_seq(const PcRecords& recs);
// Primary views form one chain: one member set per id, delivered in rising id order on
// every node, each (but a bootstrapped one) sharing a member with the one before, their
// numbers in chain order; and no two number new messages at the same time (a lagging
// member may deliver numbers of an older view later).
std::vector<Violation> check_primary_chain(const PcRecords& recs);
// A receiver delivers a source's safe messages in a primary view without a hole in the
// order the source sent them, and never one it delivered before.
std::vector<Violation> check_source_sequence(const PcRecords& recs);
// Every send accepted by a node that did not stop is delivered to itself.
std::vector<Violation> check_self_delivery(const PcRecords& recs);
// Each primary view but a bootstrapped one holds a weighted majority of the primary view
// before it: twice the weight of the members it keeps, plus the weight of those that
// left gracefully, is more than that view's weight (exactly half is enough with
// ignore_sb; anything with ignore_quorum).  Weights are the nodes' own at their last view.
struct QuorumRules {
    bool ignore_sb     = false;
    bool ignore_quorum = false;
};
std::vector<Violation> check_quorum(const PcRecords& recs, const QuorumRules& rules = QuorumRules());

std::vector<Violation> check_all(const PcRecords& recs);
// The checkers of EVS on what EVS passed up to the primary component of recs.
std::vector<Violation> check_evs(const PcRecords& recs);

// Whether every node that did not stop delivered each message it sent, as a run loop can
// ask after every event: each call reads only what was recorded since the one before.
class SelfDelivered {
public:
    bool operator()(const PcRecords& recs);

private:
    struct Seen {
        size_t                       entries = 0; // entries read
        size_t                       sends   = 0; // sends found delivered, in send order
        std::unordered_set<uint64_t> got;
    };
    std::map<const PcRecord*, Seen> seen_;
};

} // namespace sim
} // namespace pc
} // namespace tessel

#endif // TESSEL_TESTS_PC_SIMNET_HPP

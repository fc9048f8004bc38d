// Test support: a "virtual EVS" under N primary-component layers.
//
// Each node is a stack RecordingBottom / pc::Proto / RecordingTop over its own registry.
// The harness plays EVS: change() delivers to every node of each new group first a
// transitional view (members: the group's nodes that were in the node's last regular
// view; left: those named as leaving) and then the regular view; messages the layers
// send down are delivered, in one order chosen by a seeded generator, to every member of
// the sender's current group, with the sender's per-view sequence number.  Messages still
// pending at a view change are delivered inside the transitional view, to its members
// only, as EVS does.  Single-threaded; no clock.
#ifndef TESSEL_TESTS_PC_VEVS_HPP
#define TESSEL_TESTS_PC_VEVS_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pc_proto.hpp"
#include "support/recording_layers.hpp"

namespace tessel {
namespace test {

UUID pc_uuid(uint8_t b);

struct PcNode {
    PcNode(const UUID& uuid, const std::string& uri, View* rst_view);
    ov::Config      conf;
    RecordingBottom bottom;
    pc::Proto       pc;
    RecordingTop    top;
    Protostack      stack;
    ViewId          reg_id;      // last regular view delivered
    NodeList        reg_members; // its members
    size_t          consumed = 0; // downs already delivered
    int64_t         evs_seq  = 0;
    bool            up       = true;
    std::string     failure; // what stopped the node
};

class VirtualEvs {
public:
    explicit VirtualEvs(uint64_t seed) : seed_(seed), rng_(seed) {}

    // A node with its UUID; uri options apply to its layer ("pc://?pc.weight=3").
    PcNode& add(const UUID& uuid, const std::string& uri = "pc://", View* rst_view = nullptr);
    PcNode& node(const UUID& uuid) { return *nodes_.at(uuid); }

    // connect(start_prim) and the first transitional view of the node alone.
    void start(const UUID& uuid, bool start_prim);

    // New membership: every group gets a transitional and a regular view; pending
    // messages go out in the transitional view.  Nodes not in any group get nothing.
    // Then everything pending is delivered unless settle is false.
    void change(const std::vector<std::vector<UUID> >& groups, const std::set<UUID>& leaving = {},
                bool settle = true);
    // Delivers pending messages until none is left; returns how many went out.
    size_t settle();
    // Delivers the next pending message of a group (random sender); false when none.
    bool deliver_one(const std::vector<UUID>& group);
    // The node stops: it gets nothing more (like a crash).
    void crash(const UUID& uuid) { node(uuid).up = false; }
    // EVS has left: the node alone in a transitional view, then the empty view.
    void leave(const UUID& uuid);

    uint64_t seed() const { return seed_; }
    std::vector<UUID> all() const;

private:
    bool has_pending(PcNode& n) const { return n.consumed < n.bottom.downs.size(); }
    void deliver_from(PcNode& sender, const std::vector<UUID>& to, const ViewId& vid);

    uint64_t                                  seed_;
    std::mt19937_64                           rng_;
    std::map<UUID, std::unique_ptr<PcNode> >  nodes_;
    std::map<UUID, std::vector<UUID> >        group_of_;
    uint32_t                                  view_seq_ = 0;
};

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_PC_VEVS_HPP

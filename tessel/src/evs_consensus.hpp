// EVS consensus checks: whether one join or install message agrees with this node's
// own join message and local state, and whether every operational node has sent such
// a join.
//
// Holds read-only references to the protocol machine's node map, input map and current
// view, valid for the machine's lifetime; keeps no state of its own.  Externally
// synchronized (the network mutex).
#ifndef TESSEL_EVS_CONSENSUS_HPP
#define TESSEL_EVS_CONSENSUS_HPP

#include "evs_input_map2.hpp"
#include "evs_message2.hpp"
#include "evs_node.hpp"

namespace tessel {
namespace evs {

class Proto;

class Consensus {
public:
    Consensus(const Proto& proto, const NodeMap& known, const InputMap& input_map,
              const View& current_view)
        : proto_(proto), known_(known), input_map_(input_map), current_view_(current_view)
    {}
    Consensus(const Consensus&) = delete;
    Consensus& operator=(const Consensus&) = delete;

    [[nodiscard]] bool is_consensus() const;
    [[nodiscard]] bool is_consistent(const Message& msg) const;
    [[nodiscard]] bool is_consistent_same_view(const Message& msg) const;
    [[nodiscard]] bool is_consistent_highest_reachable_safe_seq(const Message& msg) const;
    [[nodiscard]] bool is_consistent_input_map(const Message& msg) const;
    [[nodiscard]] bool is_consistent_partitioning(const Message& msg) const;
    [[nodiscard]] bool is_consistent_leaving(const Message& msg) const;
    [[nodiscard]] bool equal(const Message& m1, const Message& m2) const;
    [[nodiscard]] seqno_t highest_reachable_safe_seq() const;
    [[nodiscard]] seqno_t safe_seq_wo_all_susupected_leaving_nodes() const;

private:
    const JoinMessage* own_join() const;
    void check_same_view(const Message& msg) const;

    const Proto&    proto_;
    const NodeMap&  known_;
    const InputMap& input_map_;
    const View&     current_view_;
};

} // namespace evs
} // namespace tessel

#endif // TESSEL_EVS_CONSENSUS_HPP

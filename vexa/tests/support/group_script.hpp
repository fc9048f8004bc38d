// Test helpers that script a group record: component messages, state-exchange messages
// and the other control messages as the core would hand them over, built from small
// descriptions.  Everything returned is owned by the helper or by the caller as noted.
// Not thread-safe; one helper per test.
#ifndef VEXA_TESTS_GROUP_SCRIPT_HPP
#define VEXA_TESTS_GROUP_SCRIPT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "vexa_comp_msg.hpp"
#include "vexa_group.hpp"
#include "vexa_msg.hpp"
#include "vexa_state_msg.hpp"

namespace vexa_test {

// "00000000-0000-0000-0000-0000000000NN": a 36-character member id.
std::string member_id(int n);

// What one member reports in its state message.
struct MemberState {
    vexa_node_state_t current = VEXA_NODE_STATE_SYNCED;
    vexa_node_state_t prim    = VEXA_NODE_STATE_SYNCED;
    vexa_seqno_t      received = 10;
    vexa_seqno_t      prim_seqno = 4;
    vexa_seqno_t      cached = 1;
    uint8_t           group = 1; // history UUID: 16 bytes of this value
    uint8_t           flags = VEXA_STATE_FLAG_COUNT_LAST_APPLIED;
    int               desync_count = 0;
    std::string       name; // empty: "node<index>"
};

ov_uuid_t uuid_of(uint8_t b);

class GroupScript {
public:
    explicit GroupScript(vexa_group& g) : g_(g) {}

    // A component of members member_id(ids[i]) with segments, this node at `self`.
    long component(const std::vector<int>& ids, int self, bool primary = true,
                   bool bootstrap = false, const std::vector<uint8_t>& segments = {});
    // The state UUID from `sender`.
    vexa_group_state_t uuid(int sender, const ov_uuid_t& u);
    // A state message answering `exchange` from `sender`.
    vexa_group_state_t state(int sender, const MemberState& m, const ov_uuid_t& exchange);
    // A whole exchange: a UUID from member 0 and every member's message.
    vexa_group_state_t exchange(const std::vector<MemberState>& members);

    // 8-byte control messages.
    vexa_recv_msg seqno_msg(int sender, vexa_msg_type_t type, int64_t value);
    vexa_recv_msg raw(int sender, vexa_msg_type_t type, const void* data, size_t len);

private:
    vexa_group&                       g_;
    std::vector<std::vector<uint8_t>> bufs_; // payloads of the messages handed out
    uint8_t                           next_exchange_ = 0x40;
};

} // namespace vexa_test

#endif

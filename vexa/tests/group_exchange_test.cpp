// The state exchange end to end: independent group records fed the same messages reach
// the same outcome, and the dummy backend drives a one-node record through founding.

#include "vexa_group.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "support/group_script.hpp"
#include "vexa_backend.hpp"

namespace {

using vexa_test::MemberState;

// Every member keeps its own record; all see the same component (each with its own
// index) and the same messages in the same order, so all must agree on the quorum, the
// configuration number and every member's status.
TEST(GroupExchange, IndependentRecordsAgree)
{
    unsigned const seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937            rng(seed);
    orv_testing::LogCapture log;
    FILE* const             sink = std::fopen("/dev/null", "w");
    vexa_state_msg_set_dump_stream(sink);
    for (int round = 0; round < 100; ++round) {
        int const                n = 1 + static_cast<int>(rng() % 5);
        std::vector<MemberState> states(static_cast<size_t>(n));
        for (MemberState& s : states) {
            s.group      = static_cast<uint8_t>(1 + rng() % 2);
            s.received   = static_cast<vexa_seqno_t>(rng() % 3);
            s.prim_seqno = static_cast<vexa_seqno_t>(rng() % 3);
            s.current    = static_cast<vexa_node_state_t>(rng() % 6);
            s.prim       = static_cast<vexa_node_state_t>(rng() % 6);
            s.flags      = static_cast<uint8_t>(rng() % 8);
            s.desync_count = static_cast<int>(rng() % 3);
        }
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(i + 1);

        std::vector<vexa_group> groups(static_cast<size_t>(n));
        for (int self = 0; self < n; ++self) {
            vexa_group& g = groups[static_cast<size_t>(self)];
            ASSERT_EQ(0, vexa_group_init(&g, nullptr, "me", "a", 0, 10, 4));
            vexa_test::GroupScript script(g);
            ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component(ids, self));
            script.exchange(states);
        }
        const vexa_group& first = groups[0];
        for (int self = 1; self < n; ++self) {
            const vexa_group& g = groups[static_cast<size_t>(self)];
            ASSERT_EQ(first.quorum.primary, g.quorum.primary);
            ASSERT_EQ(first.quorum.act_id, g.quorum.act_id);
            ASSERT_EQ(first.quorum.conf_id, g.quorum.conf_id);
            ASSERT_EQ(0, std::memcmp(&first.quorum.group_uuid, &g.quorum.group_uuid, 16));
            ASSERT_EQ(first.prim_num, g.prim_num);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(first.nodes[i].status, g.nodes[i].status) << "member " << i;
                ASSERT_EQ(first.nodes[i].desync_count, g.nodes[i].desync_count);
            }
        }
        for (vexa_group& g : groups) vexa_group_free(&g);
    }
    vexa_state_msg_set_dump_stream(nullptr);
    std::fclose(sink);
}

// What the core will do with the dummy backend: the component it reports founds the
// group, the state UUID and this node's state message come back from member 0, and the
// exchange ends primary.
TEST(GroupExchange, DummyBackendFoundsAGroup)
{
    orv_testing::LogCapture log;
    vexa_backend            be{};
    ASSERT_EQ(0, vexa_backend_init(&be, "dummy://", nullptr));
    ASSERT_EQ(0, be.open(&be, "g", false));
    vexa_group g;
    ASSERT_EQ(0, vexa_group_init(&g, nullptr, "solo", "127.0.0.1:4567", 0, 10, 4));

    std::vector<uint8_t> buf(4096);
    vexa_recv_msg        msg{buf.data(), static_cast<int>(buf.size()), 0, 0, VEXA_MSG_ERROR};
    ASSERT_GT(be.recv(&be, &msg, VEXA_TIME_ETERNITY), 0);
    ASSERT_EQ(VEXA_MSG_COMPONENT, msg.type);
    ASSERT_EQ(0, vexa_comp_msg_check(buf.data(), static_cast<size_t>(msg.size)));
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID,
              vexa_group_handle_comp_msg(&g, reinterpret_cast<const vexa_comp_msg*>(buf.data())));
    EXPECT_TRUE(log.contains("Starting new group from scratch: "));

    ov_uuid_t x;
    ov_uuid_generate(&x, nullptr, 0);
    ASSERT_EQ(16, be.send(&be, x.data, 16, VEXA_MSG_STATE_UUID));
    ASSERT_EQ(16, be.recv(&be, &msg, VEXA_TIME_ETERNITY));
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_MSG, vexa_group_handle_uuid_msg(&g, &msg));

    vexa_state_msg* const own = vexa_group_get_state(&g);
    std::vector<uint8_t>  bytes(vexa_state_msg_len(own));
    vexa_state_msg_write(bytes.data(), own);
    vexa_state_msg_destroy(own);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              be.send(&be, bytes.data(), bytes.size(), VEXA_MSG_STATE_MSG));
    ASSERT_GT(be.recv(&be, &msg, VEXA_TIME_ETERNITY), 0);
    EXPECT_EQ(VEXA_GROUP_PRIMARY, vexa_group_handle_state_msg(&g, &msg));
    EXPECT_EQ(1, g.conf_id);
    EXPECT_EQ(0, g.act_id_);

    ASSERT_EQ(0, be.close(&be));
    ASSERT_EQ(56, be.recv(&be, &msg, VEXA_TIME_ETERNITY));
    EXPECT_EQ(VEXA_GROUP_NON_PRIMARY,
              vexa_group_handle_comp_msg(&g, reinterpret_cast<const vexa_comp_msg*>(buf.data())));
    EXPECT_EQ(-1, g.my_idx);
    vexa_group_free(&g);
    EXPECT_EQ(0, be.destroy(&be));
}

} // namespace

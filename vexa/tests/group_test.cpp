// The group record driven by scripted components, state exchanges and LAST, JOIN and
// SYNC messages: statuses, quorum, commit cut, configuration action, queries, and the
// checks on what peers send.

#include "vexa_group.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_log.h"
#include "support/fake_cache.hpp"
#include "support/group_script.hpp"
#include "vexa_act_proto.hpp"
#include "vexa_cache.hpp"

namespace {

using vexa_test::member_id;
using vexa_test::MemberState;
using vexa_test::uuid_of;

// Gives each test a freshly initialised group record wired to a fake cache, with every log line
// captured. A script object turns lists of member ids and reported states into the messages the
// record's handlers take. The order is fixed: a component comes first, then the state UUID from
// member 0, then one state message per member, and only an exchange that ends primary gives LAST,
// JOIN and SYNC messages statuses to work on. Tests that need a situation the script does not
// produce write the node fields directly after the exchange.
class Group : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vexa_group_init(&g, cache.handle(), "me", "10.0.0.1:4567", 0, 10, 4));
    }
    void TearDown() override
    {
        // The record may still own cache buffers, such as the half-assembled action left in
        // StayingMemberKeepsItsRecord, so the buffer count is only meaningful after this call.
        vexa_group_free(&g);
        EXPECT_EQ(0u, cache.outstanding());
    }

    // A primary component of `members` (this node at `self`) whose exchange gives each
    // member the status it reports.
    void establish(const std::vector<MemberState>& members, int self = 0)
    {
        // Ids start at 1 while indexes start at 0: the member at index 1 has the id member_id(2).
        // Expected log texts and the id lists of later components depend on this shift.
        std::vector<int> ids;
        for (size_t i = 0; i < members.size(); ++i) ids.push_back(static_cast<int>(i) + 1);
        // A fatal assertion in a helper leaves only the helper. A test whose setup fails here goes
        // on with a record that is not primary, so the first failure reported is the one to read.
        ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component(ids, self));
        ASSERT_EQ(VEXA_GROUP_PRIMARY, script.exchange(members));
    }

    // Sets the present status and the one held in the last primary component alike. Tests of a
    // member whose status changed in between set the two fields apart.
    MemberState with_status(vexa_node_state_t s)
    {
        MemberState m;
        m.current = m.prim = s;
        return m;
    }

    vexa_test::FakeCache    cache;
    vexa_group              g{};
    // Works on the record above, so it must be declared after it. Tests may free and initialise g
    // again in place and go on using the same script.
    vexa_test::GroupScript  script{g};
    // Collects from before SetUp until the test ends, so a match can come from an earlier step
    // unless log.clear() is called in between.
    orv_testing::LogCapture log;
};

TEST_F(Group, InitialRecord)
{
    // -1 stands for no history yet; founding a group moves it to 0, which is already a valid
    // position.
    EXPECT_EQ(-1, g.act_id_);
    EXPECT_EQ(1, g.num);
    EXPECT_EQ(0, g.my_idx);
    EXPECT_STREQ("undefined", g.nodes[0].id);
    EXPECT_EQ(-1, g.quorum.version);
    EXPECT_EQ(-1, g.last_applied_proto_ver);
    EXPECT_TRUE(g.frag_reset);
    EXPECT_STREQ("INCONSISTENT", vexa_group_state_str[VEXA_GROUP_INCONSISTENT]);

    ov_uuid_t const u = uuid_of(3);
    // The position and the history UUID must agree: a negative seqno goes with the nil UUID, a
    // non-negative one with a real UUID. Both mixed pairs are refused.
    EXPECT_EQ(-EINVAL, vexa_group_init_history(&g, -1, &u));
    EXPECT_TRUE(log.contains("Non-nil history UUID with negative seqno (-1) makes no sense."));
    EXPECT_EQ(-EINVAL, vexa_group_init_history(&g, 0, &OV_UUID_NIL));
    EXPECT_TRUE(log.contains("Non-negative state seqno requires non-nil history UUID."));
    // The consistent way to say that there is no history.
    EXPECT_EQ(0, vexa_group_init_history(&g, -1, &OV_UUID_NIL));
}

// Goes through the exchange by hand rather than through establish(), to look at the record between
// the steps and to use the state message the record itself builds.
TEST_F(Group, FoundingAGroup)
{
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1}, 0));
    EXPECT_TRUE(log.contains("Starting new group from scratch: "));
    // With no history set beforehand, founding starts at 0 under a newly made group UUID.
    EXPECT_EQ(0, g.act_id_);
    EXPECT_NE(0, ov_uuid_compare(&g.group_uuid, &OV_UUID_NIL));
    // The founder counts as having complete state before any exchange, which is why prim_num is
    // already 1.
    EXPECT_EQ(VEXA_NODE_STATE_JOINED, g.nodes[0].status);
    EXPECT_EQ(0, g.prim_seqno);
    EXPECT_EQ(1, g.prim_num);
    EXPECT_STREQ(member_id(1).c_str(), g.nodes[0].id);

    // This node's own message completes the exchange.
    ov_uuid_t const x = uuid_of(0x55);
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.uuid(0, x));
    // Must come before the state message is built, since that is when the lowest cached seqno is
    // put into it.
    cache.set_seqno_min(7);
    vexa_state_msg* const own = vexa_group_get_state(&g);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(7, vexa_state_msg_cached(own));
    // An exact comparison, so it also shows that an ordinary primary component does not set the
    // bootstrap flag.
    EXPECT_EQ(VEXA_STATE_FLAG_REPRESENTATIVE, vexa_state_msg_flags(own));
    std::vector<uint8_t> bytes(vexa_state_msg_len(own));
    vexa_state_msg_write(bytes.data(), own);
    // The caller owns the message object; only its serialised bytes are needed from here on.
    vexa_state_msg_destroy(own);
    vexa_recv_msg const m = script.raw(0, VEXA_MSG_STATE_MSG, bytes.data(), bytes.size());
    ASSERT_EQ(VEXA_GROUP_PRIMARY, vexa_group_handle_state_msg(&g, &m));
    EXPECT_EQ(1, g.conf_id); // the quorum's 0 plus one
    EXPECT_EQ(1, g.prim_seqno);
    EXPECT_EQ(0, g.act_id_);
    // The UUID that identified this exchange becomes the identity of the primary component, and
    // state_uuid goes back to nil now that no exchange is running.
    EXPECT_EQ(0, ov_uuid_compare(&g.prim_uuid, &x));
    EXPECT_EQ(0, ov_uuid_compare(&g.state_uuid, &OV_UUID_NIL));
    // The exchange does not promote the founder further; going from JOINED to SYNCED takes a SYNC
    // message.
    EXPECT_EQ(VEXA_NODE_STATE_JOINED, g.nodes[0].status);
    EXPECT_TRUE(log.contains("Quorum results:\n\tversion    = 6,\n\tcomponent  = PRIMARY"));
}

TEST_F(Group, FoundingKeepsAnInitialHistory)
{
    ov_uuid_t const u = uuid_of(9);
    // Must precede the first component: founding then adopts this position and UUID instead of
    // generating a new history.
    ASSERT_EQ(0, vexa_group_init_history(&g, 42, &u));
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1}, 0));
    EXPECT_FALSE(log.contains("Starting new group from scratch"));
    EXPECT_EQ(42, g.act_id_);
    EXPECT_EQ(0, ov_uuid_compare(&g.group_uuid, &u));
}

TEST_F(Group, OwnIndexBeyondMembersStops)
{
    // In this style the child process runs the test again from its start, so SetUp and the message
    // below are executed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vexa_comp_msg* const c = vexa_comp_msg_new(true, false, 2, 2, 0);
    // With two members the valid indexes are 0 and 1, so 2 is the first bad one. The pattern is
    // matched against the child's standard error, so the child must drop the capturing callback
    // first; the parent's callback stays in place.
    EXPECT_DEATH(
        {
            ov_conf_set_log_callback(nullptr); // the line goes to standard error
            (void)vexa_group_handle_comp_msg(&g, c);
        },
                 "Malformed component message from backend: PRIMARY, idx = 2, members = 2");
    // The handler ran only in the child, so the parent's copy still has to be released.
    vexa_comp_msg_delete(c);
}

TEST_F(Group, SelfLeaveAndItsConfigurationAction)
{
    establish({MemberState{}, MemberState{}});
    vexa_comp_msg* const leave = vexa_comp_msg_leave(0);
    EXPECT_EQ(VEXA_GROUP_NON_PRIMARY, vexa_group_handle_comp_msg(&g, leave));
    vexa_comp_msg_delete(leave);
    EXPECT_TRUE(log.contains("Received self-leave message."));
    // After a self-leave the record is empty: no members, no own index, no configuration number.
    // The action built from it below is how the application learns of this.
    EXPECT_EQ(0, g.num);
    EXPECT_EQ(-1, g.my_idx);
    EXPECT_EQ(-1, g.conf_id);

    vexa_act act{};
    int      pv = -1;
    // The size with no member records. ConfigurationActionLayout adds 100 bytes of records to the
    // same 64.
    ASSERT_EQ(64, vexa_group_act_conf(&g, &act, &pv));
    const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(act.buf);
    EXPECT_EQ(VEXA_ACT_CONF, act.type);
    EXPECT_EQ(0, conf->memb_num);
    EXPECT_EQ(-1, conf->my_idx);
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, conf->my_state);
    EXPECT_EQ(-1, conf->conf_id);
    // Configuration actions are heap memory owned by the caller, not cache buffers, so the cache
    // count in TearDown would not notice a missing free.
    std::free(const_cast<void*>(act.buf));
}

TEST_F(Group, ConfigurationActionLayout)
{
    MemberState a, b;
    a.name = "x";
    b.name = "yz";
    b.cached = 33;
    establish({a, b});
    // The addresses are replaced after the exchange so that their lengths are known to the size
    // calculation below. The field holds heap memory, hence the free and the strdup.
    std::free(g.nodes[0].inc_addr);
    g.nodes[0].inc_addr = strdup("");
    std::free(g.nodes[1].inc_addr);
    g.nodes[1].inc_addr = strdup("abc");
    vexa_act act{};
    int      pv = -1;
    // The first record takes 37 + 2 + 1 + 8 = 48 bytes (id, name, address, cached seqno) and the
    // second 37 + 3 + 4 + 8 = 52. With the 64 bytes of an action without members that makes 164.
    ASSERT_EQ(164, vexa_group_act_conf(&g, &act, &pv));
    EXPECT_EQ(2, pv);
    const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(act.buf);
    EXPECT_EQ(10, conf->seqno);
    EXPECT_EQ(5, conf->conf_id);
    EXPECT_EQ(2, conf->memb_num);
    EXPECT_EQ(0, conf->my_idx);
    EXPECT_EQ(VEXA_NODE_STATE_SYNCED, conf->my_state);
    EXPECT_EQ(10, conf->repl_proto_ver);
    EXPECT_EQ(4, conf->appl_proto_ver);
    const char* p = conf->data;
    // Compares up to the terminating NUL. The id is 36 characters, so the step past it is 37.
    EXPECT_EQ(member_id(1), p);
    p += 37;
    EXPECT_STREQ("x", p);
    p += 2;
    EXPECT_STREQ("", p);
    p += 1;
    int64_t cached;
    // The records are packed without padding. This number starts at byte 60 + 37 + 2 + 1 = 100 of
    // the buffer, which is not a multiple of 8, so it is copied out rather than read through a
    // pointer.
    std::memcpy(&cached, p, 8);
    EXPECT_EQ(1, cached);
    p += 8;
    EXPECT_EQ(member_id(2), p);
    // Skips the id, "yz" and "abc", the strings with their NULs.
    p += 37 + 3 + 4;
    std::memcpy(&cached, p, 8);
    EXPECT_EQ(33, cached);
    // The records end at byte 160, four short of the total: data begins at byte 60, inside the 64
    // bytes counted for an empty action.
    EXPECT_EQ(static_cast<const char*>(act.buf) + 160, p + 8);
    std::free(const_cast<void*>(act.buf));
}

TEST_F(Group, ExchangeSetsStatusesAndConfId)
{
    MemberState joiner;
    joiner.current = VEXA_NODE_STATE_PRIM;
    joiner.prim    = VEXA_NODE_STATE_NON_PRIM;
    joiner.received = 3; // behind: demoted to PRIM
    MemberState other_history;
    other_history.group = 2;
    other_history.current = other_history.prim = VEXA_NODE_STATE_JOINED;
    other_history.received = 3;
    // Different histories among members with complete state cannot form a quorum, so the
    // member of another history reports itself a joiner.
    other_history.current = VEXA_NODE_STATE_JOINER;
    MemberState donor = with_status(VEXA_NODE_STATE_DONOR);
    donor.desync_count = 2;
    // The order here fixes the indexes checked below: 0 synced, 1 the joiner, 2 the donor, 3 the
    // member of the other history.
    establish({MemberState{}, joiner, donor, other_history});
    EXPECT_EQ(5, g.conf_id); // quorum conf_id 4 + 1
    EXPECT_EQ(VEXA_NODE_STATE_SYNCED, g.nodes[0].status);
    EXPECT_EQ(VEXA_NODE_STATE_PRIM, g.nodes[1].status);
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[2].status);
    EXPECT_EQ(2, g.nodes[2].desync_count); // quorum version 6 carries it over
    EXPECT_EQ(VEXA_NODE_STATE_PRIM, g.nodes[3].status);
    // Only the synced member and the donor count. The two members left at PRIM still need a state
    // transfer.
    EXPECT_EQ(2, g.prim_num);
    EXPECT_EQ(1, g.last_applied_proto_ver);
    EXPECT_STREQ("node1", g.nodes[1].name);
}

TEST_F(Group, MembersBehindOrElsewhereAreDemoted)
{
    // Reports JOINED but has received only up to 3 while the group stands at 10, so its claim to
    // complete state cannot hold.
    MemberState behind = with_status(VEXA_NODE_STATE_JOINED);
    behind.received    = 3;
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0));
    ASSERT_EQ(VEXA_GROUP_PRIMARY, script.exchange({MemberState{}, behind}));
    EXPECT_TRUE(log.contains("'node1' demoted JOINED->PRIMARY due to gap in history: 3 - 10"));
    EXPECT_EQ(VEXA_NODE_STATE_PRIM, g.nodes[1].status);
    // A demoted member must not count for the commit cut, since it does not have the actions the
    // cut is about.
    EXPECT_FALSE(g.nodes[1].count_last_applied);

    // A member of another history that does not claim the group's state takes no part
    // in the quorum and is demoted.
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2, 3}, 0));
    MemberState moved = with_status(VEXA_NODE_STATE_SYNCED);
    moved.group       = 3;
    moved.current     = VEXA_NODE_STATE_JOINER;
    // Member 1 was demoted by the first exchange but reports the default state now, and the new
    // report decides. It counts again, so prim_num is 2 with only member 2 left out.
    ASSERT_EQ(VEXA_GROUP_PRIMARY, script.exchange({MemberState{}, MemberState{}, moved}));
    EXPECT_TRUE(log.contains("'node2' has a different history, demoted JOINER->PRIMARY"));
    EXPECT_EQ(VEXA_NODE_STATE_PRIM, g.nodes[2].status);
    EXPECT_EQ(2, g.prim_num);
}

TEST_F(Group, ReversingHistoryIsInconsistent)
{
    ov_uuid_t const u = uuid_of(1);
    // Puts this node's own record ahead of what the scripted exchange settles on, which is 10.
    ASSERT_EQ(0, vexa_group_init_history(&g, 20, &u));
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 1));
    // Accepting the quorum would take the record back from 20 to 10 although 20 - 10 = 10 later
    // events are already applied here, so the outcome is INCONSISTENT rather than a demotion.
    EXPECT_EQ(VEXA_GROUP_INCONSISTENT, script.exchange({MemberState{}, with_status(VEXA_NODE_STATE_PRIM)}));
    EXPECT_TRUE(log.contains("Reversing history: 20 -> 10, this member has applied 10 more events"));
}

TEST_F(Group, NonPrimaryQuorum)
{
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0));
    MemberState a, b;
    // Both members report complete state but under different group UUIDs. Neither history can be
    // preferred, so no quorum forms.
    b.group = 2;
    EXPECT_EQ(VEXA_GROUP_NON_PRIMARY, script.exchange({a, b}));
    EXPECT_EQ(-1, g.conf_id);
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, g.nodes[0].status);
    EXPECT_TRUE(log.contains("Quorum impossible: conflicting group UUIDs:\n"));
}

TEST_F(Group, StrayAndShortMessages)
{
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0));
    // The state UUID is taken from member 0 only, and then only if it is not nil and is 16 bytes
    // long. The three refused messages leave the record waiting, so a proper one can still follow.
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.uuid(1, uuid_of(5)));
    EXPECT_TRUE(log.contains("Stray state UUID msg: 05050505-0505-0505-0505-050505050505 from node 1"));
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.uuid(0, OV_UUID_NIL));
    EXPECT_TRUE(log.contains("Stray state UUID msg: 00000000-0000-0000-0000-000000000000 from node 0"));
    vexa_recv_msg const shortu = script.raw(0, VEXA_MSG_STATE_UUID, "0123456789", 10);
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_UUID, vexa_group_handle_uuid_msg(&g, &shortu));
    EXPECT_TRUE(log.contains("Dropping state UUID message of 10 bytes from node 0, expected 16."));

    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.uuid(0, uuid_of(6)));
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.state(1, MemberState{}, uuid_of(7))); // stray
    // A message from another exchange must not be stored, or this exchange could complete on
    // outdated data.
    EXPECT_EQ(nullptr, g.nodes[1].state_msg);
    // Index 5 lies outside a component of two, so there is no node to attach the message to.
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.state(5, MemberState{}, uuid_of(6)));
    EXPECT_TRUE(log.contains("Dropping state message from node 5 outside the component"));
    // State messages may arrive in either order. One of two leaves the record waiting, and the
    // second settles the quorum.
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.state(1, MemberState{}, uuid_of(6)));
    EXPECT_EQ(VEXA_GROUP_PRIMARY, script.state(0, MemberState{}, uuid_of(6)));

    for (vexa_msg_type_t t : {VEXA_MSG_LAST, VEXA_MSG_JOIN, VEXA_MSG_SYNC}) {
        vexa_recv_msg const m = script.raw(1, t, "1234567", 7);
        // Without this, the line logged for one message type would satisfy the check for the next.
        log.clear();
        long const r = t == VEXA_MSG_LAST   ? vexa_group_handle_last_msg(&g, &m)
                       : t == VEXA_MSG_JOIN ? vexa_group_handle_join_msg(&g, &m)
                                            : vexa_group_handle_sync_msg(&g, &m);
        // A payload of the wrong length is dropped with 0, the same result as a message that
        // changes nothing; only the log tells them apart.
        EXPECT_EQ(0, r);
        EXPECT_TRUE(log.contains("of 7 bytes from node 1, expected 8.")) << vexa_msg_type_string[t];
    }
}

// A state message that cannot be read would never be followed by another from its
// member: the exchange ends non-primary, as on every member that read the same bytes.
TEST_F(Group, AnUnreadableStateMessageEndsTheExchangeNonPrimary)
{
    // Starts from a primary record, so that the -1 and NON_PRIM checked below are changes and not
    // initial values.
    establish({MemberState{}, MemberState{}});
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0));
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_MSG, script.uuid(0, uuid_of(6)));
    vexa_recv_msg const junk = script.raw(1, VEXA_MSG_STATE_MSG, "junk", 4);
    // The exchange ends at this message, although member 0 has not sent its state yet.
    EXPECT_EQ(VEXA_GROUP_NON_PRIMARY, vexa_group_handle_state_msg(&g, &junk));
    EXPECT_TRUE(log.contains("Could not parse state message from node 1"));
    EXPECT_TRUE(log.contains("cannot be read."));
    EXPECT_FALSE(g.quorum.primary);
    EXPECT_EQ(-1, g.conf_id);
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, g.nodes[0].status);
    // The next component starts a new exchange as usual.
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0));
}

TEST_F(Group, CommitCut)
{
    establish({MemberState{}, MemberState{}, MemberState{}});
    EXPECT_EQ(-1, g.last_node); // nobody counted when the component came
    // The next component finds the counting members carried over, all at 0: the first
    // holds the cut.
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2, 3}, 0));
    ASSERT_EQ(VEXA_GROUP_PRIMARY, script.exchange({MemberState{}, MemberState{}, MemberState{}}));
    EXPECT_EQ(0, g.last_node);
    EXPECT_EQ(0, g.last_applied);
    // Returns the new commit cut when the message raises it and 0 otherwise. The cut is the lowest
    // value among the counting members; last_node is the index of the member holding it.
    auto last = [&](int sender, int64_t v) {
        vexa_recv_msg const m = script.seqno_msg(sender, VEXA_MSG_LAST, v);
        return vexa_group_handle_last_msg(&g, &m);
    };
    EXPECT_EQ(0, last(1, 5)); // not the holder: recorded only
    EXPECT_EQ(5, g.nodes[1].last_applied);
    EXPECT_EQ(0, last(2, 5));
    EXPECT_EQ(5, last(0, 7)); // the holder moves: members 1 and 2 tie at 5, 1 wins
    EXPECT_EQ(1, g.last_node);
    // A member's value may not go back: 4 is below the 5 already recorded, so the message changes
    // nothing.
    EXPECT_EQ(0, last(1, 4));
    EXPECT_TRUE(log.contains("Received bogus LAST message: 4, from node " + member_id(2) +
                             ", expected >= 5. Ignoring."));
    EXPECT_EQ(5, g.nodes[1].last_applied);
    // The holder moves from 5 to 6, but member 2 is still at 5. Only last_node changes; the cut
    // does not rise, hence 0.
    EXPECT_EQ(0, last(1, 6)); // 2 still holds 5
    EXPECT_EQ(2, g.last_node);
    // The values are now 7, 6 and 9, so the cut rises to 6 and member 1 holds it again.
    EXPECT_EQ(6, last(2, 9));
    EXPECT_EQ(1, g.last_node);
}

// JOIN and SYNC by the rule in force: last_applied_proto_ver 0 (quorum version 1) or 1.
TEST_F(Group, DonorJoinAndSyncByProtocol)
{
    // after_join is the donor's status once its own JOIN has been handled; the joiner ends as
    // JOINED in both cases.
    struct Case {
        int               quorum_version;
        vexa_node_state_t after_join;
    };
    for (Case c : {Case{1, VEXA_NODE_STATE_DONOR}, Case{2, VEXA_NODE_STATE_JOINED}}) {
        SCOPED_TRACE(c.quorum_version);
        // Releases the record from SetUp or the previous round before it is initialised again in
        // place; TearDown frees only the last one.
        vexa_group_free(&g);
        ASSERT_EQ(0, vexa_group_init(&g, cache.handle(), "me", "a", 0, 10, 4));
        establish({MemberState{}, with_status(VEXA_NODE_STATE_PRIM), MemberState{}});
        // Overwritten after the exchange, which would itself set the version it computed. The two
        // fields have to be changed together to describe one protocol.
        g.quorum.version          = c.quorum_version;
        g.last_applied_proto_ver  = c.quorum_version > 1 ? 1 : 0;
        // Member 1 takes a transfer from member 2.
        vexa_node_set_status(&g.nodes[1], VEXA_NODE_STATE_JOINER);
        vexa_node_set_status(&g.nodes[2], VEXA_NODE_STATE_DONOR);
        g.nodes[2].desync_count = 1;
        // The pair is linked in both directions by id, not by index: the donor names its joiner
        // and the joiner its donor.
        std::memcpy(g.nodes[2].joiner, g.nodes[1].id, VEXA_NODE_ID_LEN);
        std::memcpy(g.nodes[1].donor, g.nodes[2].id, VEXA_NODE_ID_LEN);

        // A non-negative value reports success. From the donor it ends the donation: under the
        // older rule the node stays DONOR until its SYNC, under the newer one it becomes JOINED at
        // once.
        vexa_recv_msg const dj = script.seqno_msg(2, VEXA_MSG_JOIN, 50);
        EXPECT_EQ(0, vexa_group_handle_join_msg(&g, &dj));
        EXPECT_EQ(c.after_join, g.nodes[2].status);
        vexa_recv_msg const jj = script.seqno_msg(1, VEXA_MSG_JOIN, 50);
        // Read after the donor's JOIN, so the difference checked below is the joiner's alone.
        long const prim_num = g.prim_num;
        EXPECT_EQ(0, vexa_group_handle_join_msg(&g, &jj));
        EXPECT_EQ(VEXA_NODE_STATE_JOINED, g.nodes[1].status);
        EXPECT_EQ(prim_num + 1, g.prim_num);
        EXPECT_TRUE(log.contains("1.0 (node1): State transfer from 2.0 (node2) complete."));

        vexa_recv_msg const ds = script.seqno_msg(2, VEXA_MSG_SYNC, 0);
        // Accepted from DONOR under the older rule and from JOINED under the newer one. Either way
        // the node ends SYNCED and counts for the commit cut.
        EXPECT_EQ(0, vexa_group_handle_sync_msg(&g, &ds));
        EXPECT_EQ(VEXA_NODE_STATE_SYNCED, g.nodes[2].status);
        EXPECT_TRUE(g.nodes[2].count_last_applied);
    }
}

TEST_F(Group, FailedJoinerByQuorumVersion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int               quorum_version;
        int               sender;
        int               result;
        vexa_node_state_t after;
        long              prim_num_delta;
    };
    // From quorum version 2 on, a failed joiner falls back to PRIM and prim_num stays. With
    // version 1 it becomes JOINED in spite of the error and prim_num grows by one. Another
    // member's failure returns 0; this node's own (sender 0) returns 1, or -ENOTRECOVERABLE with
    // version 1.
    Case const cases[] = {
        {2, 1, 0, VEXA_NODE_STATE_PRIM, 0},
        {1, 1, 0, VEXA_NODE_STATE_JOINED, 1},
        {2, 0, 1, VEXA_NODE_STATE_PRIM, 0},
        {1, 0, -ENOTRECOVERABLE, VEXA_NODE_STATE_JOINED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.quorum_version) + "/" + std::to_string(c.sender));
        vexa_group_free(&g);
        ASSERT_EQ(0, vexa_group_init(&g, cache.handle(), "me", "a", 0, 10, 4));
        establish({MemberState{}, MemberState{}, MemberState{}});
        g.quorum.version = c.quorum_version;
        vexa_node_set_status(&g.nodes[c.sender], VEXA_NODE_STATE_JOINER);
        vexa_node_set_status(&g.nodes[2], VEXA_NODE_STATE_DONOR);
        // Lets the handler name the donor in its log line. The donor's joiner field is not needed,
        // because here the joiner itself sends the JOIN.
        std::memcpy(g.nodes[c.sender].donor, g.nodes[2].id, VEXA_NODE_ID_LEN);
        long const          before = g.prim_num;
        // A negative value in a JOIN is an error code, not a position: -EIO gives the -5 in the
        // log.
        vexa_recv_msg const m      = script.seqno_msg(c.sender, VEXA_MSG_JOIN, -EIO);
        EXPECT_EQ(c.result, vexa_group_handle_join_msg(&g, &m));
        EXPECT_EQ(c.after, g.nodes[c.sender].status);
        EXPECT_EQ(before + c.prim_num_delta, g.prim_num);
        EXPECT_TRUE(log.contains("State transfer from 2.0 (node2) failed: -5 (Input/output error)"));
    }
    EXPECT_TRUE(log.contains("Faield to receive state. Need to abort."));
}

TEST_F(Group, DonorFailureToThisJoinerIsFatal)
{
    establish({MemberState{}, MemberState{}}, 1);
    vexa_node_set_status(&g.nodes[1], VEXA_NODE_STATE_JOINER);
    vexa_node_set_status(&g.nodes[0], VEXA_NODE_STATE_DONOR);
    g.nodes[0].desync_count = 1;
    std::memcpy(g.nodes[0].joiner, g.nodes[1].id, VEXA_NODE_ID_LEN);
    std::memcpy(g.nodes[1].donor, g.nodes[0].id, VEXA_NODE_ID_LEN);
    // The failure is reported by the donor this time. This node is the joiner at index 1 and names
    // that donor as its own, so nothing else will bring it the state. -ENODATA has a log text of
    // its own.
    vexa_recv_msg const m = script.seqno_msg(0, VEXA_MSG_JOIN, -ENODATA);
    EXPECT_EQ(-ENOTRECOVERABLE, vexa_group_handle_join_msg(&g, &m));
    EXPECT_TRUE(log.contains("donor seqno had gone forward during IST"));
}

// This node (2) asked once in a component it then left (node0 was chosen there, and
// still names it as its joiner) and again after coming back, where node1 was chosen:
// node0's late failure does not stop the transfer that node1 gives.
TEST_F(Group, FailureOfAnEarlierDonorLeavesTheJoinerGoing)
{
    establish({MemberState{}, MemberState{}, MemberState{}}, 2);
    vexa_node_set_status(&g.nodes[2], VEXA_NODE_STATE_JOINER);
    // Both nodes look like donors to this joiner when seen from their side. Only the joiner's own
    // donor field, set below to node 1, tells the current transfer from the old one.
    for (int d : {0, 1}) {
        vexa_node_set_status(&g.nodes[d], VEXA_NODE_STATE_DONOR);
        g.nodes[d].desync_count = 1;
        std::memcpy(g.nodes[d].joiner, g.nodes[2].id, VEXA_NODE_ID_LEN);
    }
    std::memcpy(g.nodes[2].donor, g.nodes[1].id, VEXA_NODE_ID_LEN);

    vexa_recv_msg const stale = script.seqno_msg(0, VEXA_MSG_JOIN, -ECONNREFUSED);
    EXPECT_EQ(0, vexa_group_handle_join_msg(&g, &stale));
    EXPECT_TRUE(log.contains("0.0 (node0) is not the donor of this node's state transfer"));
    EXPECT_FALSE(log.contains("Will never receive state"));
    EXPECT_EQ(VEXA_NODE_STATE_JOINED, g.nodes[0].status) << "its donation is over";
    // The joiner is untouched and keeps waiting for node 1.
    EXPECT_EQ(VEXA_NODE_STATE_JOINER, g.nodes[2].status);

    // The donor of the transfer under way failing is still the end of it.
    vexa_recv_msg const own = script.seqno_msg(1, VEXA_MSG_JOIN, -ECONNREFUSED);
    EXPECT_EQ(-ENOTRECOVERABLE, vexa_group_handle_join_msg(&g, &own));
    EXPECT_TRUE(log.contains("Will never receive state. Need to abort."));
}

TEST_F(Group, JoinAndSyncFromTheWrongState)
{
    establish({with_status(VEXA_NODE_STATE_PRIM), MemberState{}});
    g.nodes[0].status = VEXA_NODE_STATE_PRIM;
    vexa_recv_msg const j = script.seqno_msg(0, VEXA_MSG_JOIN, 1);
    // Neither sender is in a transfer: one at PRIM must request a new one, and one already SYNCED
    // has nothing to complete. Both JOINs are dropped with 0 and differ only in the log.
    EXPECT_EQ(0, vexa_group_handle_join_msg(&g, &j));
    EXPECT_TRUE(log.contains("Rejecting JOIN message from 0.0 (node0): new State Transfer required."));
    vexa_recv_msg const j1 = script.seqno_msg(1, VEXA_MSG_JOIN, 1);
    EXPECT_EQ(0, vexa_group_handle_join_msg(&g, &j1));
    EXPECT_TRUE(log.contains("Protocol violation. JOIN message sender 1.0 (node1) is not in state transfer (SYNCED)."));

    vexa_recv_msg const s = script.seqno_msg(0, VEXA_MSG_SYNC, 0);
    // Member 0 is this node, and its own SYNC came while it was still PRIM, so the caller gets an
    // error.
    EXPECT_EQ(-ERESTART, vexa_group_handle_sync_msg(&g, &s));
    EXPECT_TRUE(log.contains("SYNC message from non-JOINED 0.0 (node0, PRIMARY). Ignored."));
    vexa_recv_msg const s1 = script.seqno_msg(1, VEXA_MSG_SYNC, 0);
    EXPECT_EQ(0, vexa_group_handle_sync_msg(&g, &s1)); // redundant, from another member
}

TEST_F(Group, StayingMemberKeepsItsRecord)
{
    establish({MemberState{}, MemberState{}});
    // This node (0) has an action of its own half assembled, member 1 too.
    std::vector<uint8_t> frag(VEXA_ACT_PROTO_DATA_OFFSET + 2);
    // The action declares 4 bytes, but the buffer has room for only 2 after the header, so one
    // fragment leaves it incomplete and the defragmenter holds a cache buffer.
    vexa_act_frag        f{};
    f.act_id   = 1;
    f.act_size = 4;
    f.act_type = VEXA_ACT_TORDERED;
    ASSERT_EQ(0, vexa_act_proto_write(&f, frag.data(), frag.size()));
    vexa_act act{};
    ASSERT_EQ(0, vexa_defrag_handle_frag(&g.nodes[0].app, &f, &act, true));
    ASSERT_EQ(0, vexa_defrag_handle_frag(&g.nodes[1].app, &f, &act, false));
    // Belongs to the member about to leave; the newcomer checked below must start at 0.
    g.nodes[1].last_applied = 9;

    // Member 1 leaves, member 3 joins; this node moves to index 1.
    ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({3, 1}, 1));
    EXPECT_EQ(2, g.num);
    EXPECT_EQ(1, g.my_idx);
    const vexa_node& self = g.nodes[1];
    EXPECT_STREQ("node0", self.name);
    EXPECT_EQ(VEXA_NODE_STATE_SYNCED, self.status);
    EXPECT_EQ(2u, self.app.received); // kept, only marked for reset
    EXPECT_TRUE(self.app.reset);
    const vexa_node& fresh = g.nodes[0];
    EXPECT_STREQ("unspecified", fresh.name);
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, fresh.status);
    EXPECT_EQ(0, fresh.last_applied);
    EXPECT_EQ(-1, fresh.vexa_proto_ver);
    EXPECT_EQ(1u, cache.outstanding()); // the departed member's buffer was freed
}

TEST_F(Group, NonPrimaryComponentKeepsOthersStatus)
{
    establish({MemberState{}, MemberState{}});
    // The third argument makes the component non-primary, so it is final at once and no exchange
    // follows. Only this node's status drops; prim_state keeps the status it had in the primary
    // component.
    EXPECT_EQ(VEXA_GROUP_NON_PRIMARY, script.component({1, 2}, 0, false));
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, g.nodes[0].status);
    EXPECT_EQ(VEXA_NODE_STATE_SYNCED, g.nodes[1].status);
    EXPECT_EQ(VEXA_NODE_STATE_SYNCED, g.prim_state);
    EXPECT_EQ(-1, g.conf_id);
    // A bootstrapped component starts an exchange and carries the flag.
    EXPECT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component({1, 2}, 0, false, true));
    EXPECT_TRUE(g.nodes[0].bootstrap);
    vexa_state_msg* const own = vexa_group_get_state(&g);
    EXPECT_TRUE(vexa_state_msg_flags(own) & VEXA_STATE_FLAG_BOOTSTRAP);
    vexa_state_msg_destroy(own);
}

TEST_F(Group, QueriesForTheServer)
{
    MemberState d = with_status(VEXA_NODE_STATE_DONOR);
    d.desync_count = 3;
    establish({d, MemberState{}}, 0);
    ov::Status st;
    vexa_group_get_status(&g, st);
    // The desync count of this node, as text.
    EXPECT_EQ("3", st.begin()->second);

    xelt_node_info_t info[2];
    // A visible filler, so that bytes the query leaves alone can be told from bytes it wrote.
    std::memset(info, '#', sizeof(info));
    // Room for one entry with two members: nothing is written, not even the first entry.
    vexa_group_fetch_pfs_info(&g, info, 1);
    EXPECT_EQ('#', info[0].host_name[0]);
    vexa_group_fetch_pfs_info(&g, info, 2);
    EXPECT_STREQ("node0", info[0].host_name);
    // The id is copied as 36 characters without a terminator, so the string is built with an
    // explicit length.
    EXPECT_EQ(member_id(2), std::string(info[1].uuid, 36));
    EXPECT_EQ('#', info[1].uuid[36]); // the last byte is the caller's
    EXPECT_STREQ("DONOR", info[0].status);
    EXPECT_EQ(1u, info[1].local_index);
}

TEST_F(Group, IgnoredActionsFreeTheirBuffers)
{
    struct Case {
        vexa_act_type_t type;
        bool            freed;
    };
    for (Case c : {Case{VEXA_ACT_TORDERED, true}, Case{VEXA_ACT_STATE_REQ, true},
                   Case{VEXA_ACT_CONF, false}}) {
        // All three buffers come from the cache, the configuration's too, so that the fake cache
        // can tell whether the call released them.
        void* const   buf = vexa_cache_malloc(cache.handle(), 8);
        vexa_act_rcvd r   = vexa_zero_act_rcvd();
        r.act             = vexa_act{buf, 8, c.type};
        r.sender_idx      = 0;
        vexa_group_ignore_action(&g, &r);
        EXPECT_EQ(!c.freed, cache.owns(buf));
        // The action is also reset, so that the caller cannot deliver it or use its buffer
        // afterwards.
        EXPECT_EQ(VEXA_ACT_ERROR, r.act.type);
        EXPECT_EQ(-1, r.sender_idx);
        // The configuration's buffer was left to its owner, here the test; without this the count
        // in TearDown would fail.
        if (!c.freed) vexa_cache_free(cache.handle(), buf);
    }
}

} // namespace

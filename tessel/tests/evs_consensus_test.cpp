// EVS consensus checks over hand-built node maps, input maps and join messages.
#include "evs_consensus.hpp"

#include <gtest/gtest.h>

#include "support/evs_support.hpp"

using tessel::UUID;
using tessel::View;
using tessel::ViewId;
using namespace tessel::evs;
using namespace tessel::evs::test;

namespace {

// Three members n0 (this node), n1, n2 of view V, each with messages 0..2 received and
// safe: ranges (3, 2), aru 2, safe 2.
class Consensus3 : public ::testing::Test {
protected:
    // p refers into s, so s has to be declared, and with it built, before p.
    Consensus3() : s(), p(s.proto()), V(tessel::V_REG, node_uuid(0), 1)
    {
        View v(0, V);
        for (uint8_t i = 0; i < 3; ++i) v.add_member(node_uuid(i), 0);
        // The state is written straight into the protocol object, so the tests need no exchange of
        // messages to reach this view.
        ProtoAccess::current_view(p) = v;
        NodeMap& known = ProtoAccess::known(p);
        // Starts at 1 because the node's own entry is already in the map; the loop after it looks
        // up all three.
        for (uint8_t i = 1; i < 3; ++i) {
            known.insert_unique(std::make_pair(node_uuid(i), Node(p)));
        }
        // A node's index names its slot in the input map, so it must agree with the slot numbers
        // used for the inserts below.
        for (uint8_t i = 0; i < 3; ++i) NodeMap::value(known.find(node_uuid(i))).set_index(i);
        InputMap& im = ProtoAccess::input_map(p);
        im.clear();
        im.reset(3);
        for (size_t i = 0; i < 3; ++i)
            for (seqno_t s = 0; s < 3; ++s)
                (void)im.insert(i, UserMessage(0, node_uuid(uint8_t(i)), V, s, -1, 0));
        // Set after the inserts: every slot has received 0..2, and 2 is declared safe for each.
        for (size_t i = 0; i < 3; ++i) im.set_safe_seq(i, 2);
    }

    // The defaults repeat the fixture's local state, so a test names only what should differ.
    // suspected comes last here, but second in MessageNode.
    MessageNode entry(bool op = true, seqno_t leave = -1, Range r = Range(3, 2),
                      seqno_t safe = 2, bool suspected = false) const
    {
        return MessageNode(op, suspected, 0, false, leave, V, safe, r);
    }
    // A join from `src` whose entries agree with the local state unless changed.
    JoinMessage join(uint8_t src, const MessageNodeList& nl, seqno_t seq = 2, seqno_t aru = 2,
                     const ViewId* vid = nullptr) const
    {
        // vid changes only the view the message comes from; the entries in nl keep the view they
        // were made with.
        return JoinMessage(0, node_uuid(src), vid ? *vid : V, seq, aru, 1, nl);
    }
    MessageNodeList agreeing() const
    {
        MessageNodeList nl;
        // All three nodes as operational, not leaving and with equal ranges, which is what the
        // local node sees after the constructor.
        for (uint8_t i = 0; i < 3; ++i) nl.insert_unique(std::make_pair(node_uuid(i), entry()));
        return nl;
    }
    Node& rec(uint8_t i) { return NodeMap::value(ProtoAccess::known(p).find(node_uuid(i))); }
    const Consensus& c() const { return ProtoAccess::consensus(p); }
    void set_joins(const MessageNodeList& nl)
    {
        for (uint8_t i = 0; i < 3; ++i) {
            // Every node sends the same list, so the joins differ only in their source.
            JoinMessage const jm = join(i, nl);
            rec(i).set_join_message(&jm);
        }
    }

    Stack        s;
    Proto&       p;
    ViewId const V;
};

} // namespace

TEST(EvsConsensusSingle, OwnJoinOfCurrentView)
{
    Stack s;
    Proto& p = s.proto();
    MessageNodeList nl;
    // The entry for a node that has received nothing: safe -1 and range (0, -1), with 0 as the
    // next number expected.
    nl.insert_unique(std::make_pair(p.uuid(), MessageNode(true, false, 0, false, -1,
                                                          p.current_view().id(), -1, Range(0, -1))));
    JoinMessage const jm(0, p.uuid(), p.current_view().id(), -1, -1, 0, nl);
    const Consensus& c = ProtoAccess::consensus(p);
    EXPECT_FALSE(c.is_consensus()); // no own join yet
    ProtoAccess::self(p).set_join_message(&jm);
    // The result is -1 and not the -2 that EvsConsensusEmpty gets with no slot at all.
    EXPECT_EQ(-2 + 1, c.safe_seq_wo_all_susupected_leaving_nodes()); // own slot, safe -1
    EXPECT_TRUE(c.is_consensus());
}

TEST_F(Consensus3, ConsensusNeedsEveryOperationalJoin)
{
    MessageNodeList const nl = agreeing();
    JoinMessage const own = join(0, nl);
    // The node's own join is there and consistent, so only the missing joins of n1 and n2 can hold
    // consensus back.
    rec(0).set_join_message(&own);
    EXPECT_FALSE(c().is_consensus()); // n1 and n2 operational without joins
    set_joins(nl);
    EXPECT_TRUE(c().is_consensus());

    // A non-operational node is not asked for a join, but then it is partitioned: the
    // joins must say so.
    rec(2).set_join_message(nullptr);
    rec(2).set_operational(false);
    // The joins of n0 and n1 still list n2 as operational, which no longer matches the local
    // state.
    EXPECT_FALSE(c().is_consensus());
    MessageNodeList part = agreeing();
    // insert_unique does not take a key that is already present, so the old entry goes first. The
    // same pair of steps changes entries throughout these tests.
    part.erase(node_uuid(2));
    part.insert_unique(std::make_pair(node_uuid(2), entry(false)));
    for (uint8_t i = 0; i < 2; ++i) {
        JoinMessage const jm = join(i, part);
        rec(i).set_join_message(&jm);
    }
    // n2 has no join, but it is not operational, and the two remaining joins agree that it dropped
    // out.
    EXPECT_TRUE(c().is_consensus());
}

TEST_F(Consensus3, Equal)
{
    MessageNodeList const nl = agreeing();
    ViewId const other(tessel::V_REG, node_uuid(5), 7);
    MessageNodeList soft; // differs in segment and evicted only
    for (const auto& e : nl) {
        const MessageNode& n = e.second;
        soft.insert_unique(std::make_pair(
            e.first, MessageNode(n.operational(), n.suspected(), 9, true, n.leave_seq(),
                                 n.view_id(), n.safe_seq(), n.im_range())));
    }
    MessageNodeList one_left = nl; // n2 not operational: dropped from "operational anywhere"
    one_left.erase(node_uuid(2));
    one_left.insert_unique(std::make_pair(node_uuid(2), entry(false)));
    // n2 is missing here altogether, while one_left still carries it as not operational. Between
    // different sources the two must count as equal.
    MessageNodeList two_only = nl;
    two_only.erase(node_uuid(2));

    struct Case {
        const char* name;
        // From the same source view the seq and aru must match as well. In the case with the same
        // source and another view, b names the view other while its entries still say V, so none
        // of them belongs to its own view and the lists differ.
        JoinMessage a;
        JoinMessage b;
        bool        equal;
    } const cases[] = {
        {"same", join(0, nl), join(0, nl), true},
        {"same source and view, other aru", join(0, nl), join(0, nl, 2, 1), false},
        {"same source and view, other seq", join(0, nl), join(0, nl, 1, 2), false},
        {"other views skip seq and aru", join(0, nl), join(1, nl, 0, 0, &other), true},
        {"same source, other view: its own view's entries", join(0, nl), join(0, nl, 2, 2, &other), false},
        {"segment and evicted ignored", join(0, nl), join(1, soft), true},
        {"other sources: operational non-leaving only", join(0, two_only), join(1, one_left), true},
        {"other sources: a missing operational entry", join(0, nl), join(1, two_only), false},
    };
    for (const Case& cs : cases) EXPECT_EQ(cs.equal, c().equal(cs.a, cs.b)) << cs.name;

    InstallMessage const im(0, node_uuid(0), V, ViewId(tessel::V_REG, node_uuid(0), 2), 2, 2, 1, nl);
    // The message type is not part of the comparison: a join and an install with the same view,
    // numbers and entries are equal.
    EXPECT_TRUE(c().equal(join(0, nl), im));
    // A leave message has no node list to compare, so it is refused on either side, and the text
    // tells which argument it was.
    LeaveMessage const lm(0, node_uuid(0), V, 2, 2, 1, 0);
    EXPECT_EQ(0u, fatal_text([&] { (void)c().equal(lm, im); })
                      .find("m1.type() == Message::EVS_T_JOIN || m1.type() == Message::EVS_T_INSTALL"));
    EXPECT_EQ(0u, fatal_text([&] { (void)c().equal(im, lm); })
                      .find("m2.type() == Message::EVS_T_JOIN || m2.type() == Message::EVS_T_INSTALL"));
}

TEST_F(Consensus3, SameViewChecks)
{
    MessageNodeList const nl = agreeing();
    JoinMessage const own = join(0, nl);
    rec(0).set_join_message(&own);
    EXPECT_TRUE(c().is_consistent(join(1, nl)));

    // The aru or safe number of the message against the input map, whatever the list.
    EXPECT_FALSE(c().is_consistent_input_map(join(1, nl, 2, 1)));
    EXPECT_FALSE(c().is_consistent_input_map(join(1, nl, 1, 2)));
    EXPECT_FALSE(c().is_consistent(join(1, nl, 2, 1)));
    // A range that differs from the local one.
    MessageNodeList off = agreeing();
    off.erase(node_uuid(1));
    // n1's range is given as (2, 2), but locally it is (3, 2); the message's own seq and aru still
    // match.
    off.insert_unique(std::make_pair(node_uuid(1), entry(true, -1, Range(2, 2))));
    EXPECT_FALSE(c().is_consistent_input_map(join(1, off)));
    // Partitioned: the message says n2 dropped out while locally it is operational.
    MessageNodeList part = agreeing();
    part.erase(node_uuid(2));
    part.insert_unique(std::make_pair(node_uuid(2), entry(false)));
    // Both sides must have the same set of dropped nodes. It fails when only the message has n2
    // out and, further down, when only the local state has; it holds when both do.
    EXPECT_FALSE(c().is_consistent_partitioning(join(1, part)));
    rec(2).set_operational(false);
    EXPECT_TRUE(c().is_consistent_partitioning(join(1, part)));
    EXPECT_FALSE(c().is_consistent_partitioning(join(1, nl)));
    // Puts the fixture back, since the leaving checks start from three operational nodes.
    rec(2).set_operational(true);
    // Leaving: n2 left with leave seq 2.
    MessageNodeList leaving = agreeing();
    leaving.erase(node_uuid(2));
    leaving.insert_unique(std::make_pair(node_uuid(2), entry(false, 2)));
    // The message knows of a leave at 2, but no leave message is stored locally yet.
    EXPECT_FALSE(c().is_consistent_leaving(join(1, leaving)));
    LeaveMessage const lm(0, node_uuid(2), V, 2, 2, 5, 0);
    rec(2).set_leave_message(&lm);
    rec(2).set_operational(false);
    EXPECT_TRUE(c().is_consistent_leaving(join(1, leaving)));
    EXPECT_TRUE(c().is_consistent_partitioning(join(1, leaving))); // a leaver is not partitioned

    // Preconditions.
    ViewId const other(tessel::V_REG, node_uuid(5), 7);
    // A join from another view breaks the precondition and ends in a fatal error, not in a false
    // result.
    EXPECT_EQ(0u, fatal_text([&] { (void)c().is_consistent_same_view(join(1, nl, 2, 2, &other)); })
                      .find("msg.source_view_id() == current_view_.id()"));
    EXPECT_EQ(0u, fatal_text([&] { (void)c().is_consistent(lm); })
                      .find("msg.type() == Message::EVS_T_JOIN || msg.type() == Message::EVS_T_INSTALL"));
    // With an empty node list there is no entry of this view to take the highest seen number from.
    EXPECT_EQ(0u, fatal_text([&] {
                      (void)c().is_consistent_highest_reachable_safe_seq(join(1, MessageNodeList()));
                  }).find("max_hs_i != same_view.end()"));
}

TEST_F(Consensus3, ReachableSafeSeq)
{
    EXPECT_EQ(2, c().highest_reachable_safe_seq());
    EXPECT_EQ(2, c().safe_seq_wo_all_susupected_leaving_nodes());
    EXPECT_TRUE(c().is_consistent_highest_reachable_safe_seq(join(1, agreeing())));

    // A message whose highest seen number is above the local one.
    MessageNodeList high = agreeing();
    high.erase(node_uuid(1));
    // The entry claims that 4 has been seen, while the highest number seen locally is 2, so the
    // two sides would aim at different numbers.
    high.insert_unique(std::make_pair(node_uuid(1), entry(true, -1, Range(3, 4))));
    EXPECT_FALSE(c().is_consistent_highest_reachable_safe_seq(join(1, high)));

    // n2 left at 1: the reachable number is its leave seq, unless every operational node
    // suspects it.
    LeaveMessage const lm(0, node_uuid(2), V, 1, 1, 5, 0);
    rec(2).set_leave_message(&lm);
    rec(2).set_operational(false);
    EXPECT_EQ(1, c().highest_reachable_safe_seq());
    MessageNodeList susp = agreeing();
    susp.erase(node_uuid(2));
    susp.insert_unique(std::make_pair(node_uuid(2), entry(false, 1, Range(3, 2), 2, true)));
    // Only n0 and n1 are operational now, so their two joins are enough to make n2 suspected by
    // all.
    for (uint8_t i = 0; i < 2; ++i) {
        JoinMessage const jm = join(i, susp);
        rec(i).set_join_message(&jm);
    }
    EXPECT_TRUE(p.is_all_suspected(node_uuid(2)));
    // Back to 2: a leaver that everyone suspects no longer holds the number down to its leave seq.
    EXPECT_EQ(2, c().highest_reachable_safe_seq());
    EXPECT_TRUE(c().is_consistent_highest_reachable_safe_seq(join(1, susp)));

    // Partitioned node: the smaller of lu - 1 and its safe number.
    rec(2).set_leave_message(nullptr);
    rec(0).set_join_message(nullptr);
    rec(1).set_join_message(nullptr);
    EXPECT_EQ(2, c().highest_reachable_safe_seq()); // lu 3 - 1 and safe 2
    MessageNodeList part = agreeing();
    part.erase(node_uuid(2));
    // For this entry lu - 1 is 1 and safe is 1, so the message arrives at 1 where the local state
    // gives 2.
    part.insert_unique(std::make_pair(node_uuid(2), entry(false, -1, Range(2, 2), 1)));
    EXPECT_FALSE(c().is_consistent_highest_reachable_safe_seq(join(1, part))); // reachable 1
}

TEST(EvsConsensusEmpty, NoSlotsGiveMinusTwo)
{
    Stack s;
    Proto& p = s.proto();
    // With its index invalid the only node has no slot in the input map, so there is no safe
    // number to take a minimum of.
    ProtoAccess::self(p).set_index(Node::invalid_index);
    EXPECT_EQ(-2, ProtoAccess::consensus(p).safe_seq_wo_all_susupected_leaving_nodes());
}

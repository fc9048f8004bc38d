// EVS node records: creation, deep copies, message storage, inspection and text.
#include "evs_node.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/evs_support.hpp"

using tessel::UUID;
using tessel::ViewId;
using namespace tessel::evs;
using namespace tessel::evs::test;
using ov::datetime::Date;
using ov::datetime::Period;

TEST(EvsNode, NewRecord)
{
    // Comparing time stamps for exact equality works only while the clock stands still between
    // calls; the tests move it through advance().
    Stack s;
    Node const n(s.proto());
    // SIZE_MAX marks an index not yet set. Inspection leaves it so, which is why its log lines
    // contain 18446744073709551615.
    EXPECT_EQ(SIZE_MAX, n.index());
    EXPECT_EQ(-1, n.fifo_seq());
    EXPECT_TRUE(n.operational());
    EXPECT_FALSE(n.suspected() || n.is_inactive() || n.committed() || n.installed());
    EXPECT_EQ(Date::monotonic(), n.tstamp());
    EXPECT_EQ(Date::monotonic(), n.seen_tstamp());
    EXPECT_EQ(Date(0), n.last_requested_range_tstamp());
    EXPECT_EQ(Range(-1, -1), n.last_requested_range());
    std::ostringstream os;
    os << n;
    EXPECT_EQ("{o=1,s=0,i=0,fs=-1,}", os.str());
}

TEST(EvsNode, CopiesAreDeepAndForgetRequests)
{
    Stack s;
    std::unique_ptr<Node> src(new Node(s.proto()));
    MessageNodeList nl;
    nl.insert_unique(std::make_pair(node_uuid(1), MessageNode(true)));
    JoinMessage const jm(0, node_uuid(1), ViewId(), 3, 2, 1, nl);
    src->set_join_message(&jm);
    LeaveMessage const lm(0, node_uuid(1), ViewId(), 4, 4, 2, 0);
    src->set_leave_message(&lm);
    src->set_fifo_seq(7);
    src->set_index(2);
    // Moves the clock on so that the time of the request differs from the creation time; otherwise
    // the check below could not tell the two apart.
    s.advance(Period(5));
    // Setting the range also stamps the current time. A copy resets both, while the sequence
    // number, index and stored messages carry over.
    src->last_requested_range(Range(5, 9));
    EXPECT_EQ(Date::monotonic(), src->last_requested_range_tstamp());

    Node const copy(*src);
    EXPECT_NE(src->join_message(), copy.join_message());
    EXPECT_EQ(Range(-1, -1), copy.last_requested_range());
    EXPECT_EQ(Date(0), copy.last_requested_range_tstamp());
    EXPECT_EQ(7, copy.fifo_seq());
    EXPECT_EQ(2u, copy.index());
    // The original is destroyed before the copied messages are read, so a copy that merely shared
    // its pointers would now refer to freed memory.
    src.reset();
    ASSERT_NE(nullptr, copy.join_message());
    EXPECT_EQ(jm, *copy.join_message());
    EXPECT_EQ(1u, copy.join_message()->node_list().size());
    ASSERT_NE(nullptr, copy.leave_message());

    // Passing null drops the stored message from this record; the record it was copied from must
    // keep its own.
    Node n2(copy);
    n2.set_leave_message(nullptr);
    EXPECT_EQ(nullptr, n2.leave_message());
    EXPECT_NE(nullptr, copy.leave_message());
    std::ostringstream os;
    os << copy;
    EXPECT_EQ(0u, os.str().find("{o=1,s=0,i=0,fs=7,jm=\n{v=0,t=4,"));
    EXPECT_NE(std::string::npos, os.str().find(",\nlm=\n{v=0,t=6,"));
}

// Suspect 5 s, inactive 15 s: one log line per new flag, strict comparisons, flags follow
// the time stamp both ways.
TEST(EvsNode, Inspection)
{
    Stack s;
    std::pair<const UUID, Node> vt(node_uuid(1), Node(s.proto()));
    InspectNode const inspect;
    orv_testing::LogCapture cap;
    // Line counts are totals since the capture began, so they stay at 1 while a flag remains set.
    // The rows at exactly 5000 and 15000 ms check that reaching a timeout is not enough.
    struct Step {
        long long   at_ms; // since the last message
        bool        suspected;
        bool        inactive;
        size_t      suspect_lines;
        size_t      inactive_lines;
    } const steps[] = {
        {4000, false, false, 0, 0},  {5000, false, false, 0, 0}, {6000, true, false, 1, 0},
        {7000, true, false, 1, 0},   {15000, true, false, 1, 0}, {16000, true, true, 1, 1},
        {17000, true, true, 1, 1},
    };
    long long at_ms = 0;
    for (const Step& st : steps) {
        // Steps hold absolute times, so the clock moves by the difference, converted to
        // nanoseconds: from 5000 to 6000 ms is 1000 * 1000000. The node's time stamp is left alone
        // in this loop, so its silence keeps growing.
        s.advance(Period((st.at_ms - at_ms) * 1000000LL));
        at_ms = st.at_ms;
        inspect(vt);
        EXPECT_EQ(st.suspected, vt.second.is_suspected()) << st.at_ms;
        EXPECT_EQ(st.inactive, vt.second.is_inactive()) << st.at_ms;
        EXPECT_EQ(st.suspect_lines,
                  cap.count(ov::LOG_INFO, "declaring node with index 18446744073709551615 "
                                          "suspected, timeout PT5S (evs.suspect_timeout)"));
        EXPECT_EQ(st.inactive_lines,
                  cap.count(ov::LOG_INFO, "declaring node with index 18446744073709551615 "
                                          "inactive (evs.inactive_timeout) "));
    }
    // A fresh time stamp brings the silence back to zero, and the next inspection clears both
    // flags.
    vt.second.set_tstamp(Date::monotonic());
    inspect(vt);
    EXPECT_FALSE(vt.second.is_suspected() || vt.second.is_inactive());

    // Declared inactive (zero time stamp): flagged at every inspection.
    vt.second.set_tstamp(Date(0));
    inspect(vt);
    EXPECT_TRUE(vt.second.is_suspected() && vt.second.is_inactive());
}

TEST(EvsNode, OperationalSelect)
{
    Stack s;
    NodeMap all, ops;
    all.insert_unique(std::make_pair(node_uuid(1), Node(s.proto())));
    Node down(s.proto());
    down.set_operational(false);
    all.insert_unique(std::make_pair(node_uuid(2), down));
    // The selector fills the caller's map as it is applied to each entry, so the result is read
    // from ops, and nodes that are not operational are left out.
    OperationalSelect const sel(ops);
    for (const auto& e : all) sel(e);
    ASSERT_EQ(1u, ops.size());
    EXPECT_EQ(node_uuid(1), ops.begin()->first);
}

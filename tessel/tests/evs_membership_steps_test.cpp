// Membership steps of one EVS machine driven by scripted peers: evictions reported in
// joins, the rules that declare nodes inactive, close while leaving, the delayed list
// and the install timer.
#include "evs_proto.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/evs_support.hpp"

using namespace tessel::evs;
using tessel::Datagram;
using tessel::ProtoDownMeta;
using tessel::UUID;
using tessel::ViewId;
using tessel::evs::test::Stack;
using tessel::evs::test::node_uuid;
using tessel::evs::test::wire;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

UUID const n0 = node_uuid(0), n1 = node_uuid(1), n2 = node_uuid(2), n3 = node_uuid(3),
           n4 = node_uuid(4);

MessageNode op(const ViewId& v, bool suspected = false)
{
    return MessageNode(true, suspected, 0, false, -1, v);
}

// A join of src in view v with the given entries.
JoinMessage join_of(const UUID& src, const ViewId& v,
                    std::vector<std::pair<UUID, MessageNode>> entries, int64_t fifo = 1)
{
    MessageNodeList nl;
    for (const auto& e : entries) nl.insert_unique(e);
    JoinMessage j(0, src, v, -1, -1, fifo, nl);
    j.set_flags(Message::F_SOURCE);
    return j;
}

std::string uri_with(const std::string& extra)
{
    return tessel::evs::test::default_uri_text() + extra;
}

} // namespace

// An evicted flag counts only from an operational member of the current view.
TEST(EvsMembershipSteps, EvictionsComeFromOperationalMembersOnly)
{
    struct Case {
        const char* name;
        UUID        reporter;
        bool        reporter_in_view;
        bool        evicts;
    } const cases[] = {
        {"operational member", n1, true, true},
        {"node outside the view", n4, false, false},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        ViewId const other(tessel::V_REG, c.reporter, 7);
        ViewId const rv = c.reporter_in_view ? V : other;
        std::vector<std::pair<UUID, MessageNode>> e = {
            {c.reporter, op(rv)},
            {n3, MessageNode(false, false, 0, true, -1, ViewId(tessel::V_REG, UUID::nil(), 0))}};
        if (c.reporter_in_view) e.push_back({n0, op(V)});
        orv_testing::LogCapture cap;
        // A new source's first join only makes it known; the second one is handled.
        s.receive(wire(join_of(c.reporter, rv, e, 1)), c.reporter);
        s.receive(wire(join_of(c.reporter, rv, e, 2)), c.reporter);
        EXPECT_EQ(c.evicts, p.is_evicted(n3)) << c.name;
        if (!c.evicts) {
            EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "reported by " + c.reporter.short_str()))
                << c.name;
        }
    }
}

// A member's join that does not take this node as operational: the source is
// declared inactive (mutual exclusion).  A member that has formed a newer view: the
// source is declared inactive and the rest of its join ignored.
TEST(EvsMembershipSteps, JoinsThatDropTheirSource)
{
    {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        s.receive(wire(join_of(n1, V, {{n0, MessageNode(false, false, 0, false, -1, V)},
                                       {n1, op(V)},
                                       {n2, op(V)}})),
                  n1);
        EXPECT_EQ(Proto::S_GATHER, p.state());
        EXPECT_FALSE(NodeMap::value(p.known().find(n1)).operational());
        const JoinMessage* own = ProtoAccess::self(p).join_message();
        ASSERT_NE(nullptr, own);
        EXPECT_FALSE(MessageNodeList::value(own->node_list().find(n1)).operational());
    }
    {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const newer(tessel::V_REG, n1, p.current_view().id().seq() + 1);
        s.receive(wire(join_of(n1, newer, {{n1, op(newer)}, {n4, op(newer)}})), n1);
        EXPECT_FALSE(NodeMap::value(p.known().find(n1)).operational());
        EXPECT_TRUE(p.known().find(n4) == p.known().end()); // rest ignored
    }
}

// Members A..D, C suspected: declared inactive when more than half of the members'
// joins report it suspected (3 of 4), not with 2.
TEST(EvsMembershipSteps, SuspectsNeedMoreThanHalfOfTheMembers)
{
    for (int reporters : {1, 2}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2, n3});
        ViewId const V = p.current_view().id();
        // Own view: n2 suspected as well.
        NodeMap::value(ProtoAccess::known(p).find(n2)).set_suspected(true);
        p.shift_to(Proto::S_GATHER, true);
        std::vector<UUID> const from = {n1, n3};
        for (int k = 0; k < reporters; ++k) {
            s.receive(wire(join_of(from[k], V,
                                   {{n0, op(V)}, {n1, op(V, from[k] != n1)}, {n2, op(V, true)},
                                    {n3, op(V)}},
                                   10 + k)),
                      from[k]);
        }
        // Own join counts too: 1 + reporters suspecting reports.
        bool const dropped = !NodeMap::value(p.known().find(n2)).operational();
        EXPECT_EQ(reporters + 1 > 2, dropped) << reporters << " peer reports";
    }
}

// close() while leaving or closed does nothing (the facade may close twice).
TEST(EvsMembershipSteps, CloseWhileLeavingOrClosedDoesNothing)
{
    for (Proto::State st : {Proto::S_LEAVING, Proto::S_CLOSED}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ProtoAccess::state(p) = st;
        EXPECT_NO_THROW(p.close()) << Proto::to_string(st);
        EXPECT_EQ(st, p.state());
    }
}

// More entries than the one-byte count holds: the 255 most often delayed go out, and
// the timer does not throw.
TEST(EvsMembershipSteps, DelayedListSendsAtMost255HighestFirst)
{
    Stack s(uri_with("&evs.auto_evict=3"));
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0, n1});
    Proto::DelayedList& dl = ProtoAccess::delayed_list(p);
    for (int i = 0; i < 300; ++i) {
        ov_uuid_t u = OV_UUID_NIL;
        u.data[0] = 0xee;
        u.data[1] = static_cast<uint8_t>(i >> 8);
        u.data[2] = static_cast<uint8_t>(i);
        Proto::DelayedEntry e("");
        e.state_change_cnt_ = static_cast<size_t>(1 + i % 100 + (i >= 250 ? 150 : 0));
        dl.insert(std::make_pair(UUID(u), e));
    }
    ASSERT_NO_THROW(p.send_delayed_list());
    const DelayedListMessage* sent = ProtoAccess::self(p).delayed_list_message();
    ASSERT_NE(nullptr, sent);
    ASSERT_EQ(255u, sent->delayed_list().size());
    size_t min_sent = 255, max_left = 0;
    for (const auto& e : dl) {
        auto const i = sent->delayed_list().find(e.first);
        if (i != sent->delayed_list().end()) {
            EXPECT_EQ(e.second.state_change_cnt_, i->second);
            min_sent = std::min<size_t>(min_sent, i->second);
        } else {
            max_left = std::max(max_left, e.second.state_change_cnt_);
        }
    }
    EXPECT_GE(min_sent, max_left);
}

// Delay counts rise once per OK-to-delayed turn, stop at 255 and decay once per keep
// period of good behaviour.
TEST(EvsMembershipSteps, DelayCountsAreCappedAndDecay)
{
    Date t(Date::monotonic());
    Period const keep("PT30S");
    Proto::DelayedEntry e("a");
    EXPECT_EQ(1u, e.state_change_cnt_);
    for (int i = 0; i < 600; ++i) {
        e.set_state(Proto::DelayedEntry::S_OK, keep, t);
        e.set_state(Proto::DelayedEntry::S_DELAYED, keep, t);
    }
    EXPECT_EQ(255u, e.state_change_cnt_);
    e.set_state(Proto::DelayedEntry::S_OK, keep, t + keep); // not yet: the comparison is strict
    EXPECT_EQ(255u, e.state_change_cnt_);
    e.set_state(Proto::DelayedEntry::S_OK, keep, t + keep + Period(1));
    EXPECT_EQ(254u, e.state_change_cnt_);
    e.set_state(Proto::DelayedEntry::S_OK, keep, t + keep + Period(2)); // one per period
    EXPECT_EQ(254u, e.state_change_cnt_);
}

// With no install timeouts tolerated, the first expiry throws every other node out and
// isolates the node; it forms its singleton view, which starts the count again.  An
// expiry past the isolating one gives up; every expiry dumps the state.
TEST(EvsMembershipSteps, InstallTimeoutsIsolateThenGiveUp)
{
    Stack s(uri_with("&evs.max_install_timeouts=0"));
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0, n1});
    p.shift_to(Proto::S_GATHER, true);
    ::testing::internal::CaptureStderr();
    p.handle_install_timer();
    std::string const dump = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, dump.find("evs::proto(")) << dump.substr(0, 200);
    EXPECT_NE(Date(0), ProtoAccess::isolation_end(p));
    EXPECT_TRUE(NodeMap::value(p.known().find(n0)).operational());
    EXPECT_EQ(Proto::S_OPERATIONAL, p.state());
    EXPECT_EQ(1u, p.current_view().members().size());
    EXPECT_EQ(0, ProtoAccess::install_timeout_count(p));

    ProtoAccess::state(p) = Proto::S_GATHER;
    ProtoAccess::install_timeout_count(p) = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(p.handle_install_timer(), ov::Exception);
    (void)::testing::internal::GetCapturedStderr();
}

// The inactivity check: a late check only records the time; the own node is never
// declared inactive; an eviction is forgotten after the view-forget timeout in every
// layer.
TEST(EvsMembershipSteps, InactivityCheckLateAndUnevict)
{
    Stack s(uri_with("&evs.view_forget_timeout=PT2S"));
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0, n1});
    s.advance(Period("PT20S")); // n1 silent past the inactive timeout, check late
    orv_testing::LogCapture cap;
    p.check_inactive();
    EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "skipping check"));
    EXPECT_TRUE(NodeMap::value(p.known().find(n1)).operational());
    s.advance(Period("PT0.5S"));
    p.check_inactive();
    EXPECT_FALSE(NodeMap::value(p.known().find(n1)).operational());
    EXPECT_TRUE(NodeMap::value(p.known().find(n0)).operational());
    EXPECT_EQ(Proto::S_GATHER, p.state());

    p.evict(n4);
    EXPECT_TRUE(s.bottom().is_evicted(n4));
    s.advance(Period("PT1S"));
    p.cleanup_evicted();
    EXPECT_TRUE(p.is_evicted(n4));
    s.advance(Period("PT1S")); // exactly the timeout: forgotten
    p.cleanup_evicted();
    EXPECT_FALSE(p.is_evicted(n4));
    EXPECT_FALSE(s.bottom().is_evicted(n4));
}

// A member's leave, of this view or of a later one it moved on to without this node:
// either way this node, left alone, agrees with itself and forms its singleton view at
// once.  A leave of another view is not kept (its number belongs to that view).
TEST(EvsMembershipSteps, LeftAloneAfterALeaveFormsTheSingletonView)
{
    for (bool later_view : {false, true}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ViewId const V = p.current_view().id();
        ViewId const lv = later_view ? ViewId(tessel::V_REG, n1, V.seq() + 2) : V;
        LeaveMessage lm(0, n1, lv, later_view ? 4 : 0, -1, 5);
        lm.set_flags(Message::F_SOURCE);
        s.receive(wire(lm), n1);
        const Node& rec(NodeMap::value(p.known().find(n1)));
        EXPECT_FALSE(rec.operational()) << later_view;
        EXPECT_EQ(later_view, rec.leave_message() == nullptr) << later_view;
        if (p.state() == Proto::S_OPERATIONAL) {
            p.shift_to(Proto::S_GATHER, true); // as the inactivity check would
        }
        s.advance(Period("PT1S")); // the join goes out again and is handled
        (void)p.handle_timers();
        EXPECT_EQ(Proto::S_OPERATIONAL, p.state()) << later_view;
        EXPECT_EQ(1u, p.current_view().members().size()) << later_view;
    }
}

// This node sent message 0; the member that left had sent its message 0 too (which
// never arrived) and names it as its last.  Only the leaver held it, so once the
// leaver is suspected this node stops waiting for it and forms its singleton view
// before the install timer runs out.
TEST(EvsMembershipSteps, LeaverWithAHoleNobodyCanFillIsNotWaitedFor)
{
    Stack s;
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0, n1});
    ViewId const V = p.current_view().id();
    Datagram dg(ov::Buffer(100, 7));
    ASSERT_EQ(0, p.handle_down(dg, ProtoDownMeta(1, tessel::O_SAFE)));
    ASSERT_EQ(0, ProtoAccess::last_sent(p));
    LeaveMessage lm(0, n1, V, 0, 0, 5);
    lm.set_flags(Message::F_SOURCE);
    s.receive(wire(lm), n1);
    EXPECT_EQ(Proto::S_GATHER, p.state());
    Date const limit = Date::monotonic() + ProtoAccess::install_timeout(p);
    while (p.state() != Proto::S_OPERATIONAL && Date::monotonic() < limit) {
        s.advance(Period("PT0.25S"));
        (void)p.handle_timers();
    }
    EXPECT_EQ(Proto::S_OPERATIONAL, p.state());
    EXPECT_EQ(1u, p.current_view().members().size());
}

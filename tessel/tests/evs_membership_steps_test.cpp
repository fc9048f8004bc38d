// Membership steps of one EVS machine driven by scripted peers: evictions reported in
// joins, the rules that declare nodes inactive, close while leaving, the delayed list
// and the install timer.
#include "evs_proto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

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
// declared inactive (mutual exclusion); so is a node of another view saying the same,
// unless its verdict names an earlier view of this node (made on a join sent before
// this node's last installation).  A member that has formed a newer view: the source
// is declared inactive and the rest of its join ignored.
TEST(EvsMembershipSteps, JoinsThatDropTheirSource)
{
    // The verdict of a node of another view names this node under: no view, this
    // node's current view (left in place, such a node was taken as operational while
    // it did not take this one, and no round reached agreement before the install
    // timers ran out), an earlier view of this node.
    enum Named { None, Current, Earlier };
    for (Named named : {None, Current, Earlier}) {
        Stack s;
        Proto& p = s.proto();
        ViewId const P(tessel::V_REG, n0, 1);
        ProtoAccess::install_view(p, {n0, n1}, 2);
        ProtoAccess::add_previous_view(p, P);
        ViewId const W(tessel::V_REG, n4, 3);
        ViewId const vid = named == Earlier   ? P
                           : named == Current ? p.current_view().id()
                                              : ViewId(tessel::V_REG, UUID::nil(), 0);
        auto const j = [&](int64_t fifo) {
            return wire(join_of(n4, W, {{n0, MessageNode(false, false, 0, false, -1, vid)}, {n4, op(W)}},
                                fifo));
        };
        // The first join of a new source makes it known; the second is handled.
        s.receive(j(1), n4);
        s.receive(j(2), n4);
        EXPECT_EQ(Proto::S_GATHER, p.state());
        EXPECT_EQ(named == Earlier, NodeMap::value(p.known().find(n4)).operational()) << named;
    }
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

// A member left after its messages 0 to 2; message 1 never arrived here while 2 did.
// Another member holds all three: handling its join, this node asks it for the one in
// the hole (the highest number received is the leave seq, but that does not make the
// leaver's messages complete).
TEST(EvsMembershipSteps, HoleBelowALeaversLastMessageIsAskedFor)
{
    Stack s;
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0, n1, n2});
    ViewId const V = p.current_view().id();
    for (int64_t seq : {0, 1, 2}) {
        UserMessage um(0, n1, V, seq, -1, 0, tessel::O_SAFE, seq + 1, 1, Message::F_SOURCE);
        s.receive(wire(um), n1);
        if (seq == 1) continue;
        um = UserMessage(0, n2, V, seq, -1, 0, tessel::O_SAFE, seq + 1, 1, Message::F_SOURCE);
        s.receive(wire(um), n2);
    }
    LeaveMessage lm(0, n2, V, 2, -1, 4);
    lm.set_flags(Message::F_SOURCE);
    s.receive(wire(lm), n2);
    ASSERT_EQ(Proto::S_GATHER, p.state());
    s.bottom().downs.clear();

    MessageNode const leaver(false, false, 0, false, 2, V, -1, Range(3, 2));
    MessageNode const member(true, false, 0, false, -1, V, -1, Range(0, -1));
    s.receive(wire(join_of(n1, V, {{n0, member}, {n1, member}, {n2, leaver}}, 5)), n1);

    std::vector<Range> asked;
    for (const auto& d : s.bottom().downs) {
        if (((tessel::test::readable_bytes(d.wire)[0] >> 2) & 0x7) != Message::EVS_T_GAP) continue;
        GapMessage gm;
        (void)Proto::unserialize_message(n0, d.wire, &gm);
        if (gm.range_uuid() == n2 && d.target == n1) asked.push_back(gm.range());
    }
    EXPECT_EQ(std::vector<Range>{Range(1, 1)}, asked);
}

namespace {

std::set<UUID> uuids_of(const tessel::NodeList& nl)
{
    std::set<UUID> s;
    for (const auto& e : nl) s.insert(e.first);
    return s;
}

// The views that went up, oldest first.
std::vector<tessel::View> views_up(const tessel::test::RecordingTop& top)
{
    std::vector<tessel::View> v;
    for (const auto& u : top.ups) {
        if (u.has_view) v.push_back(u.view);
    }
    return v;
}

} // namespace

// The transitional and regular views built from an install message, old view {A, B, C}.
TEST(EvsMembershipSteps, ViewsBuiltFromTheInstallMessage)
{
    typedef std::set<UUID> S;
    struct Case {
        const char* name;
        bool        c_operational;
        int64_t     c_leave_seq;
        bool        c_other_view;
        bool        with_d;
        S           trans_members, trans_left, trans_part;
        S           reg_members, reg_joined, reg_left, reg_part;
    } const cases[] = {
        {"C left with leave seq 7", false, 7, false, false, {n0, n1}, {n2}, {}, {n0, n1}, {}, {n2}, {}},
        {"C partitioned", false, -1, false, false, {n0, n1}, {}, {n2}, {n0, n1}, {}, {}, {n2}},
        {"D joins", true, -1, false, true, {n0, n1, n2}, {}, {}, {n0, n1, n2, n3}, {n3}, {}, {}},
        {"C from another view", true, -1, true, false, {n0, n1}, {}, {n2}, {n0, n1, n2}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        ViewId const W(tessel::V_REG, n2, V.seq() + 3);
        MessageNodeList nl;
        nl.insert_unique(std::make_pair(n0, op(V)));
        nl.insert_unique(std::make_pair(n1, op(V)));
        nl.insert_unique(std::make_pair(
            n2, MessageNode(c.c_operational, false, 0, false, c.c_leave_seq, c.c_other_view ? W : V)));
        if (c.with_d) nl.insert_unique(std::make_pair(n3, op(ViewId(tessel::V_REG, n3, 1))));
        ViewId const N(tessel::V_REG, n0, V.seq() + 5);
        InstallMessage const im(0, n0, V, N, -1, -1, 1, nl);
        size_t const before = views_up(s.top()).size();
        p.deliver_trans_view(im, p.current_view());
        p.deliver_reg_view(im, p.current_view());
        std::vector<tessel::View> const v = views_up(s.top());
        ASSERT_EQ(before + 2, v.size()) << c.name;
        const tessel::View& t = v[before];
        const tessel::View& r = v[before + 1];
        EXPECT_EQ(ViewId(tessel::V_TRANS, V.uuid(), V.seq()), t.id()) << c.name;
        EXPECT_EQ(c.trans_members, uuids_of(t.members())) << c.name;
        EXPECT_EQ(c.trans_left, uuids_of(t.left())) << c.name;
        EXPECT_EQ(c.trans_part, uuids_of(t.partitioned())) << c.name;
        EXPECT_TRUE(t.joined().empty()) << c.name;
        EXPECT_EQ(N, r.id()) << c.name;
        EXPECT_EQ(c.reg_members, uuids_of(r.members())) << c.name;
        EXPECT_EQ(c.reg_joined, uuids_of(r.joined())) << c.name;
        EXPECT_EQ(c.reg_left, uuids_of(r.left())) << c.name;
        EXPECT_EQ(c.reg_part, uuids_of(r.partitioned())) << c.name;
    }
}

// A node alone in its view that closes: its own leave closes it at once, with a
// transitional view of itself and then the empty view.
TEST(EvsMembershipSteps, ClosingAloneGivesTransOfSelfThenTheEmptyView)
{
    Stack s;
    Proto& p = s.proto();
    ProtoAccess::install_view(p, {n0});
    ViewId const V = p.current_view().id();
    size_t const before = views_up(s.top()).size();
    p.close();
    EXPECT_EQ(Proto::S_CLOSED, p.state());
    std::vector<tessel::View> const v = views_up(s.top());
    ASSERT_EQ(before + 2, v.size());
    EXPECT_EQ(ViewId(tessel::V_TRANS, V.uuid(), V.seq()), v[before].id());
    EXPECT_EQ(std::set<UUID>{n0}, uuids_of(v[before].members()));
    EXPECT_EQ(ViewId(tessel::V_REG, UUID::nil(), 0), v[before + 1].id());
    EXPECT_EQ(0, v[before + 1].version());
    EXPECT_TRUE(v[before + 1].members().empty());
}

// A join found out of date less than 100 ms after the last one went out is rebuilt and
// stored but not sent; at 100 ms it is sent.
TEST(EvsMembershipSteps, JoinsOutOfDateWithin100msAreRebuiltNotSent)
{
    for (long long after_ms : {50LL, 100LL}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ViewId const V = p.current_view().id();
        p.shift_to(Proto::S_GATHER, true);
        int64_t const sent = ProtoAccess::sent(p)[Message::EVS_T_JOIN];
        s.advance(Period(after_ms * 1000000LL));
        // n1 knows a node n3 that this node has not heard of: the own join changes.
        s.receive(wire(join_of(n1, V,
                               {{n0, op(V)}, {n1, op(V)},
                                {n3, op(ViewId(tessel::V_REG, n3, 1))}})),
                  n1);
        const JoinMessage* own = ProtoAccess::self(p).join_message();
        ASSERT_NE(nullptr, own);
        EXPECT_TRUE(own->node_list().find(n3) != own->node_list().end()) << after_ms;
        EXPECT_EQ(after_ms < 100 ? sent : sent + 1, ProtoAccess::sent(p)[Message::EVS_T_JOIN])
            << after_ms << " ms";
    }
}

// A node a join names under no view (its reporter has neither its join nor a view
// with it) is hearsay and not taken in: a node that crashed long ago would otherwise
// be handed from join to join for ever.  Under a view of it, or marked evicted, it is.
TEST(EvsMembershipSteps, NodesKnownOnlyFromHearsayAreNotTakenIn)
{
    ViewId const nil(tessel::V_REG, UUID::nil(), 0);
    struct Case {
        const char* name;
        MessageNode entry;
        bool        known;
    } const cases[] = {
        {"operational under no view", op(nil), false},
        {"not operational under no view", MessageNode(false, true, 0, false, -1, nil), false},
        {"under a view of its own", op(ViewId(tessel::V_REG, n3, 4)), true},
        {"evicted", MessageNode(false, false, 0, true, -1, nil), true},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ViewId const V = p.current_view().id();
        s.receive(wire(join_of(n1, V, {{n0, op(V)}, {n1, op(V)}, {n3, c.entry}})), n1);
        EXPECT_EQ(c.known, p.known().find(n3) != p.known().end()) << c.name;
        const JoinMessage* own = ProtoAccess::self(p).join_message();
        ASSERT_NE(nullptr, own) << c.name;
        EXPECT_EQ(c.known, own->node_list().find(n3) != own->node_list().end()) << c.name;
    }
}

// check_unseen: a node that takes part in the gathering but whose join never arrived is
// declared inactive when every join that knows a view of it says it is not
// operational; one join that still names it operational keeps it.
TEST(EvsMembershipSteps, UnseenNodeInactiveOnlyWhenAllWhoKnowItSaySo)
{
    ViewId const W(tessel::V_REG, n3, 9);
    ViewId const nil(tessel::V_REG, UUID::nil(), 0);
    struct Case {
        const char* name;
        MessageNode from_n1, from_n2;
        bool        inactive;
    } const cases[] = {
        {"both say not operational", MessageNode(false, false, 0, false, -1, W),
         MessageNode(false, false, 0, false, -1, W), true},
        {"one knows no view of it", MessageNode(false, false, 0, false, -1, W),
         MessageNode(false, false, 0, false, -1, nil), true},
        {"one names it operational", MessageNode(false, false, 0, false, -1, W),
         MessageNode(true, false, 0, false, -1, W), false},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        p.shift_to(Proto::S_GATHER, true);
        s.receive(wire(join_of(n1, V, {{n0, op(V)}, {n1, op(V)}, {n2, op(V)}, {n3, c.from_n1}})), n1);
        ASSERT_TRUE(p.known().find(n3) != p.known().end()) << c.name;
        s.receive(wire(join_of(n2, V, {{n0, op(V)}, {n1, op(V)}, {n2, op(V)}, {n3, c.from_n2}})), n2);
        EXPECT_EQ(c.inactive, !NodeMap::value(p.known().find(n3)).operational()) << c.name;
    }
}

// Asymmetry elimination waits a suspect timeout after the install timer was set; it
// warns when the install timer is not set at all.
TEST(EvsMembershipSteps, AsymmetryEliminationWaitsASuspectTimeout)
{
    {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        orv_testing::LogCapture cap;
        p.asymmetry_elimination();
        EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "install timer not set in asymmetry_elimination()"));
    }
    for (long long wait_ms : {4900LL, 5000LL}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        p.shift_to(Proto::S_GATHER, true); // arms the install timer; no joins from n1, n2
        s.advance(Period(wait_ms * 1000000LL));
        p.asymmetry_elimination();
        bool const dropped = !NodeMap::value(p.known().find(n1)).operational();
        EXPECT_EQ(wait_ms >= 5000, dropped) << wait_ms << " ms";
    }
}

// Delay tracking: a peer is delayed from the instant seen + retrans period + delay
// margin is reached; with auto-evict 0 no entry is ever made.
TEST(EvsMembershipSteps, DelayedFromSeenPlusRetransPlusMarginAndOnlyWithAutoEvict)
{
    struct Case {
        const char* auto_evict;
        long long   early_ns; // how much earlier than the limit the check runs
        bool        tracked;
    } const cases[] = {
        {"3", 0, true},
        {"3", 1, false},
        {"0", 0, false},
    };
    for (const Case& c : cases) {
        Stack s(uri_with(std::string("&evs.auto_evict=") + c.auto_evict + "&evs.delay_margin=PT1S"));
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        s.advance(Period("PT0.5S"));
        Period const limit = ProtoAccess::retrans_period(p) + Period("PT1S");
        Node& peer(NodeMap::value(ProtoAccess::known(p).find(n1)));
        peer.set_seen_tstamp(Date::monotonic() - limit + Period(c.early_ns));
        p.check_inactive();
        EXPECT_EQ(c.tracked, ProtoAccess::delayed_list(p).count(n1) == 1)
            << "auto_evict " << c.auto_evict << ", " << c.early_ns << " ns early";
    }
}

// Automatic eviction by delayed-list reports: two strong reports evict in a view of
// three, not in a view of four; a report that names this node is ignored entirely.
TEST(EvsMembershipSteps, StrongReportsEvictByMajority)
{
    struct Case {
        const char*       name;
        std::vector<UUID> members;
        bool              n1_names_self;
        bool              evicted;
    } const cases[] = {
        {"2 reports of 3 members", {n0, n1, n2}, false, true},
        {"2 reports of 4 members", {n0, n1, n2, n3}, false, false},
        {"report naming self", {n0, n1, n2}, true, false},
    };
    for (const Case& c : cases) {
        Stack s(uri_with("&evs.auto_evict=2"));
        Proto& p = s.proto();
        ProtoAccess::install_view(p, c.members);
        ViewId const V = p.current_view().id();
        DelayedListMessage own(0, n0, V, 1);
        own.add(n2, 3);
        p.handle_delayed_list(own, ProtoAccess::known(p).find(n0));
        EXPECT_FALSE(p.is_evicted(n2)) << c.name; // one report is not enough
        DelayedListMessage other(0, n1, V, 1);
        other.add(n2, 3);
        if (c.n1_names_self) other.add(n0, 3);
        p.handle_delayed_list(other, ProtoAccess::known(p).find(n1));
        EXPECT_EQ(c.evicted, p.is_evicted(n2)) << c.name;
        EXPECT_FALSE(p.is_evicted(n0)) << c.name;
    }
}

// Messages a member sent in an older view, arriving late: dropped with a warning, and
// nothing changes (no gathering, no view, nothing delivered).
TEST(EvsMembershipSteps, StaleMessagesOfOlderViewsAreDropped)
{
    struct Case {
        const char*                                  name;
        std::function<Datagram(const ViewId& older)> make;
    } const cases[] = {
        {"join", [](const ViewId& o) { return wire(join_of(n1, o, {{n0, op(o)}, {n1, op(o)}}, 50)); }},
        {"gap",
         [](const ViewId& o) {
             GapMessage g(0, n1, o, 3, 3, 51, UUID::nil(), Range(-1, -1), 0);
             g.set_flags(Message::F_SOURCE);
             return wire(g);
         }},
        {"user",
         [](const ViewId& o) {
             UserMessage u(0, n1, o, 0, -1, 0, tessel::O_SAFE, 52, 0, Message::F_SOURCE);
             return wire(u, ov::Buffer(10, 1));
         }},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1}, 4);
        ViewId const older(tessel::V_REG, n0, 3);
        size_t const ups = s.top().ups.size();
        orv_testing::LogCapture cap;
        s.receive(c.make(older), n1);
        EXPECT_EQ(Proto::S_OPERATIONAL, p.state()) << c.name;
        EXPECT_EQ(ups, s.top().ups.size()) << c.name;
        EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "stale message from unknown origin")) << c.name;
    }
}

// An install from a representative of another view is committed only once the members
// of this view that move on with this node have agreed on this view in their joins.
TEST(EvsMembershipSteps, InstallFromAnotherViewWaitsForThisViewsMembers)
{
    for (bool n1_joined : {false, true}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        // The representative sorts first, as representatives do.
        ov_uuid_t ru = OV_UUID_NIL;
        ru.data[15] = 1;
        UUID const r(ru);
        ViewId const W(tessel::V_REG, r, 1);
        p.set_inactive(n2); // n2 is gone; n1 moves on with this node
        MessageNode const here(true, false, 0, false, -1, V, -1, Range(0, -1));
        MessageNode const gone(false, false, 0, false, -1, V, -1, Range(0, -1));
        MessageNode const rep(true, false, 0, false, -1, W, -1, Range(0, -1));
        if (n1_joined) {
            s.receive(wire(join_of(n1, V, {{n0, here}, {n1, here}, {n2, gone}, {r, rep}}, 7)), n1);
        }
        MessageNodeList nl;
        nl.insert_unique(std::make_pair(n0, here));
        nl.insert_unique(std::make_pair(n1, here));
        nl.insert_unique(std::make_pair(r, rep));
        ViewId const N(tessel::V_REG, r, 5);
        for (int64_t fifo : {1, 2}) { // the first only makes the representative known
            InstallMessage im(0, r, W, N, -1, -1, fifo, nl);
            im.set_flags(Message::F_SOURCE);
            s.receive(wire(im), r);
        }
        EXPECT_EQ(n1_joined, ProtoAccess::install_message(p) != nullptr)
            << (n1_joined ? "n1 agreed" : "no join of n1");
    }
}

// An install that leaves out a node this node gathers with (not of its view) has it
// discarded for the check: accepted, the node stays discarded; found inconsistent, its
// record comes back as it was (otherwise its next message would be foreign and
// restart the install timer, again with every resent install).
TEST(EvsMembershipSteps, NodesDiscardedForAnInstallComeBackWhenItFails)
{
    for (bool consistent : {true, false}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ViewId const V = p.current_view().id();
        ViewId const W(tessel::V_REG, n3, 4);
        for (int64_t fifo : {1, 2}) { // the first only makes n3 known
            s.receive(wire(join_of(n3, W, {{n0, op(V)}, {n1, op(V)}, {n3, op(W)}}, fifo)), n3);
        }
        ASSERT_TRUE(p.known().find(n3) != p.known().end());
        ASSERT_EQ(Proto::S_GATHER, p.state());
        MessageNode const here(true, false, 0, false, -1, V, -1, Range(0, -1));
        // n1 claims messages of its own this node never got: not consistent.
        MessageNode const ahead(true, false, 0, false, -1, V, -1, Range(0, 3));
        MessageNodeList nl;
        nl.insert_unique(std::make_pair(n0, here));
        nl.insert_unique(std::make_pair(n1, consistent ? here : ahead));
        InstallMessage im(0, n1, V, ViewId(tessel::V_REG, n1, V.seq() + 1), -1, -1, 1, nl);
        im.set_flags(Message::F_SOURCE);
        s.receive(wire(im), n1);
        EXPECT_EQ(consistent, ProtoAccess::install_message(p) != nullptr) << consistent;
        auto const k = p.known().find(n3);
        EXPECT_EQ(!consistent, k != p.known().end()) << consistent;
        if (!consistent && k != p.known().end()) {
            EXPECT_TRUE(NodeMap::value(k).operational());
            ASSERT_NE(nullptr, NodeMap::value(k).join_message());
            const JoinMessage* own = ProtoAccess::self(p).join_message();
            ASSERT_NE(nullptr, own);
            EXPECT_TRUE(own->node_list().find(n3) != own->node_list().end());
        }
    }
}

// A request for this node's messages above its last one fills its sequence up to the
// requested end while gathering, but not once an install message is accepted: that
// message fixed where this node's messages of the view end.
TEST(EvsMembershipSteps, NoFillingPastTheEndAgreedInAnAcceptedInstall)
{
    for (bool pending : {false, true}) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1});
        ViewId const V = p.current_view().id();
        p.shift_to(Proto::S_GATHER, true);
        if (pending) {
            ProtoAccess::install_message(p).reset(
                new InstallMessage(0, n0, V, ViewId(tessel::V_REG, n0, V.seq() + 1), -1, -1, 1));
        }
        GapMessage g(0, n1, V, -1, -1, 9, n0, Range(0, 5), Message::F_RETRANS);
        g.set_flags(Message::F_RETRANS | Message::F_SOURCE);
        s.receive(wire(g), n1);
        EXPECT_EQ(pending ? -1 : 5, ProtoAccess::last_sent(p)) << (pending ? "install" : "none");
        ProtoAccess::install_message(p).reset();
    }
}

// A node this node gathered with, still in the view it started in, and left out of the
// installation: when the representative never heard of it, its next join takes it in
// again, as at every member that never heard of it either (shut out here alone, the
// members excluded each other over it); when the representative left it out, it stays
// shut out until it installs a view of its own, as at every other member.
TEST(EvsMembershipSteps, FreshNodeLeftOutOfAnInstallation)
{
    ViewId const fresh(tessel::V_TRANS, n2, 0);
    for (bool listed : {false, true}) {
        Stack s;
        Proto& p = s.proto();
        // The representative sorts first, as representatives do.
        ov_uuid_t ru = OV_UUID_NIL;
        ru.data[15] = 1;
        UUID const r(ru);
        ProtoAccess::install_view(p, {n0, r}, 1, r);
        ViewId const V = p.current_view().id();
        for (int64_t fifo : {1, 2}) { // the first only makes n2 known
            s.receive(wire(join_of(n2, fresh, {{n2, op(fresh)}}, fifo)), n2);
        }
        ASSERT_EQ(Proto::S_GATHER, p.state()) << listed;
        MessageNode const here(true, false, 0, false, -1, V, -1, Range(0, -1));
        MessageNodeList nl;
        nl.insert_unique(std::make_pair(n0, here));
        nl.insert_unique(std::make_pair(r, here));
        if (listed) { // the representative dropped it, and so did this node
            nl.insert_unique(std::make_pair(n2, MessageNode(false, false, 0, false, -1, fresh)));
            p.set_inactive(n2);
        }
        ViewId const N(tessel::V_REG, r, V.seq() + 1);
        InstallMessage im(0, r, V, N, -1, -1, 5, nl);
        im.set_flags(Message::F_SOURCE);
        s.receive(wire(im), r);
        ASSERT_NE(nullptr, ProtoAccess::install_message(p)) << listed;
        GapMessage commit(0, r, N, 5, -1, 6, UUID::nil(), Range(-1, -1), Message::F_COMMIT);
        commit.set_flags(Message::F_SOURCE | Message::F_COMMIT);
        s.receive(wire(commit), r);
        ASSERT_EQ(Proto::S_INSTALL, p.state()) << listed;
        GapMessage installed(0, r, N, -1, -1, 7, UUID::nil(), Range(-1, -1), 0);
        installed.set_flags(Message::F_SOURCE);
        s.receive(wire(installed), r);
        ASSERT_EQ(Proto::S_OPERATIONAL, p.state()) << listed;
        ASSERT_EQ(N, p.current_view().id()) << listed;
        ASSERT_TRUE(p.known().find(n2) == p.known().end()) << listed;

        s.receive(wire(join_of(n2, fresh, {{n2, op(fresh)}}, 3)), n2);
        EXPECT_EQ(!listed, p.known().find(n2) != p.known().end()) << listed;
        EXPECT_EQ(listed ? Proto::S_OPERATIONAL : Proto::S_GATHER, p.state()) << listed;
    }
}

// A join from a view this node took as over at its last installation is dropped, unless
// its sender is taken as operational in the gathering here (from another node's join)
// and takes this node as operational in the view it is in now: it has heard this node
// since, and gathers with it.
TEST(EvsMembershipSteps, JoinFromAViewTakenAsOverIsTakenFromAGatheringPartner)
{
    enum Case { Partner, PartnerNamingNotOperational, PartnerNamingEarlierView, Unknown };
    for (Case c : {Partner, PartnerNamingNotOperational, PartnerNamingEarlierView, Unknown}) {
        Stack s;
        Proto& p = s.proto();
        ViewId const P(tessel::V_REG, n0, 1);
        ProtoAccess::add_previous_view(p, P);
        ProtoAccess::install_view(p, {n0, n1}, 4);
        ViewId const C = p.current_view().id();
        ViewId const over(tessel::V_REG, n4, 3); // named while this node gathered
        ProtoAccess::add_previous_view(p, over);
        std::vector<std::pair<UUID, MessageNode>> e = {{n0, op(C)}, {n1, op(C)}};
        if (c != Unknown) e.push_back({n4, op(over)});
        s.receive(wire(join_of(n1, C, e)), n1);
        ASSERT_EQ(Proto::S_GATHER, p.state()) << c;
        ASSERT_EQ(c != Unknown, p.known().find(n4) != p.known().end()) << c;

        MessageNode const self = c == PartnerNamingEarlierView ? op(P)
                                 : c == PartnerNamingNotOperational
                                     ? MessageNode(false, false, 0, false, -1, C)
                                     : op(C);
        for (int64_t fifo : {1, 2}) {
            s.receive(wire(join_of(n4, over, {{n0, self}, {n4, op(over)}}, fifo)), n4);
        }
        auto const ni = p.known().find(n4);
        const JoinMessage* const jm = ni == p.known().end() ? nullptr : NodeMap::value(ni).join_message();
        EXPECT_EQ(c == Partner, jm != nullptr && jm->source_view_id() == over) << c;
        if (c == Unknown) {
            EXPECT_TRUE(ni == p.known().end()); // no new source either
        }
    }
}

// A member's message that shows it operating in the view being installed ends the
// installation here, in INSTALL and in GATHER with the install committed, whichever
// install gaps came first: its user message of the view (also once its install gap has
// come), or its gap of the view carrying its numbers, which on a reordering link
// overtakes its first user message there; that message is then dropped as out of order
// and asked for again at once.  An install gap alone (no numbers) only marks its sender
// installed, and is not taken in GATHER.
TEST(EvsMembershipSteps, MessageOfAMemberOperatingInTheNewViewEndsTheInstallation)
{
    enum Arrival { User, InstallGapThenUser, InstallGap, GapOvertakingUser };
    struct Case {
        const char*  name;
        Proto::State from;
        Arrival      arrival;
        bool         installs;
    } const cases[] = {
        {"user message", Proto::S_INSTALL, User, true},
        {"user message after its install gap", Proto::S_INSTALL, InstallGapThenUser, true},
        {"gap overtaking its user message", Proto::S_INSTALL, GapOvertakingUser, true},
        {"install gap", Proto::S_INSTALL, InstallGap, false},
        {"user message, gathering", Proto::S_GATHER, User, true},
        {"gap overtaking its user message, gathering", Proto::S_GATHER, GapOvertakingUser, true},
        {"install gap, gathering", Proto::S_GATHER, InstallGap, false},
    };
    for (const Case& c : cases) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::install_view(p, {n0, n1, n2});
        ViewId const V = p.current_view().id();
        ViewId const N(tessel::V_REG, n0, V.seq() + 1);
        p.shift_to(Proto::S_GATHER, true);
        MessageNodeList nl;
        for (const UUID& u : {n0, n1, n2}) {
            nl.insert_unique(std::make_pair(u, MessageNode(true, false, 0, false, -1, V, -1, Range(0, -1))));
        }
        ProtoAccess::install_message(p).reset(new InstallMessage(0, n0, V, N, -1, -1, 1, nl));
        NodeMap::value(ProtoAccess::known(p).find(n0)).set_committed(true);
        if (c.from == Proto::S_INSTALL) {
            for (const UUID& u : {n1, n2}) NodeMap::value(ProtoAccess::known(p).find(u)).set_committed(true);
            p.shift_to(Proto::S_INSTALL, true);
        }
        s.bottom().downs.clear();
        UserMessage const um(0, n1, N, 0, -1, 0, tessel::O_SAFE, 1, 1, Message::F_SOURCE);
        if (c.arrival == InstallGap || c.arrival == InstallGapThenUser) {
            GapMessage g(0, n1, N, -1, -1, 0, UUID::nil(), Range());
            g.set_flags(Message::F_SOURCE);
            s.receive(wire(g), n1);
            ASSERT_EQ(c.from, p.state()) << c.name;
            EXPECT_EQ(c.from == Proto::S_INSTALL, NodeMap::value(p.known().find(n1)).installed()) << c.name;
        }
        if (c.arrival == User || c.arrival == InstallGapThenUser) s.receive(wire(um), n1);
        if (c.arrival == GapOvertakingUser) {
            // Sent after um, received before it.
            GapMessage g(0, n1, N, 0, -1, 2, UUID::nil(), Range());
            g.set_flags(Message::F_SOURCE);
            s.receive(wire(g), n1);
        }
        EXPECT_EQ(c.installs ? Proto::S_OPERATIONAL : c.from, p.state()) << c.name;
        EXPECT_EQ(c.installs ? N : V, p.current_view().id()) << c.name;
        if (c.arrival != GapOvertakingUser) continue;

        // The message the gap names is asked of its sender at once.
        bool asked = false;
        for (const auto& d : s.bottom().downs) {
            if (((tessel::test::readable_bytes(d.wire)[0] >> 2) & 0x7) != Message::EVS_T_GAP) continue;
            GapMessage r;
            (void)Proto::unserialize_message(n0, d.wire, &r);
            if (r.range_uuid() == n1 && d.target == n1 && r.range() == Range(0, 0)) asked = true;
        }
        EXPECT_TRUE(asked) << c.name;
        size_t const i1 = NodeMap::value(p.known().find(n1)).index();
        s.receive(wire(um), n1); // out of order now
        EXPECT_EQ(0, ProtoAccess::input_map(p).range(i1).lu()) << c.name;
        UserMessage again(um);
        again.set_flags(Message::F_SOURCE | Message::F_RETRANS);
        s.receive(wire(again), n1);
        EXPECT_EQ(1, ProtoAccess::input_map(p).range(i1).lu()) << c.name;
    }
}

// EVS receive dispatch, timers and status: hand-built datagrams from known and unknown
// peers, on the simulated clock.
#include "evs_proto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "ov_log.h"

#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/evs_support.hpp"

using tessel::Datagram;
using tessel::UUID;
using tessel::View;
using tessel::ViewId;
using namespace tessel::evs;
using namespace tessel::evs::test;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

UUID const n0 = node_uuid(0); // this node
UUID const n1 = node_uuid(1); // member of the current view
UUID const n2 = node_uuid(2); // known, not in the current view
UUID const n3 = node_uuid(3); // unknown

// Default view of the messages built here and current view of World, so a message from user()
// counts as one of this view unless the caller passes another id.
ViewId const V0(tessel::V_REG, n0, 1);

// Sequence number 0, aru -1 and sequence range 0 are fixed; only source, flags, FIFO number and
// view vary. Two such messages from one source therefore claim the same sequence number and differ
// at most in the other fields.
UserMessage user(const UUID& src, uint8_t flags = Message::F_SOURCE, int64_t fifo = 5,
                 const ViewId* vid = nullptr)
{
    return UserMessage(0, src, vid ? *vid : V0, 0, -1, 0, tessel::O_SAFE, fifo, 1, flags);
}

// OPERATIONAL in view V = {n0, n1}; n2 known without a slot.
struct World {
    // State is written straight into the machine through ProtoAccess instead of being reached by a
    // join and install exchange, so each test starts from exactly these values.
    World() : s(), p(s.proto()), V(V0)
    {
        View v(0, V);
        v.add_member(n0, 0);
        v.add_member(n1, 0);
        ProtoAccess::current_view(p) = v;
        NodeMap& known = ProtoAccess::known(p);
        known.insert_unique(std::make_pair(n1, Node(p)));
        known.insert_unique(std::make_pair(n2, Node(p)));
        // Slot 1 of the input map belongs to n1. n2 gets no index, which is what the "same view
        // but no slot" case depends on.
        rec(n1).set_index(1);
        // The input map refuses reset() while it still holds messages, so it is cleared first. The
        // two slots match the two members of V.
        ProtoAccess::input_map(p).clear();
        ProtoAccess::input_map(p).reset(2);
        ProtoAccess::state(p) = Proto::S_OPERATIONAL;
        s.bottom().add_peer(n1, 1);
    }

    // The result of find() is used unchecked, so u must already be in the known list: n1 or n2
    // will do, n3 will not.
    Node& rec(const UUID& u) { return NodeMap::value(ProtoAccess::known(p).find(u)); }
    int64_t counted(int kind) const { return ProtoAccess::recvd(p)[kind]; }

    // Members are initialized in the order they are declared, so the stack has to stand before the
    // reference to its protocol.
    Stack        s;
    Proto&       p;
    ViewId const V;
};

// The test framework builds a new fixture for each TEST_F, so every test gets its own World and
// can use s, p and rec() directly.
class Dispatch : public ::testing::Test, public World {};

bool set_info(Proto& p)
{
    tessel::sync_param_cb_t cb;
    return p.set_param(tessel::Conf::EvsInfoLogMask, "0x2", cb);
}

// Returns a copy of the payload, so callers can damage it while the source datagram stays intact
// and can be used again.
ov::Buffer bytes(const Datagram& dg) { return ov::Buffer(dg.payload().begin(), dg.payload().end()); }

// The index is not checked: at must be below the payload size.
Datagram with_byte(Datagram dg, size_t at, uint8_t value)
{
    ov::Buffer b = bytes(dg);
    b[at] = value;
    return Datagram(b);
}

// The sizes are unsigned, so by must not exceed the payload size or the subtraction wraps to a
// huge length.
Datagram truncated(const Datagram& dg, size_t by)
{
    ov::Buffer b = bytes(dg);
    b.resize(b.size() - by);
    return Datagram(b);
}

} // namespace

// One machine per case, so the fixture is not used.
TEST(DispatchTable, Cases)
{
    ViewId const V = V0;
    ViewId const other(tessel::V_REG, n1, 5);
    // Baseline list that passes the receive checks: both members operational, not leaving (fifth
    // argument -1) and placed in V. The rejected lists below each depart from this pattern.
    MessageNodeList nl;
    nl.insert_unique(std::make_pair(n0, MessageNode(true, false, 0, false, -1, V)));
    nl.insert_unique(std::make_pair(n1, MessageNode(true, false, 0, false, -1, V)));
    JoinMessage join(0, n1, V, -1, -1, 6, nl);
    // Puts the source into the message header. Without this flag the receiver takes the transport
    // source instead, and the header could not disagree with it.
    join.set_flags(Message::F_SOURCE);
    Datagram dup_join = wire(join);
    {
        // Second entry takes the first entry's UUID.
        ov::Buffer b = bytes(dup_join);
        // The list is filled through insert_unique, so the duplicate is made in the encoded bytes.
        // The first entry starts right after the header with source and the join body; its 16 UUID
        // bytes are copied 70 bytes further on, over the UUID of the second entry.
        size_t const first = Message::header_size_src + JoinMessage::body_size;
        std::copy(b.begin() + first, b.begin() + first + 16, b.begin() + first + 70);
        dup_join = Datagram(b);
    }
    // Version 2 is treated differently by message type: the join is reported at info level as
    // incompatible, the gap message below as a warning. Neither is counted as received.
    JoinMessage join2(2, n1, V, -1, -1, 6, nl);
    join2.set_flags(Message::F_SOURCE);
    GapMessage const gap2(2, n1, V, 0, 0, 6, UUID(), Range(), Message::F_SOURCE);
    // Names n1 alone, in its own view. This is accepted although this node is absent, because the
    // rule that a list must name this node applies to messages of the current view.
    MessageNodeList other_nl;
    other_nl.insert_unique(std::make_pair(n1, MessageNode(true, false, 0, false, -1, other)));
    JoinMessage foreign_join(0, n1, other, -1, -1, 6, other_nl);
    foreign_join.set_flags(Message::F_SOURCE);
    // Node lists a peer may not send: checked on receipt, before any effect.
    auto join_with = [&](const UUID& src, const ViewId& svid,
                         std::vector<std::pair<UUID, MessageNode>> entries) {
        // Entries are encoded just as given, so a case can omit, add or misplace a node and the
        // refusal has to come from the receiving side.
        MessageNodeList l;
        for (const auto& e : entries) l.insert_unique(e);
        JoinMessage j(0, src, svid, -1, -1, 6, l);
        j.set_flags(Message::F_SOURCE);
        return wire(j);
    };
    MessageNode const opV(true, false, 0, false, -1, V);
    MessageNode const opOther(true, false, 0, false, -1, other);
    // The node list is empty, so the source n1 is not found in it.
    InstallMessage bad_install(0, n1, V, ViewId(tessel::V_REG, n1, 9), -1, -1, 6, MessageNodeList());
    bad_install.set_flags(Message::F_SOURCE);
    MessageNodeList leaving_nl;
    leaving_nl.insert_unique(std::make_pair(n0, opOther));
    // n1 is operational and in the right view, but its leave sequence is 3 instead of -1. That
    // alone disqualifies it as the source of a join or install.
    leaving_nl.insert_unique(std::make_pair(n1, MessageNode(true, false, 0, false, 3, V)));
    // Claims safe sequence 0 for this node. A new World has received nothing, so its aru is -1,
    // and 0 > -1 makes the claim impossible.
    MessageNode const safe0(true, false, 0, false, -1, V, 0);
    MessageNodeList   beyond_nl;
    beyond_nl.insert_unique(std::make_pair(n0, safe0));
    beyond_nl.insert_unique(std::make_pair(n1, opV));
    InstallMessage beyond_install(0, n1, V, ViewId(tessel::V_REG, n1, 9), -1, -1, 6, beyond_nl);
    beyond_install.set_flags(Message::F_SOURCE);
    InstallMessage leaving_install(0, n1, V, ViewId(tessel::V_REG, n1, 9), -1, -1, 6, leaving_nl);
    leaving_install.set_flags(Message::F_SOURCE);

    // With kind and level both -1 the datagram must be dropped without a warning. With a kind set,
    // that one counter must rise by one.
    struct Case {
        const char*                   name;
        std::function<void(World&)> setup;
        Datagram                      dg;
        UUID                          from;
        int                           kind;  // counted kind, -1: none
        int                           level; // expected log line, -1: none
        std::string                   text;
    };
    auto none = [](World&) {};
    // Rows come in near pairs that isolate one condition. A message of n1 arriving from n2 is
    // refused as spoofed, but taken once F_RETRANS is set. Likewise FIFO number 5 after a recorded
    // 5 is dropped, yet the same message marked as a retransmission is counted.
    std::vector<Case> const cases = {
        {"order 7", none, with_byte(wire(user(n1)), 0, 0xE4), n1, -1, ov::LOG_WARN, "invalid message: "},
        {"kind 0", none, with_byte(wire(user(n1)), 0, 0x80), n1, -1, ov::LOG_WARN, "invalid message: "},
        {"gap v2", none, wire(gap2), n1, -1, ov::LOG_WARN, "protocol version 2 not supported"},
        {"join v2", none, wire(join2), n1, -1, ov::LOG_INFO, "incompatible protocol version 2"},
        {"truncated user", none, truncated(wire(user(n1)), 1), n1, -1, ov::LOG_WARN, "invalid message: "},
        {"empty datagram", none, Datagram(), n1, -1, ov::LOG_WARN, "invalid message: "},
        {"duplicate node-list entry", none, dup_join, n1, -1, ov::LOG_WARN, "invalid message: "},
        {"nil transport source", none, wire(user(n1)), UUID::nil(), -1, ov::LOG_WARN, "datagram without source"},
        {"nil header source", none, wire(user(UUID::nil())), n1, -1, ov::LOG_WARN, "message with nil source"},
        {"spoofed header source", none, wire(user(n1)), n2, -1, ov::LOG_WARN,
         "message source " + n1.short_str() + " differs from transport source " + n2.short_str()},
        {"relayed retransmission", none, wire(user(n1, Message::F_SOURCE | Message::F_RETRANS)), n2,
         Message::EVS_T_USER, -1, ""},
        {"no F_SOURCE: transport source", none, wire(user(n1, 0)), n1, Message::EVS_T_USER, -1, ""},
        {"fifo seq not above the last", [](World& d) { d.rec(n1).set_fifo_seq(5); },
         wire(user(n1)), n1, -1, -1, ""},
        {"fifo seq not above, retransmitted", [](World& d) { d.rec(n1).set_fifo_seq(5); },
         wire(user(n1, Message::F_SOURCE | Message::F_RETRANS)), n1, Message::EVS_T_USER, -1, ""},
        {"same view but no slot", none, wire(user(n2)), n2, -1, ov::LOG_WARN,
         "Message from node that claims to come from same view but is not in current view "},
        {"own source", none, wire(user(n0)), n0, -1, -1, ""},
        {"evicted source", [](World& d) { d.s.bottom().evict(n1); }, wire(user(n1)), n1, -1, -1, ""},
        {"closed", [](World& d) { ProtoAccess::state(d.p) = Proto::S_CLOSED; }, wire(user(n1)), n1, -1, -1, ""},
        {"isolated", [](World& d) { ProtoAccess::isolation_end(d.p) = Date::monotonic() + Period("PT1S"); },
         wire(user(n1)), n1, -1, -1, ""},
        {"unknown source", none, wire(user(n3)), n3, -1, -1, ""},
        {"unoperational source", [](World& d) { d.rec(n1).set_operational(false); }, wire(user(n1)), n1,
         -1, -1, ""},
        {"unoperational source, retransmitted", [](World& d) { d.rec(n1).set_operational(false); },
         wire(user(n1, Message::F_SOURCE | Message::F_RETRANS)), n1, Message::EVS_T_USER, -1, ""},
        {"membership message of another view", none, wire(foreign_join), n1, Message::EVS_T_JOIN, -1, ""},
        {"user message of another view", none, wire(user(n1, Message::F_SOURCE, 5, &other)), n1, -1, -1, ""},
        {"join of the current view", none, wire(join), n1, Message::EVS_T_JOIN, -1, ""},
        {"join without its source", none, join_with(n1, V, {{n0, opV}}), n1, -1, ov::LOG_WARN,
         "does not list its source as operational"},
        {"join naming its source not operational", none,
         join_with(n1, V, {{n0, opV}, {n1, MessageNode(false, false, 0, false, -1, V)}}), n1, -1,
         ov::LOG_WARN, "does not list its source as operational"},
        {"join naming its source in another view", none, join_with(n1, V, {{n0, opV}, {n1, opOther}}),
         n1, -1, ov::LOG_WARN, "does not list its source as operational"},
        {"join of this view without this node", none, join_with(n1, V, {{n1, opV}}), n1, -1,
         ov::LOG_WARN, "does not list this node in it"},
        {"join of this view naming this node elsewhere", none,
         join_with(n1, V, {{n0, opOther}, {n1, opV}}), n1, -1, ov::LOG_WARN,
         "does not list this node in it"},
        {"join placing a non-member in this view", none,
         join_with(n1, V, {{n0, opV}, {n1, opV}, {n3, opV}}), n1, -1, ov::LOG_WARN,
         "which it is not a member of"},
        {"foreign join placing itself in this view", none, join_with(n3, V, {{n0, opV}, {n3, opV}}), n3, -1,
         ov::LOG_WARN, "which it is not a member of"},
        {"install without its source", none, wire(bad_install), n1, -1, ov::LOG_WARN,
         "does not list its source as operational"},
        {"install naming its source leaving", none, wire(leaving_install), n1, -1, ov::LOG_WARN,
         "does not list its source as operational"},
        {"join of this view beyond this node's aru", none, join_with(n1, V, {{n0, safe0}, {n1, opV}}),
         n1, -1, ov::LOG_WARN, "above its aru seq -1"},
        {"install of this view beyond this node's aru", none, wire(beyond_install), n1, -1,
         ov::LOG_WARN, "above its aru seq -1"},
        {"join naming its source leaving", none,
         join_with(n1, V, {{n0, opV}, {n1, MessageNode(true, false, 0, false, 3, V)}}), n1, -1,
         ov::LOG_WARN, "does not list its source as operational"},
    };
    for (const Case& c : cases) {
        // A new machine for each row, since setup and an accepted message both change state that
        // would alter the outcome of the next row.
        World d;
        c.setup(d);
        // Taken by value: the counters change during receive(), and a reference would compare them
        // with themselves.
        std::vector<int64_t> const before = ProtoAccess::recvd(d.p);
        // Created after setup, so only lines logged by receive() and the checks after it can be
        // captured.
        orv_testing::LogCapture cap;
        EXPECT_NO_THROW(d.s.receive(c.dg, c.from)) << c.name;
        std::vector<int64_t> const after = ProtoAccess::recvd(d.p);
        // Every counter is compared, so a message counted under the wrong kind fails too. A kind
        // of -1 equals no index, and then all counters must stay put.
        for (int k = 0; k < Message::num_message_types; ++k) {
            EXPECT_EQ(before[k] + (k == c.kind ? 1 : 0), after[k]) << c.name << " kind " << k;
        }
        if (c.level >= 0) {
            // Exactly one matching line is required, so a message reported twice fails as well.
            EXPECT_EQ(1u, cap.count(c.level, c.text)) << c.name;
        } else {
            // Only warnings are ruled out here. Other levels are left open, as an accepted join
            // may have things to report.
            EXPECT_EQ(0u, cap.count(ov::LOG_WARN, "")) << c.name;
        }
    }
}

// A delegate copy of a member's message arriving after a later message of the relay
// (a reordering link) is still taken: the relay's FIFO order does not apply to copies.
TEST_F(Dispatch, DelegateBehindALaterMessageOfTheRelayIsTaken)
{
    // The last FIFO number of n1 is 5, while the delegate carries 2 and the message inside it 3.
    // Both are counted, and the recorded number stays 5 instead of falling back.
    rec(n1).set_fifo_seq(5);
    s.receive(wire(DelegateMessage(0, n1, V, 2), bytes(wire(user(n1, Message::F_SOURCE | Message::F_RETRANS, 3)))),
              n1);
    EXPECT_EQ(1, counted(Message::EVS_T_DELEGATE));
    EXPECT_EQ(1, counted(Message::EVS_T_USER));
    // The inner message has sequence number 0, so the lowest missing number in slot 1 moves from 0
    // to 1. This shows that it reached the input map and was not merely counted.
    EXPECT_EQ(1, ProtoAccess::input_map(p).range(1).lu());
    EXPECT_EQ(5, rec(n1).fifo_seq());
}

TEST_F(Dispatch, ReadingFillsSourceAndStampsDirectSenders)
{
    UserMessage um;
    // The ten payload bytes keep the end of the message apart from the end of the datagram, so the
    // returned offset can be told from the total size.
    Datagram const dg = wire(user(n1, 0), ov::Buffer(10, 'x'));
    size_t const end = Proto::unserialize_message(n1, dg, &um);
    // The offset uses the header size without a source, because none was on the wire. F_SOURCE is
    // set on the message object only after reading, when the transport source is filled in.
    EXPECT_EQ(Message::header_size + UserMessage::body_size, end);
    EXPECT_TRUE(um.flags() & Message::F_SOURCE);
    EXPECT_EQ(n1, um.source());

    s.advance(Period("PT2S"));
    s.receive(wire(user(n1, 0)), n1);
    // Exact equality works because the simulated clock moves only when advance() is called.
    EXPECT_EQ(Date::monotonic(), rec(n1).seen_tstamp());
    EXPECT_EQ(5, rec(n1).fifo_seq());
    s.advance(Period("PT2S"));
    // FIFO number 6 is above the recorded 5, yet a relayed copy must not raise it. The clock was
    // advanced just before, so a wrongly refreshed time stamp would show.
    s.receive(wire(user(n1, Message::F_SOURCE | Message::F_RETRANS, 6)), n2);
    EXPECT_NE(Date::monotonic(), rec(n1).seen_tstamp()); // relayed: not seen directly
    EXPECT_EQ(5, rec(n1).fifo_seq());
}

TEST_F(Dispatch, NewViewLoggedOncePerView)
{
    ViewId const newer(tessel::V_REG, n1, 5);
    ASSERT_TRUE(set_info(p));
    rec(n1).set_installed(true);
    orv_testing::LogCapture cap;
    // The FIFO numbers rise from 10 to 12, so the later messages are not repeats by FIFO order.
    // The single log line has to come from the once-per-view rule.
    for (int64_t f = 10; f < 13; ++f) s.receive(wire(user(n1, Message::F_SOURCE, f, &newer)), n1);
    EXPECT_EQ(1u, cap.count(ov::LOG_INFO, " detected new view from operational source " + n1.short_str()));
    EXPECT_TRUE(ProtoAccess::new_view_logged(p));
}

TEST_F(Dispatch, Timers)
{
    Date const now = Date::monotonic();
    ProtoAccess::state(p) = Proto::S_JOINING;
    p.reset_timer(Proto::T_STATS);
    EXPECT_EQ(now + Period("PT1M"), p.handle_timers());

    // Only the statistics timer due: statistics reset, timer re-armed, earliest returned.
    ProtoAccess::state(p) = Proto::S_GATHER;
    // Armed in GATHER, where the install timer runs for 7.5 s. After the clock moves a minute,
    // both this timer and the statistics timer are overdue.
    p.reset_timer(Proto::T_INSTALL);
    s.advance(Period("PT1M"));
    Date const later = Date::monotonic();
    EXPECT_EQ(now + Period("PT7.5S"), p.timers().begin()->first);
    ProtoAccess::state(p) = Proto::S_JOINING;
    // Removes the other overdue timer, so handle_timers() runs the statistics expiry alone and the
    // returned time is that of its new deadline.
    p.cancel_timer(Proto::T_INSTALL);
    EXPECT_EQ(later + Period("PT1M"), p.handle_timers());
    EXPECT_EQ(1u, p.timers().size());

    // Several pending: the earliest comes back.
    ProtoAccess::state(p) = Proto::S_GATHER;
    p.reset_timer(Proto::T_INACTIVITY);
    p.reset_timer(Proto::T_RETRANS);
    p.reset_timer(Proto::T_INSTALL);
    EXPECT_EQ(later + Period("PT0.5S"), p.handle_timers());
    // Only the inactivity timer is due now. It re-arms for another 0.5 s, giving later + 0.5 + 0.5
    // = later + 1 s. The four timers left include the statistics timer from the start of the test.
    s.advance(Period("PT0.5S"));
    EXPECT_EQ(later + Period("PT1S"), p.handle_timers()); // inactivity ran and re-armed
    EXPECT_EQ(4u, p.timers().size());

    // Expiries by state.
    struct {
        // The wanted times are computed once, when the table is built. They stay right through the
        // loop because nothing there advances the clock.
        Proto::State st;
        Proto::Timer t;
        Date         want;
    } const exp[] = {
        {Proto::S_OPERATIONAL, Proto::T_RETRANS, Date::monotonic() + Period("PT1S")},
        {Proto::S_LEAVING, Proto::T_RETRANS, Date::monotonic() + Period("PT1S")},
        {Proto::S_INSTALL, Proto::T_RETRANS, Date::monotonic() + Period("PT1S")},
        {Proto::S_OPERATIONAL, Proto::T_INSTALL, Date::max()},
        {Proto::S_INSTALL, Proto::T_INSTALL, Date::monotonic() + Period("PT7.5S")},
        {Proto::S_JOINING, Proto::T_INACTIVITY, Date::monotonic() + Period("PT0.5S")},
    };
    for (const auto& e : exp) {
        // next_expiration() derives the deadline from the current state and arms nothing, so the
        // state can simply be overwritten for each row.
        ProtoAccess::state(p) = e.st;
        EXPECT_EQ(e.want, p.next_expiration(e.t));
    }
    ProtoAccess::state(p) = Proto::S_JOINING;
    // A timer that has no meaning in a state raises an exception. That differs from T_INSTALL in
    // OPERATIONAL, which is a valid question answered with Date::max(), meaning no deadline.
    EXPECT_THROW((void)p.next_expiration(Proto::T_RETRANS), ov::Exception);
    ProtoAccess::state(p) = Proto::S_CLOSED;
    EXPECT_THROW((void)p.next_expiration(Proto::T_STATS), ov::Exception);

    // CLOSED ends with no timers at all.
    ProtoAccess::state(p) = Proto::S_LEAVING;
    // Goes through the real transition instead of assigning the state, because the shift is what
    // removes the pending timers. With none left, handle_timers() returns Date::max().
    p.shift_to(Proto::S_CLOSED);
    EXPECT_EQ(Date::max(), p.handle_timers());
}

TEST_F(Dispatch, Status)
{
    ProtoAccess::delayed_list(p).insert(std::make_pair(n1, Proto::DelayedEntry("sim://1")));
    ProtoAccess::delayed_list(p).insert(std::make_pair(n2, Proto::DelayedEntry("sim://2")));
    // Appears as the last field of the evs_delayed entry, after the UUID and the address.
    ProtoAccess::delayed_list(p).at(n1).state_change_cnt_ = 3;
    p.evict(n2); // evicted and not a member: left out
    ov::Status st;
    p.handle_get_status(st);
    std::set<std::string> keys;
    for (const auto& e : st) keys.insert(e.first);
    // Compares the whole key set, so with the default mask an additional key fails the test just
    // as a missing one does.
    EXPECT_EQ((std::set<std::string>{"evs_state", "evs_repl_latency", "evs_delayed", "evs_evict_list"}), keys);
    std::map<std::string, std::string> const m(st.begin(), st.end());
    EXPECT_EQ("OPERATIONAL", m.at("evs_state"));
    EXPECT_EQ(n1.full_str() + ":sim://1:3", m.at("evs_delayed"));
    EXPECT_EQ(n2.full_str(), m.at("evs_evict_list"));

    tessel::sync_param_cb_t cb;
    // This mask bit adds the detailed statistics, raising the number of keys from 4 to 16.
    ASSERT_TRUE(p.set_param(tessel::Conf::EvsInfoLogMask, "0x4", cb));
    ov::Status full;
    p.handle_get_status(full);
    std::map<std::string, std::string> const f(full.begin(), full.end());
    EXPECT_EQ(16u, f.size());
    // No traffic has passed, so the queue average has no samples and prints as nan, while a plain
    // counter prints 0.
    EXPECT_EQ("nan", f.at("evs_outq_avg"));
    EXPECT_EQ("0", f.at("evs_sent_join"));
    EXPECT_NE(std::string::npos, p.stats().find("\n\tnodes 2"));
}

TEST_F(Dispatch, DebugDump)
{
    std::ostringstream os;
    os << p;
    std::string const d = os.str();
    // Requires position 0, so nothing may come before the prefix. The text appears twice because
    // the dump's own heading wraps the protocol's short form.
    EXPECT_EQ(0u, d.find("evs::proto(evs::proto(" + n0.short_str() + ", OPERATIONAL, "));
    EXPECT_NE(std::string::npos, d.find(") {\ncurrent_view="));
    EXPECT_NE(std::string::npos, d.find(",\ninput_map=evs::input_map: {"));
    EXPECT_NE(std::string::npos, d.find("known:\n" + n0.short_str() + " at (unknown)\n{o=1,"));
    EXPECT_NE(std::string::npos, d.find(n1.short_str() + " at sim://1\n"));
    // The last " }" must be the final two characters, so the dump ends there without a trailing
    // newline.
    EXPECT_EQ(d.size() - 2, d.rfind(" }"));
}

// Damaged copies of valid messages (bytes changed, cut short or extended) from known
// and unknown peers never end the stack: each is dispatched or dropped.  The fixed
// seeds once found a fault; one more seed is random each run, or EVS_SIM_SEED's.
TEST_F(Dispatch, DamagedDatagramsNeverThrow)
{
    // A seed reproduces its case only while the list of valid datagrams, the sender list and the
    // order of the random draws stay as they are. Changing any of these turns the fixed seeds into
    // arbitrary ones.
    std::vector<uint64_t> seeds = {
        2590580682u, // an install naming no member of the current view
        9554740u,    // an install giving this node a safe seq above its aru
    };
    const char* env = std::getenv("EVS_SIM_SEED");
    // Base 0 lets the variable hold a decimal or a 0x value; an empty one counts as unset. The
    // trace below prints the seed, so a failure of a random run can be repeated by setting it.
    seeds.push_back((env != nullptr && *env != '\0') ? std::strtoull(env, nullptr, 0)
                                                     : std::random_device{}());
    MessageNodeList nl;
    // Range(0, -1) is the empty range: the lowest missing number is 0 and the highest seen is -1.
    // It agrees with the aru of -1 in the messages that carry this list.
    nl.insert_unique(std::make_pair(n0, MessageNode(true, false, 0, false, -1, V, -1, Range(0, -1))));
    nl.insert_unique(std::make_pair(n1, MessageNode(true, false, 0, false, -1, V, -1, Range(0, -1))));
    DelayedListMessage dl(0, n1, V, 1);
    dl.add(n2, 1);
    // Seven message types, each sound before damage, so that many copies differ only slightly from
    // valid input and get past the first parsing checks.
    std::vector<Datagram> const valid = {
        wire(user(n1)),
        wire(DelegateMessage(0, n1, V, 2), bytes(wire(user(n1)))),
        wire(GapMessage(0, n1, V, 0, 0, 3, n0, Range(0, 2), Message::F_SOURCE)),
        wire(JoinMessage(0, n1, V, -1, -1, 4, nl)),
        wire(InstallMessage(0, n1, V, ViewId(tessel::V_REG, n1, 2), -1, -1, 5, nl)),
        wire(LeaveMessage(0, n1, V, 0, 0, 6, Message::F_SOURCE)),
        wire(dl),
    };
    UUID const from[] = {n1, n2, n3};
    // Discards log output, as thousands of refused datagrams would otherwise flood the test log.
    ov_conf_set_log_callback([](int, const char*) {});
    for (uint64_t const seed : seeds) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // One machine serves all rounds of a seed, so state builds up and faults that need several
        // messages can appear. A failing round therefore cannot be replayed without the rounds
        // before it.
        World w;
        std::mt19937_64 rng(seed);
        for (int round = 0; round < 3000; ++round) {
            ov::Buffer b = bytes(valid[rng() % valid.size()]);
            switch (rng() % 3) {
            case 0:
                // Overwrites one to four bytes. Positions may repeat and a new value may equal the
                // old one, so some copies stay intact.
                for (int k = 1 + rng() % 4; k > 0; --k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
                break;
            // The new length runs from 0 to one less than the old, so the copy is always shorter
            // and may be empty.
            case 1: b.resize(rng() % b.size()); break;
            // Appends 0 to 63 bytes, all of the same value.
            case 2: b.resize(b.size() + rng() % 64, static_cast<uint8_t>(rng())); break;
            }
            // The sender is drawn independently of the header source, so mismatched sources are
            // exercised too. The assertion stops at the first throwing round, before a broken
            // machine can cause further failures.
            ASSERT_NO_THROW(w.s.receive(Datagram(b), from[rng() % 3])) << "round " << round;
        }
        // Sound joins among the copies start a gathering; the machine keeps running.
        EXPECT_NE(Proto::S_CLOSED, w.p.state());
    }
    ov_conf_set_log_callback(nullptr);
}

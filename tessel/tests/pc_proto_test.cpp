// The primary-component layer over a scripted EVS: formation and numbering, the quorum
// table, message verdicts, conflicting primary views, re-bootstrap, installs in
// transitional views, the user data path, restored-view promotion and malformed input.
// Every run prints its seed on failure.
#include "pc_proto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "support/pc_vevs.hpp"

using namespace tessel;
using tessel::pc::Message;
using tessel::pc::Proto;
using tessel::test::PcNode;
using tessel::test::VirtualEvs;
using tessel::test::pc_uuid;

namespace {

// The values rise from A to E, and tests rely on that order: the member with the lowest UUID sends
// the install, so A does it in the groups it belongs to.
const UUID A = pc_uuid(0x10), B = pc_uuid(0x20), C = pc_uuid(0x30), D = pc_uuid(0x40), E = pc_uuid(0x50);

// The variable is read as a decimal number, and text that does not start with one gives seed 0.
// Setting it to a seed printed by a failed run repeats that run.
uint64_t test_seed()
{
    const char* s = std::getenv("PC_SIM_SEED");
    return s ? std::strtoull(s, nullptr, 10) : 20261226;
}

// Forms one primary component: the first node bootstraps, the others join.
void form(VirtualEvs& ev, const std::vector<UUID>& nodes, const std::vector<std::string>& uris = {})
{
    for (size_t i = 0; i < nodes.size(); ++i) ev.add(nodes[i], i < uris.size() ? uris[i] : "pc://");
    ev.start(nodes[0], true);
    // The first node must be primary by itself before the others are started. They then join in
    // one single view change, so the group goes through one exchange of states however many nodes
    // there are.
    ev.change({{nodes[0]}});
    for (size_t i = 1; i < nodes.size(); ++i) ev.start(nodes[i], false);
    if (nodes.size() > 1) ev.change({nodes});
}

// Primary members of one group agree on the view, the members and the to_seq.
void expect_prim_agreement(VirtualEvs& ev, const std::vector<UUID>& group)
{
    // Each primary member is compared with the first one found. Non-primary members are skipped,
    // and a group without a primary member passes with nothing compared, so callers check the
    // states separately.
    const Proto* first = nullptr;
    for (const UUID& u : group) {
        const Proto& p = ev.node(u).pc;
        if (p.state() != Proto::S_PRIM) continue;
        if (!first) {
            first = &p;
            continue;
        }
        EXPECT_EQ(first->pc_view().id(), p.pc_view().id()) << u;
        EXPECT_EQ(first->pc_view().members(), p.pc_view().members()) << u;
        EXPECT_EQ(first->to_seq(), p.to_seq()) << u;
    }
}

// Equality covers source, number and payload, so comparing two lists shows that two nodes
// delivered the same messages in the same order under the same numbers.
struct Delivered {
    UUID    source;
    int64_t to_seq;
    std::string payload;
    bool operator==(const Delivered& o) const
    {
        return source == o.source && to_seq == o.to_seq && payload == o.payload;
    }
};

std::vector<Delivered> delivered(const PcNode& n)
{
    std::vector<Delivered> r;
    for (const auto& u : n.top.ups) {
        // The upper layer records views and messages in one list. Entries that carry a view are
        // left out here, and views_of() picks exactly those.
        if (!u.has_view) r.push_back(Delivered{u.source, u.to_seq, std::string(u.payload.begin(), u.payload.end())});
    }
    return r;
}

std::vector<View> views_of(const PcNode& n)
{
    std::vector<View> r;
    for (const auto& u : n.top.ups) {
        if (u.has_view) r.push_back(u.view);
    }
    return r;
}

// Types of the messages a node sent down.
std::vector<int> sent_types(const PcNode& n)
{
    // The record also holds messages that the lower layer refused, so a type in this list was
    // passed down but did not necessarily go out.
    std::vector<int> r;
    for (const auto& d : n.bottom.downs) {
        Message m;
        (void)pc::read_message(d.wire, m);
        r.push_back(m.type());
    }
    return r;
}

// The bytes become the payload and the header area stays empty, so the reader finds the message at
// the start of the payload, as it would a state message.
Datagram bytes_dg(const std::vector<byte_t>& b) { return Datagram(ov::Buffer(b.begin(), b.end())); }

} // namespace

// A macro and not a function, because the trace lasts only until the end of the scope in which it
// is declared.
#define SEED_TRACE(ev) SCOPED_TRACE("seed " + std::to_string((ev).seed()) + " (PC_SIM_SEED)")

TEST(PcProto, ThreeJoinNumberMessagesAlike)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B, C});
    for (const UUID& u : {A, B, C}) ASSERT_EQ(Proto::S_PRIM, ev.node(u).pc.state()) << u;
    expect_prim_agreement(ev, {A, B, C});
    EXPECT_EQ(3, ev.node(A).pc.cluster_weight());

    // Only the lowest UUID sent an install.
    for (const UUID& u : {B, C}) {
        for (int t : sent_types(ev.node(u))) EXPECT_NE(Message::PC_T_INSTALL, t) << u;
    }

    for (int i = 0; i < 20; ++i) {
        for (const UUID& u : {A, B, C}) {
            ASSERT_EQ(0, ev.node(u).top.send(std::to_string(i) + "@" + u.short_str()));
        }
    }
    ev.settle();
    const std::vector<Delivered> a = delivered(ev.node(A));
    // 20 rounds of three senders give 60 messages. The checks below ask for consecutive numbers at
    // A and then for identical lists at B and C.
    ASSERT_EQ(60u, a.size());
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i - 1].to_seq + 1, a[i].to_seq);
    EXPECT_EQ(a, delivered(ev.node(B)));
    EXPECT_EQ(a, delivered(ev.node(C)));
    expect_prim_agreement(ev, {A, B, C});

    // The numbers go on in the next primary component.
    ev.change({{A, B}, {C}});
    EXPECT_EQ(Proto::S_NON_PRIM, ev.node(C).pc.state());
    ASSERT_EQ(0, ev.node(B).top.send("after"));
    ev.settle();
    EXPECT_EQ(a.back().to_seq + 1, delivered(ev.node(A)).back().to_seq);
    EXPECT_EQ(delivered(ev.node(A)), delivered(ev.node(B)));
}

TEST(PcProto, QuorumTable)
{
    // A side stays primary when twice its weight exceeds the total. Two of three pass (4 > 3), two
    // of four do not (4 = 4) unless ignore_sb accepts the exact half, and then both halves stay
    // primary. With weights 3, 1 and 1 the heavy node wins alone (6 > 5).
    struct Case {
        const char*                     name;
        std::vector<UUID>               nodes;
        std::vector<std::string>        uris;
        std::vector<std::vector<UUID> > split;
        // Nodes that leave gracefully no longer count in the total. In the row with one left and
        // one lost, C's leave brings four down to three, and A and B hold 4 > 3. Had C been lost
        // like D, they would have only 4 = 4.
        std::set<UUID>                  leaving;
        std::set<UUID>                  prim_after;
    } cases[] = {
        {"3: one partitioned away", {A, B, C}, {}, {{A, B}, {C}}, {}, {A, B}},
        {"3: two partitioned away", {A, B, C}, {}, {{A}, {B}, {C}}, {}, {}},
        {"4: two and two", {A, B, C, D}, {}, {{A, B}, {C, D}}, {}, {}},
        {"4: two and two, ignore_sb",
         {A, B, C, D},
         {"pc://?pc.ignore_sb=true", "pc://?pc.ignore_sb=true", "pc://?pc.ignore_sb=true",
          "pc://?pc.ignore_sb=true"},
         {{A, B}, {C, D}},
         {},
         {A, B, C, D}},
        {"4: one left gracefully, one lost", {A, B, C, D}, {}, {{A, B}}, {C}, {A, B}},
        {"weights 3,1,1: heavy node alone",
         {A, B, C},
         {"pc://?pc.weight=3", "pc://?pc.weight=1", "pc://?pc.weight=1"},
         {{A}, {B, C}},
         {},
         {A}},
        {"weights 1,1,3: two light nodes",
         {A, B, C},
         {"pc://?pc.weight=1", "pc://?pc.weight=1", "pc://?pc.weight=3"},
         {{A, B}, {C}},
         {},
         {C}},
        {"ignore_quorum keeps a single node",
         {A, B, C},
         {"pc://?pc.ignore_quorum=true", "pc://", "pc://"},
         {{A}, {B}, {C}},
         {},
         {A}},
    };
    for (const Case& c : cases) {
        VirtualEvs ev(test_seed());
        SEED_TRACE(ev);
        SCOPED_TRACE(c.name);
        form(ev, c.nodes, c.uris);
        for (const UUID& u : c.nodes) ASSERT_EQ(Proto::S_PRIM, ev.node(u).pc.state());
        for (const UUID& u : c.leaving) ev.crash(u);
        for (const UUID& u : c.nodes) {
            bool in_split = false;
            for (const auto& g : c.split) in_split = in_split || std::count(g.begin(), g.end(), u);
            // A node that is neither in a group nor leaving is lost without notice, so it still
            // counts against the survivors. In this table that applies to D in the row with one
            // left and one lost.
            if (!in_split && !c.leaving.count(u)) ev.crash(u);
        }
        ev.change(c.split, c.leaving);
        for (const auto& g : c.split) {
            for (const UUID& u : g) {
                EXPECT_EQ(c.prim_after.count(u) ? Proto::S_PRIM : Proto::S_NON_PRIM, ev.node(u).pc.state()) << u;
                // Losing quorum is a normal outcome and must not end in an exception, so the
                // recorded failure has to be empty on both sides of the split.
                EXPECT_TRUE(ev.node(u).failure.empty()) << ev.node(u).failure;
            }
            expect_prim_agreement(ev, g);
        }
    }
}

TEST(PcProto, ClosingNodeTakesNonPrimaryPathEvenIgnoringQuorum)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B, C}, {"pc://?pc.ignore_quorum=true&pc.ignore_sb=true"});
    // With both ignore options on, A would pass the quorum check even alone. Closing must still
    // take it out of the primary component, so the last view handed up is non-primary.
    ev.leave(A);
    EXPECT_EQ(Proto::S_CLOSED, ev.node(A).pc.state());
    const std::vector<View> v = views_of(ev.node(A));
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(V_NON_PRIM, v.back().type());
    EXPECT_EQ(ENOTCONN, ev.node(A).top.send("x"));
}

// Each state is paired with each message type, and the outcome at B is compared with a letter from
// the table.
TEST(PcProto, VerdictTable)
{
    // What each state does with each message type: F fatal, D dropped, A handled.
    const char* table[] = {
        "FFFF", // CLOSED
        "FAFF", // STATES_EXCH
        "FFAF", // INSTALL
        "FFAA", // PRIM
        "FDAA", // TRANS
        "FAAA", // NON_PRIM
    };
    // Rows are indexed by state and columns by type in the order none, state, install, user, so
    // the table must follow both enums. Each pair gets a new group because a fatal message or an
    // accepted install would spoil the node for the next pair.
    for (int st = Proto::S_CLOSED; st < Proto::S_MAX; ++st) {
        for (int type = Message::PC_T_NONE; type < Message::PC_T_MAX; ++type) {
            VirtualEvs ev(test_seed());
            SEED_TRACE(ev);
            SCOPED_TRACE(Proto::to_string(static_cast<Proto::State>(st)) + " type " + std::to_string(type));
            ev.add(A);
            ev.add(B);
            PcNode& b = ev.node(B);
            // Reach the state at B.
            switch (st) {
            case Proto::S_CLOSED: break;
            // Connecting without bootstrap and without any view yet leaves the node non-primary.
            case Proto::S_NON_PRIM: b.pc.connect(false); break;
            case Proto::S_TRANS: ev.start(B, false); break;
            case Proto::S_STATES_EXCH:
                ev.start(A, false);
                ev.start(B, false);
                // The last argument keeps messages queued, so the state messages of A and B are
                // sent but not delivered and B stays in the exchange.
                ev.change({{A, B}}, {}, false);
                break;
            case Proto::S_INSTALL:
            case Proto::S_PRIM:
                ev.start(A, true);
                ev.change({{A}});
                ev.start(B, false);
                ev.change({{A, B}}, {}, false);
                if (st == Proto::S_INSTALL) {
                    // The two state messages only: B waits for A's install.
                    ASSERT_TRUE(ev.deliver_one({A, B}));
                    ASSERT_TRUE(ev.deliver_one({A, B}));
                    // The extra steps cover the case where B is not yet in S_INSTALL after two
                    // deliveries. The loop ends by itself when deliver_one() finds nothing more to
                    // deliver.
                    while (b.pc.state() != Proto::S_INSTALL && ev.deliver_one({A, B})) {}
                } else {
                    ev.settle();
                }
                break;
            }
            // If the setup above missed its state, the verdict would be compared with the wrong
            // row, so this has to stop the test.
            ASSERT_EQ(st, b.pc.state());
            // A message of the type from A (a plain user header for NONE).
            std::vector<byte_t> bytes{0x00, static_cast<byte_t>(type), 0, 0, 1, 0, 0, 0};
            // These two types need a node map after the header. The bare 8 bytes would be dropped
            // as malformed before the state is consulted, and the verdict would not be tested.
            if (type == Message::PC_T_STATE || type == Message::PC_T_INSTALL) {
                Message m(0, static_cast<Message::Type>(type));
                m.node_map().insert_unique(std::make_pair(A, pc::Node()));
                m.node_map().insert_unique(std::make_pair(B, pc::Node()));
                bytes.assign(m.serial_size(), 0);
                m.serialize(bytes.data(), bytes.size(), 0);
            }
            const size_t ups_before = b.top.ups.size();
            const Proto::State before = b.pc.state();
            std::string err;
            // Capturing starts after the setup, so log lines written while reaching the state
            // cannot satisfy the checks below.
            orv_testing::LogCapture logs;
            try {
                if (type == Message::PC_T_NONE) {
                    // The reader refuses type 0 before any verdict: dropped as malformed.
                    b.bottom.send_up(bytes_dg(bytes), ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0));
                } else {
                    b.bottom.send_up(bytes_dg(bytes), ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0));
                }
            } catch (const ov::Exception& e) {
                err = e.what();
            }
            // Column 0 of the table is not consulted: type none gets its own letter because the
            // outcome is a logged drop, not a verdict.
            const char want = type == Message::PC_T_NONE ? 'N' : table[st][type];
            switch (want) {
            case 'N':
                EXPECT_TRUE(err.empty()) << err;
                // A's message in B's first transitional view is a non-member's, dropped unread.
                EXPECT_TRUE(logs.contains("Bad type value: 0") || logs.contains("dropping message from non-member"));
                break;
            case 'F': EXPECT_NE(std::string::npos, err.find("Invalid input, message ")) << err; break;
            case 'D':
                EXPECT_TRUE(err.empty()) << err;
                EXPECT_EQ(before, b.pc.state());
                EXPECT_EQ(ups_before, b.top.ups.size());
                break;
            // This shows only that the verdict let the message through. The hand-made node map may
            // still fail a later check, so another exception is accepted here.
            case 'A': EXPECT_EQ(std::string::npos, err.find("Invalid input")) << err; break;
            }
        }
    }
}

TEST(PcProto, ConflictingPrimaryViews)
{
    for (bool npvo : {false, true}) {
        VirtualEvs ev(test_seed());
        SEED_TRACE(ev);
        SCOPED_TRACE(npvo ? "npvo" : "no npvo");
        const std::string uri = npvo ? "pc://?pc.npvo=true" : "pc://";
        ev.add(A, uri);
        ev.add(B, uri);
        ev.start(A, true);
        ev.change({{A}});
        // Both nodes bootstrap on their own, which gives two primary views that know nothing of
        // each other. The merge below lets them meet in the state exchange.
        ev.start(B, true);
        ev.change({{B}});
        ASSERT_EQ(Proto::S_PRIM, ev.node(A).pc.state());
        ASSERT_EQ(Proto::S_PRIM, ev.node(B).pc.state());
        // Which side loses depends on the age of the views, so the test makes sure that A's is the
        // older one before it names a loser.
        ASSERT_TRUE(ev.node(A).pc.pc_view().id() < ev.node(B).pc.pc_view().id());
        ev.change({{A, B}});
        // The older view (A) loses without npvo, the newer one (B) with it.
        const UUID& loser  = npvo ? B : A;
        const UUID& winner = npvo ? A : B;
        EXPECT_NE(std::string::npos,
                  ev.node(loser).failure.find(std::string("aborting due to conflicting prims: ") +
                                              (npvo ? "newer" : "older")))
            << ev.node(loser).failure;
        EXPECT_TRUE(ev.node(winner).failure.empty()) << ev.node(winner).failure;
        // The ignored message is never stored: the exchange does not complete.
        EXPECT_EQ(Proto::S_STATES_EXCH, ev.node(winner).pc.state());
    }
}

TEST(PcProto, ReBootstrapFromPartitionedPieces)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B, C});
    // A few messages move to_seq away from its starting value, so the comparison at the end can
    // tell numbers carried on from numbers begun anew.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, ev.node(B).top.send("m"));
    ev.settle();
    const int64_t tos = ev.node(A).pc.to_seq();
    ev.change({{A}, {B}, {C}});
    for (const UUID& u : {A, B, C}) ASSERT_EQ(Proto::S_NON_PRIM, ev.node(u).pc.state());
    // Two of three would be a majority, but a re-bootstrap asks for more: the members of the last
    // primary view must be present, and C is not.
    ev.change({{A, B}});
    for (const UUID& u : {A, B}) EXPECT_EQ(Proto::S_NON_PRIM, ev.node(u).pc.state()) << "C is missing";
    ev.change({{A, B, C}});
    for (const UUID& u : {A, B, C}) EXPECT_EQ(Proto::S_PRIM, ev.node(u).pc.state());
    expect_prim_agreement(ev, {A, B, C});
    // The re-formed component keeps the number reached before the split, also at C, which came
    // back last.
    EXPECT_EQ(tos, ev.node(C).pc.to_seq());
}

// A member of the last primary view back from its saved view knows nothing of the
// numbers it gave in that view after the others went non-primary: no re-bootstrap with it.
TEST(PcProto, MemberBackFromItsSavedViewBlocksReBootstrap)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B});
    ASSERT_EQ(0, ev.node(B).top.send("m"));
    ev.settle();
    View saved;
    // Each match overwrites the one before, so the last primary view handed up at B remains, the
    // one that has both A and B as members.
    for (const View& v : views_of(ev.node(B))) {
        if (v.type() == V_PRIM) saved = v;
    }
    ev.change({{A}, {B}});
    ASSERT_EQ(Proto::S_NON_PRIM, ev.node(A).pc.state());
    ev.crash(B);
    // B comes back under the same UUID with the saved view but without its earlier state. A did
    // not restart, so this is not the case where a whole group returns from saved views and may be
    // promoted.
    ev.add(B, "pc://", &saved);
    ev.start(B, false);
    orv_testing::LogCapture logs;
    ev.change({{A, B}});
    for (const UUID& u : {A, B}) EXPECT_EQ(Proto::S_NON_PRIM, ev.node(u).pc.state()) << u;
    EXPECT_TRUE(logs.contains("of the last primary view restarted since, unable to rebootstrap new prim"));
}

TEST(PcProto, EvictedNodeDoesNotBlockReBootstrap)
{
    for (bool evict : {false, true}) {
        VirtualEvs ev(test_seed());
        SEED_TRACE(ev);
        form(ev, {A, B});
        ev.change({{A}, {B}});
        ASSERT_EQ(Proto::S_NON_PRIM, ev.node(A).pc.state());
        ev.crash(B);
        // Eviction is recorded at A's lower layer before the next view change. B is gone in both
        // runs, and only in the evicted one may A stop waiting for it and become primary again
        // alone.
        if (evict) ev.node(A).bottom.evict(B);
        ev.change({{A}});
        EXPECT_EQ(evict ? Proto::S_PRIM : Proto::S_NON_PRIM, ev.node(A).pc.state()) << evict;
    }
}

TEST(PcProto, InstallInTransitionalViewMarksUnknownAndBlocksReBootstrap)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B});
    ev.add(D);
    ev.add(E);
    ev.start(D, false);
    ev.start(E, false);
    ev.change({{A, B, D, E}}, {}, false);
    // All four state messages, not the install.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ev.deliver_one({A, B, D, E}));
    ASSERT_EQ(Proto::S_INSTALL, ev.node(A).pc.state());
    // The install goes out in the transitional view of A and B only.
    orv_testing::LogCapture logs;
    // The install names four members, but A and B handle it in a transitional view that lacks D
    // and E. A and B therefore end non-primary and mark the absent ones as unknown.
    ev.change({{A, B}, {D, E}});
    EXPECT_TRUE(logs.contains("Trans install leads to non-prim"));
    for (const UUID& u : {A, B, D, E}) {
        EXPECT_EQ(Proto::S_NON_PRIM, ev.node(u).pc.state()) << u;
        EXPECT_TRUE(ev.node(u).failure.empty()) << ev.node(u).failure;
    }
    EXPECT_TRUE(pc::NodeMap::value(ev.node(A).pc.instances().find_checked(D)).un());
    logs.clear();
    // Both members of the old primary component are together again, which would otherwise be
    // enough. The records of D and E still have un set, and that alone keeps the group from
    // forming anew.
    ev.change({{A, B}});
    EXPECT_EQ(Proto::S_NON_PRIM, ev.node(A).pc.state());
    EXPECT_TRUE(logs.contains("are still in unknown state, unable to rebootstrap new prim"));
}

TEST(PcProto, SendingGatesMtuAndNumbering)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    ev.add(A);
    ev.add(B);
    EXPECT_EQ(ENOTCONN, ev.node(A).top.send("x")); // CLOSED
    ev.start(A, true);
    ev.change({{A}});
    ev.start(B, false);
    EXPECT_EQ(EAGAIN, ev.node(B).top.send("x")); // TRANS: its first view came
    ev.change({{A, B}}, {}, false);
    // A is back in the state exchange, so sending is refused with EAGAIN, which says try again,
    // unlike the ENOTCONN of a closed node. A refused send uses up no number.
    EXPECT_EQ(EAGAIN, ev.node(A).top.send("x"));
    EXPECT_EQ(0u, ev.node(A).pc.last_sent_seq());
    ev.settle();
    ASSERT_EQ(Proto::S_PRIM, ev.node(B).pc.state());

    PcNode& b = ev.node(B);
    b.pc.set_mtu(100);
    // The limit applies to the user's bytes without the 8 byte message header: 100 bytes pass at
    // an MTU of 100 and 101 do not.
    EXPECT_EQ(0, b.top.send(std::string(100, 'x')));
    EXPECT_EQ(EMSGSIZE, b.top.send(std::string(101, 'x')));
    EXPECT_EQ(1u, b.pc.last_sent_seq());
    // Only safe messages take a new number. This one goes out with the number of the last safe
    // message, 1, and leaves the counter alone.
    EXPECT_EQ(0, b.top.send("agreed", ProtoDownMeta(0, O_AGREED)));
    EXPECT_EQ(1u, b.pc.last_sent_seq());
    EXPECT_EQ(0, b.top.send("s"));
    EXPECT_EQ(2u, b.pc.last_sent_seq());
    // A refused pass-down keeps the number for the next send.
    b.bottom.result = EAGAIN;
    EXPECT_EQ(EAGAIN, b.top.send("s"));
    EXPECT_EQ(2u, b.pc.last_sent_seq());
    b.bottom.result = 0;
    std::vector<uint32_t> seqs;
    for (const auto& d : b.bottom.downs) {
        Message m;
        (void)pc::read_message(d.wire, m);
        if (m.type() == Message::PC_T_USER) seqs.push_back(m.seq());
    }
    // First safe message, agreed message, second safe message, refused message. The refused one
    // carried 3, but last_sent_seq stayed at 2, so the next send would use 3 again and receivers
    // would see no gap.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 2, 3}), seqs); // the refused one was recorded too
    ev.settle();
    EXPECT_EQ(delivered(ev.node(A)), delivered(b));
}

TEST(PcProto, GapInSafeSequenceIsFatal)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, ev.node(B).top.send("m"));
    ev.settle();
    ov::Buffer b(8);
    // B has sent numbers 1 to 4, so A expects 5 from it. A message with 6 means that one was lost,
    // and going on would let the members' numbering drift apart.
    pc::UserMessage(0, 6).serialize(b.data(), b.size(), 0);
    try {
        ev.node(A).bottom.send_up(Datagram(b), ProtoUpMeta(B, ViewId(), nullptr, 0, O_SAFE, 9));
        ADD_FAILURE();
    } catch (const ov::Exception& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("gap in message sequence: source=" + B.short_str() +
                                             " expected_seq=5 seq=6"))
            << e.what();
    }
}

TEST(PcProto, NonPrimaryDeliversWithoutNumbersAndDropsNonMembersInTrans)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B, C});
    ASSERT_EQ(0, ev.node(A).top.send("late"));
    // A's message is pending when C is cut off alone: C gets A's message in a
    // transitional view where A is no member only if A is absent; here both see it.
    ev.change({{A, B}, {C}});
    ov::Buffer b(8);
    pc::UserMessage(0, 1).serialize(b.data(), b.size(), 0);
    PcNode& c = ev.node(C);
    ASSERT_EQ(Proto::S_NON_PRIM, c.pc.state());
    const size_t before = delivered(c).size();
    // C is the only member of its view, so the message must name C as its source to be accepted.
    // It is delivered with -1, since numbers are given only in a primary component.
    c.bottom.send_up(Datagram(b), ProtoUpMeta(C, ViewId(), nullptr, 0, O_SAFE, 0));
    ASSERT_EQ(before + 1, delivered(c).size());
    EXPECT_EQ(-1, delivered(c).back().to_seq);
    // A non-member's message outside a transitional view is dropped, whatever its kind.
    orv_testing::LogCapture log;
    EXPECT_NO_THROW(c.bottom.send_up(Datagram(b), ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0)));
    EXPECT_EQ(before + 1, delivered(c).size());
    EXPECT_TRUE(log.contains("dropping message from non-member"));
    // In this state the verdict table accepts a state message, so the drop must come from the
    // source not being a member.
    Message state(0, Message::PC_T_STATE);
    state.node_map().insert_unique(std::make_pair(A, pc::Node()));
    std::vector<byte_t> sb(state.serial_size());
    state.serialize(sb.data(), sb.size(), 0);
    EXPECT_NO_THROW(c.bottom.send_up(bytes_dg(sb), ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0)));
    EXPECT_EQ(Proto::S_NON_PRIM, c.pc.state());
    PcNode& a = ev.node(A);
    ASSERT_EQ(Proto::S_PRIM, a.pc.state());
    // The same rule holds in a primary component. There a state message would be fatal by the
    // verdict table, so the source has to be checked before the verdict.
    EXPECT_NO_THROW(a.bottom.send_up(bytes_dg(sb), ProtoUpMeta(E, ViewId(), nullptr, 0, O_SAFE, 0)));
    EXPECT_EQ(Proto::S_PRIM, a.pc.state());
}

TEST(PcProto, RestoredViewPromotion)
{
    // The saved view names three members. Promotion needs all three back, each with this same view
    // as its last primary one.
    View saved(0, ViewId(V_PRIM, A, 7));
    saved.add_member(A);
    saved.add_member(B);
    saved.add_member(C);
    // C is in this view too, but its id differs, so in the third row C takes part with another
    // history and the group may not be promoted.
    View other(0, ViewId(V_PRIM, D, 3));
    other.add_member(C);
    struct Case {
        const char*                     name;
        std::vector<std::vector<UUID> > group;
        bool                            c_other;
        bool                            prim;
    } cases[] = {
        {"all back", {{A, B, C}}, false, true},
        {"one missing", {{A, B}}, false, false},
        {"one with another last primary view", {{A, B, C}}, true, false},
    };
    for (const Case& c : cases) {
        VirtualEvs ev(test_seed());
        SEED_TRACE(ev);
        SCOPED_TRACE(c.name);
        View sa(saved), sb(saved), sc(c.c_other ? other : saved);
        ev.add(A, "pc://", &sa);
        ev.add(B, "pc://", &sb);
        ev.add(C, "pc://", &sc);
        // No node bootstraps, so a primary component can arise only from the restored views.
        for (const UUID& u : {A, B, C}) ev.start(u, false);
        ev.change(c.group);
        for (const UUID& u : c.group.front()) {
            EXPECT_EQ(c.prim ? Proto::S_PRIM : Proto::S_NON_PRIM, ev.node(u).pc.state()) << u;
            // The restored view is given up once the node is primary and kept as long as it is
            // not, so a later view change can still use it.
            EXPECT_EQ(c.prim, ev.node(u).pc.restored_view() == nullptr) << u;
        }
        if (c.prim) {
            expect_prim_agreement(ev, {A, B, C});
            EXPECT_TRUE(views_of(ev.node(B)).back().is_bootstrap());
        }
    }
}

TEST(PcProto, MalformedMessagesAreDroppedEverywhere)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    form(ev, {A, B, C});
    pc::StateMessage dup(0);
    dup.node_map().insert_unique(std::make_pair(A, pc::Node()));
    dup.node_map().insert_unique(std::make_pair(B, pc::Node()));
    std::vector<byte_t> dupb(dup.serial_size());
    dup.serialize(dupb.data(), dupb.size(), 0);
    // The first record's UUID at bytes 12 to 27 is copied over the second's at 64, which leaves a
    // count of two with one UUID in both records.
    std::copy(dupb.begin() + 12, dupb.begin() + 28, dupb.begin() + 12 + 52);
    const std::vector<std::vector<byte_t> > bad{
        {0x00, 0x03, 0x00},                   // short
        {0x00, 0x07, 0, 0, 1, 0, 0, 0},       // bad type
        {0x00, 0x01, 0, 0, 0, 0, 0, 0, 9, 0}, // count without records
        dupb,                                 // a UUID twice
    };
    for (const auto& bytes : bad) {
        for (const UUID& u : {A, B, C}) {
            // The source A is a member of the view, so the message is dropped for its content and
            // not for its sender. The state must stay primary at each node.
            EXPECT_NO_THROW(ev.node(u).bottom.send_up(bytes_dg(bytes),
                                                      ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0)));
            EXPECT_EQ(Proto::S_PRIM, ev.node(u).pc.state());
        }
    }
    // An unsupported version: dropped in a primary component, fatal outside one.
    const std::vector<byte_t> v2{0x02, 0x03, 0, 0, 1, 0, 0, 0};
    EXPECT_NO_THROW(ev.node(A).bottom.send_up(bytes_dg(v2), ProtoUpMeta(B, ViewId(), nullptr, 0, O_SAFE, 0)));
    ev.change({{A, B}, {C}});
    try {
        // C is alone in its view after the split. The message has to name C as its source, or it
        // would be dropped as a non-member's before the version is looked at.
        ev.node(C).bottom.send_up(bytes_dg(v2), ProtoUpMeta(C, ViewId(), nullptr, 0, O_SAFE, 0));
        ADD_FAILURE();
    } catch (const ov::Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Unsupported protocol varsion: 2"))
            << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find(" terminating")) << e.what();
    }
}

TEST(PcProto, ChecksumVerifiedOnlyWhenOn)
{
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    // A and B have the checksum on and C has it off. C must still be able to read messages that
    // carry one.
    form(ev, {A, B, C}, {"pc://?pc.checksum=true", "pc://?pc.checksum=true", "pc://"});
    ASSERT_EQ(0, ev.node(A).top.send("payload"));
    ev.settle();
    for (const UUID& u : {A, B, C}) EXPECT_EQ("payload", delivered(ev.node(u)).back().payload) << u;

    // A damaged payload: fatal at a checking node, taken unchecked at C.
    ASSERT_EQ(0, ev.node(A).top.send("payload"));
    // A copy of what A passed down, so it stays valid when the record is removed below.
    Datagram wire = ev.node(A).bottom.downs.back().wire;
    // One flipped bit in the last payload byte leaves the header and the length intact, so only
    // the checksum can notice the change.
    wire.mutable_payload().back() ^= 1;
    ev.node(A).bottom.downs.pop_back();
    EXPECT_NO_THROW(ev.node(C).bottom.send_up(wire, ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0)));
    try {
        ev.node(B).bottom.send_up(wire, ProtoUpMeta(A, ViewId(), nullptr, 0, O_SAFE, 0));
        ADD_FAILURE();
    } catch (const ov::Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Message checksum failed"));
    }
}

TEST(PcProto, RecordWithoutWeightCountsNothingInClusterWeight)
{
    // A peer whose state reports no weight (-1) joins a lone primary node.
    VirtualEvs ev(test_seed());
    SEED_TRACE(ev);
    ev.add(A, "pc://?pc.weight=2");
    ev.start(A, true);
    ev.change({{A}});
    PcNode& a = ev.node(A);
    ASSERT_EQ(Proto::S_PRIM, a.pc.state());
    ASSERT_EQ(2, a.pc.cluster_weight());

    const UUID X = pc_uuid(0x70);
    // The lower layer announces a change with a transitional view of the old members, followed by
    // the new regular view. The test plays that role by hand because X has no node behind it.
    View tv(0, ViewId(V_TRANS, a.pc.current_view().id()));
    tv.add_member(A);
    a.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &tv));
    View rv(0, ViewId(V_REG, A, 50));
    rv.add_member(A);
    rv.add_member(X);
    a.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &rv));
    ASSERT_EQ(Proto::S_STATES_EXCH, a.pc.state());

    // Hands A's last message back to A, as the group would with a sender's own messages. It takes
    // whatever was passed down last, so it must be called right after the step that made A send.
    auto deliver_own_last = [&]() {
        const Datagram own = a.bottom.downs.back().wire;
        a.bottom.send_up(own, ProtoUpMeta(A, rv.id(), nullptr, 0xff, O_SAFE, 0));
    };
    deliver_own_last(); // A's state
    pc::StateMessage xs(0);
    // A default record has weight -1. Its word on the wire has no weight bit, so A learns of X
    // without learning a weight.
    xs.node_map().insert_unique(std::make_pair(X, pc::Node()));
    ov::Buffer buf(xs.serial_size());
    xs.serialize(buf.data(), buf.size(), 0);
    a.bottom.send_up(Datagram(buf), ProtoUpMeta(X, rv.id(), nullptr, 0xff, O_SAFE, 0));
    // Both states are in. A has the lower UUID and has sent the install, which is now the last
    // message it passed down.
    ASSERT_EQ(Proto::S_INSTALL, a.pc.state());
    deliver_own_last(); // A's install
    ASSERT_EQ(Proto::S_PRIM, a.pc.state());
    EXPECT_EQ(2u, a.pc.pc_view().members().size());
    // A's own 2 and nothing for X. Adding X's -1 as a number would give 1.
    EXPECT_EQ(2, a.pc.cluster_weight());

    // The record without a weight switches quorum to node counts: by weight A alone
    // would keep it (2 x 2 > 2), by count it does not (2 x 1 = 2).
    View alone(0, ViewId(V_TRANS, rv.id()));
    alone.add_member(A);
    EXPECT_FALSE(a.pc.have_quorum(alone, a.pc.pc_view()));
    // The same view now goes through the normal path, to show that the answer of have_quorum()
    // decides which view is handed up.
    a.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &alone));
    EXPECT_EQ(V_NON_PRIM, views_of(a).back().type());
}

// The install of a re-formed view is pending when the two members split: with
// "pc.ignore_sb" (an even split) or "pc.ignore_quorum" each half keeps the primary
// component as the option says, and the install that comes in the transitional view
// without quorum is no fatal error.
TEST(PcProto, InstallInTransitionalViewWithoutQuorumUnderIgnoreOptions)
{
    for (const char* opt : {"pc://?pc.ignore_sb=true", "pc://?pc.ignore_quorum=true"}) {
        VirtualEvs ev(test_seed());
        SEED_TRACE(ev);
        SCOPED_TRACE(opt);
        form(ev, {A, B}, {opt, opt});
        ASSERT_EQ(Proto::S_PRIM, ev.node(A).pc.state());
        // The same two members form a view again and messages are held back, so the split can be
        // placed between the state messages and the install.
        ev.change({{A, B}}, {}, false);
        // Both state messages, not the install.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(ev.deliver_one({A, B}));
        ASSERT_EQ(Proto::S_INSTALL, ev.node(A).pc.state());
        // The install is then handled in a transitional view of one node out of two. Twice 1 is
        // not more than 2, so there is no plain quorum and only the option keeps each half
        // primary.
        ev.change({{A}, {B}});
        for (const UUID& u : {A, B}) {
            EXPECT_TRUE(ev.node(u).failure.empty()) << u << ": " << ev.node(u).failure;
            EXPECT_EQ(Proto::S_PRIM, ev.node(u).pc.state()) << u;
        }
        // Being in S_PRIM is not enough: a message sent by A alone must also come back up, which
        // shows that the data path still works after the unusual install.
        ASSERT_EQ(0, ev.node(A).top.send("alone"));
        ev.settle();
        EXPECT_EQ("alone", delivered(ev.node(A)).back().payload);
    }
}

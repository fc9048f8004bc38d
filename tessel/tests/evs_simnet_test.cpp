// EVS machines held in one view on the simulated network: scenarios under loss,
// duplication, reordering and a stalled member, checked for the delivery properties;
// exact replay of a seed; the network's own mechanics; and the checkers themselves on
// hand-made records that break each property.
//
// Replay a failing seed: EVS_SIM_SEED=<seed> tessel_evs_simnet_test, or --seed=<seed>.
// Many seeds: EVS_SIM_SEEDS=<first>:<count>.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>

#include "support/evs_checkers.hpp"
#include "support/evs_simnet.hpp"

using tessel::Order;
using tessel::UUID;
using tessel::View;
using tessel::ViewId;
using namespace tessel::evs;
using namespace tessel::evs::sim;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

// One millisecond in nanoseconds, the unit of Period's integer constructor and of the link latency
// and jitter.
const long long ms = 1000000LL;

// One row of the scenario table. Loss, duplication and reordering are fractions, so 0.05 is 5 %.
// The message count is the number planned, and all_delivered compares it with the number accepted.
struct Scenario {
    const char* name;
    int         nodes;
    LinkMode    mode;
    double      loss;
    double      dup;
    double      reorder;
    bool        stall; // node 1 stalls for 3 s in the middle of the traffic
    int         messages;
};

// EAGAIN means the machine takes no message at the moment, so the same one is tried again 10 ms of
// simulated time later, until it is accepted. Another error is dropped here, but it does not go
// unnoticed: the accepted count then stays below the planned one and the scenario times out.
void send_or_retry(SimNet& net, int n, size_t len, Order order)
{
    if (net.send(n, len, order) == EAGAIN) {
        net.at(net.now() + Period(10 * ms), n, [&net, n, len, order] { send_or_retry(net, n, len, order); });
    }
}

Order pick_order(Rng& rng)
{
    // Out of 20 equally likely values, 0 to 7 give safe (40 %), 8 to 13 agreed (30 %), 14 to 17
    // FIFO (20 %), and 18 and 19 local-causal (10 %).
    uint64_t const r = rng.below(20);
    if (r < 8) return tessel::O_SAFE;
    if (r < 14) return tessel::O_AGREED;
    if (r < 18) return tessel::O_FIFO;
    return tessel::O_LOCAL_CAUSAL;
}

// Sets the scenario up on net: nodes, links, one view, the traffic and the faults.
void set_up(SimNet& net, const Scenario& sc)
{
    for (int i = 0; i < sc.nodes; ++i) (void)net.add_node();
    LinkParams p;
    p.latency_ns = 1 * ms;
    p.jitter_ns  = 2 * ms;
    p.loss       = sc.loss;
    p.dup        = sc.dup;
    p.reorder    = sc.reorder;
    net.set_mode(sc.mode);
    net.set_all_links(p);
    std::vector<int> all;
    for (int i = 0; i < sc.nodes; ++i) all.push_back(i);
    net.install_view(all);

    Date const start = net.now();
    // The traffic is drawn from the network's own generator, so the seed fixes both the plan and
    // the faults. Time, node, length and order are drawn in separate statements because C++ leaves
    // the evaluation order of function arguments open. Adding, removing or moving a draw changes
    // what a given seed replays.
    Rng&       rng   = net.rng();
    for (int k = 0; k < sc.messages; ++k) {
        Date const   t     = start + Period(rng.between(0, 2000) * ms);
        int const    n     = static_cast<int>(rng.below(static_cast<uint64_t>(sc.nodes)));
        size_t const len   = static_cast<size_t>(rng.between(20, 7800));
        Order const  order = pick_order(rng);
        // The closure runs later, during the simulation. It therefore holds the drawn values by
        // copy, while net is held by reference and has to outlive its pending events.
        net.at(t, n, [&net, n, len, order] { send_or_retry(net, n, len, order); });
    }
    // The stall lasts from 0.5 s to 3.5 s after the start, beyond the last planned send at 2 s.
    // What node 1 was to send in that span waits, as a stalled node runs nothing.
    if (sc.stall) net.at(start + Period(500 * ms), -1, [&net] { net.stall(1, Period("PT3S")); });
}

// Counts deliveries summed over the nodes, without the view entries: one message delivered by
// three nodes counts three times.
size_t deliveries(const SimNet& net)
{
    size_t n = 0;
    for (const auto& r : net.records()) {
        for (const Entry& e : r->entries) n += e.is_view ? 0 : 1;
    }
    return n;
}

// Every planned message was accepted, and every live node delivered every ordered
// message and its own local-causal ones.
bool all_delivered(const SimNet& net, int planned)
{
    size_t accepted = 0, ordered = 0;
    for (const auto& r : net.records()) {
        accepted += r->sends.size();
        for (const Send& s : r->sends) ordered += s.order == tessel::O_LOCAL_CAUSAL ? 0 : 1;
    }
    // This test has to come first. Before the first send no message is ordered and each node has
    // just its view entry, so the comparison below would already hold.
    if (accepted != static_cast<size_t>(planned)) return false;
    for (const auto& r : net.records()) {
        if (r->crashed) continue;
        // With 10 accepted messages, one of them a local-causal one of node 0, ordered is 9: node
        // 0 must have 9 + 1 + 1 = 11 entries and the others 10. The comparison is exact, so a
        // duplicate or a second view makes the run time out instead of passing.
        size_t want = ordered + 1; // and the view
        for (const Send& s : r->sends) want += s.order == tessel::O_LOCAL_CAUSAL ? 1 : 0;
        if (r->entries.size() != want) return false;
    }
    return true;
}

// SeedReplaysExactly takes its scenario from here by index 2, so a row put in before that one
// changes what it replays.
const Scenario scenarios[] = {
    {"3 nodes, stream links", 3, LinkMode::Stream, 0.0, 0.0, 0.0, false, 150},
    {"4 nodes, 1% loss", 4, LinkMode::Datagram, 0.01, 0.01, 0.02, false, 150},
    {"5 nodes, 5% loss, duplication, reordering", 5, LinkMode::Datagram, 0.05, 0.03, 0.05, false, 150},
    {"3 nodes, 3% loss, stalled member", 3, LinkMode::Datagram, 0.03, 0.01, 0.02, true, 120},
    {"4 nodes, stream links, stalled member", 4, LinkMode::Stream, 0.0, 0.0, 0.0, true, 120},
};

} // namespace

TEST(EvsSimNet, ScenariosKeepTheDeliveryProperties)
{
    for (const Scenario& sc : scenarios) {
        for (uint64_t seed : seeds_or({1, 2, 3, 0x5eed})) {
            SimNet net(seed, sc.name);
            set_up(net, sc);
            // Stops as soon as everything is delivered and gives up after 120 s of simulated time.
            // The condition ends the run at the exact count, so a surplus delivery could show up
            // only in the extra time that follows, and the checkers run after it.
            bool const done = net.run_while_not([&] { return all_delivered(net, sc.messages); },
                                                Period("PT120S"));
            net.run_for(Period("PT2S")); // nothing more may arrive
            std::vector<Violation> const v = check_all(net);
            EXPECT_TRUE(done) << net.report("everything delivered", "not within 120 s");
            EXPECT_TRUE(v.empty()) << failure_text(net, v);
            // A lossy scenario proves something only if datagrams were in fact lost and resent, so
            // both counters have to be above zero.
            if (sc.loss > 0) {
                EXPECT_GT(net.retransmitted(), 0)
                    << net.report("retransmission under loss", "nothing was retransmitted");
                EXPECT_GT(net.datagrams_lost(), 0u) << net.report("loss", "nothing was lost");
            }
        }
    }
}

TEST(EvsSimNet, SeedReplaysExactly)
{
    const Scenario& sc = scenarios[2];
    auto run = [&](uint64_t seed) {
        SimNet net(seed, sc.name);
        set_up(net, sc);
        // A fixed span, not a run until completion, so that both runs cover the same simulated
        // time whatever was delivered.
        net.run_for(Period("PT10S"));
        return std::make_pair(net.log_hash(), deliveries(net));
    };
    auto const a = run(42);
    auto const b = run(42);
    EXPECT_EQ(a, b);
    // Only the hashes are compared here, since two seeds may well end with the same number of
    // deliveries.
    EXPECT_NE(a.first, run(43).first);
}

TEST(EvsSimNet, GeneratorIsOurOwnAndBounded)
{
    // a and b must stay in step to be compared draw by draw, so the bounded draws come from a
    // third generator.
    Rng a(7), b(7), d(7);
    std::set<uint64_t> values;
    for (int i = 0; i < 1000; ++i) {
        uint64_t const x = a.next();
        EXPECT_EQ(x, b.next());
        values.insert(x);
        EXPECT_LT(d.below(10), 10u);
        int64_t const y = d.between(-3, 3);
        EXPECT_TRUE(y >= -3 && y <= 3);
        double const u = d.unit();
        EXPECT_TRUE(u >= 0.0 && u < 1.0);
    }
    EXPECT_EQ(1000u, values.size());
    EXPECT_NE(Rng(7).next(), Rng(8).next());
    // The same sequence on every standard library.
    EXPECT_EQ(0x99ec5f36cb75f2b4ULL, Rng(0).next());
    EXPECT_FALSE(d.chance(0.0));
    EXPECT_TRUE(d.chance(1.0));
}

TEST(EvsSimNet, NodeUuidsComeFromTheSeedWithDistinctTimeFields)
{
    // Nine nodes are created three times, twice from seed 11 and once from seed 12. Each network
    // lives in its own block and is gone before the next one is built.
    std::vector<UUID> first, again, other;
    {
        SimNet net(11, "uuids");
        for (int i = 0; i < 9; ++i) first.push_back(net.uuid(net.add_node()));
    }
    {
        SimNet net(11, "uuids");
        for (int i = 0; i < 9; ++i) again.push_back(net.uuid(net.add_node()));
    }
    {
        SimNet net(12, "uuids");
        for (int i = 0; i < 9; ++i) other.push_back(net.uuid(net.add_node()));
    }
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // The first four bytes, read with the highest first, are the time_low field of a UUID. The set
    // drops repeats, so a size of nine means no two nodes share the field. The high half of byte 6
    // holds the version, and the top two bits of byte 8 hold the variant.
    std::set<uint32_t> time_low;
    for (const UUID& u : first) {
        const uint8_t* d = u.uuid_ptr()->data;
        time_low.insert(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
        EXPECT_EQ(0x10, d[6] & 0xf0); // time-based
        EXPECT_EQ(0x80, d[8] & 0xc0);
    }
    EXPECT_EQ(first.size(), time_low.size());
}

TEST(EvsSimNet, LinksFaultsAndPartitions)
{
    SimNet net(5, "mechanics");
    for (int i = 0; i < 3; ++i) (void)net.add_node();
    net.install_view({0, 1, 2});
    // The entry count of node 1 with just the installed view is the base for the counts below. The
    // steps of this test build on each other in one network, so their order matters.
    size_t const views = net.records()[1]->entries.size();

    // One-way cut: 0 -> 1 loses, 1 -> 0 does not.
    net.partition({{0}, {1, 2}});
    EXPECT_FALSE(net.link_up(0, 1));
    EXPECT_FALSE(net.link_up(1, 0));
    net.heal();
    net.set_link_up(0, 1, false);
    EXPECT_TRUE(net.link_up(1, 0));
    uint64_t const lost = net.datagrams_lost();
    // FIFO order lets node 2 deliver without hearing from node 1; a safe message would have to
    // wait until node 1 had it too. After 20 ms node 2 is one entry ahead, node 1 is unchanged and
    // the loss counter has grown.
    ASSERT_EQ(0, net.send(0, 100, tessel::O_FIFO));
    net.run_for(Period(20 * ms));
    EXPECT_LT(lost, net.datagrams_lost());
    EXPECT_EQ(views, net.records()[1]->entries.size());
    EXPECT_EQ(views + 1, net.records()[2]->entries.size());
    // Once the link is back the keep-alive shows the gap and the message is resent.
    net.set_link_up(0, 1, true);
    net.run_for(Period("PT3S"));
    EXPECT_GE(net.records()[1]->entries.size(), views + 1);
    EXPECT_GT(net.retransmitted(), 0);

    // A stalled node runs nothing until the stall ends, then catches up.
    net.stall(2, Period("PT2S"));
    ASSERT_EQ(0, net.send(0, 100, tessel::O_FIFO));
    // Taken after the send but before time moves on, so the message is still under way. One second
    // later the stall of 2 s still holds; after 3 s in total it is over. Exactly one more entry
    // also shows that the stall caused no view change at node 2.
    size_t const before = net.records()[2]->entries.size();
    net.run_for(Period("PT1S"));
    EXPECT_EQ(before, net.records()[2]->entries.size());
    net.run_for(Period("PT2S"));
    EXPECT_EQ(before + 1, net.records()[2]->entries.size());

    // A crashed node runs nothing any more; a restart gives a fresh closed stack.
    net.crash(2);
    EXPECT_FALSE(net.alive(2));
    size_t const events = net.events_run();
    net.run_for(Period("PT2S"));
    EXPECT_TRUE(net.records()[2]->crashed);
    // Node 2 has stopped, but the simulation goes on with the other nodes, so the event count
    // still rises.
    EXPECT_GT(net.events_run(), events);
    net.restart(2);
    EXPECT_TRUE(net.alive(2));
    EXPECT_EQ(Proto::S_CLOSED, net.proto(2).state());
    // The restart adds a fourth record and leaves the crashed one at index 2, so what the node
    // delivered before the crash stays available to the checkers.
    EXPECT_EQ(4u, net.records().size());
    // The restarted stack is closed and in no view, so a send is refused with ENOTCONN.
    EXPECT_EQ(ENOTCONN, net.send(2, 100, tessel::O_SAFE));
}

// ---- the checkers on records that break one property each ----------------------------------

namespace {

// Hand-made records of two nodes that start in the same regular view. The checkers read records
// alone, so a broken history can be written down without running a machine. Each case adds its
// entries in the order in which the node would have seen them.
struct Fake {
    Fake()
    {
        for (int i = 0; i < 2; ++i) {
            recs.emplace_back(new NodeRecord());
            recs.back()->node = i;
            recs.back()->uuid = UUID(ov_uuid_t{{static_cast<uint8_t>(i + 1)}});
        }
        reg = View(0, ViewId(tessel::V_REG, recs[0]->uuid, 1));
        // Both members have to be in reg before it is recorded, hence the separate loops:
        // otherwise the first node's entry would show a smaller view than the second's.
        for (auto& r : recs) reg.add_member(r->uuid);
        for (auto& r : recs) r->entries.push_back(view_entry(reg));
    }
    static Entry view_entry(const View& v)
    {
        Entry e{};
        e.is_view = true;
        e.view    = v;
        return e;
    }
    // Node `from` sent message h; it is recorded as sent.
    void sent(int from, uint64_t h, Order o = tessel::O_SAFE)
    {
        // The last field is how many entries the sender had at that moment, which places the send
        // among its deliveries. The order of sent() and delivered() calls is therefore part of a
        // case. The view is reg even if the node has moved on.
        recs[from]->sends.push_back(Send{reg.id(), o, h, recs[from]->entries.size()});
    }
    // Puts a delivery into the record of node `at` without asking whether the message was sent,
    // which lets a case invent one. Messages are told apart by h; seq stays 0 unless a case is
    // about the numbers.
    void delivered(int at, int from, uint64_t h, Order o = tessel::O_SAFE, int64_t seq = 0)
    {
        Entry e{};
        e.delivery = Delivery{reg.id(), recs[from]->uuid, o, seq, 0, h, 1};
        recs[at]->entries.push_back(e);
    }
    // Both nodes deliver 1 and 2 of node 0, and 3 of node 1.
    void normal()
    {
        sent(0, 1);
        sent(0, 2);
        sent(1, 3);
        for (int at = 0; at < 2; ++at) {
            delivered(at, 0, 1);
            delivered(at, 0, 2);
            delivered(at, 1, 3);
        }
    }
    // Node `at` leaves reg through a transitional view of `members` into a regular view
    // of both (or only delivers the transitional view).
    void move_on(int at, const std::vector<int>& members, bool regular = true)
    {
        // The transitional view takes its id from reg, and nodes outside `members` are listed as
        // partitioned. The regular view is number 2 with both nodes whatever `members` says, so
        // two calls agree on it even when their transitional views differ.
        View t(0, ViewId(tessel::V_TRANS, reg.id()));
        for (size_t i = 0; i < recs.size(); ++i) {
            if (std::find(members.begin(), members.end(), static_cast<int>(i)) != members.end()) {
                t.add_member(recs[i]->uuid);
            } else {
                t.add_partitioned(recs[i]->uuid);
            }
        }
        recs[at]->entries.push_back(view_entry(t));
        if (!regular) return;
        View r(0, ViewId(tessel::V_REG, recs[0]->uuid, 2));
        for (auto& x : recs) r.add_member(x->uuid);
        recs[at]->entries.push_back(view_entry(r));
    }
    Records recs;
    View    reg;
};

} // namespace

TEST(EvsCheckers, EachPropertyCatchesItsFault)
{
    struct {
        const char*                property;
        std::function<void(Fake&)> make;
    } const cases[] = {
        {"", [](Fake& f) { f.normal(); }},
        {"total order",
         [](Fake& f) {
             // Node 0 delivers 1 before 3 and node 1 delivers 3 before 1.
             f.sent(0, 1);
             f.sent(1, 3);
             f.delivered(0, 0, 1);
             f.delivered(0, 1, 3);
             f.delivered(1, 1, 3);
             f.delivered(1, 0, 1);
         }},
        {"no duplicates",
         [](Fake& f) {
             f.normal();
             f.delivered(1, 1, 3);
         }},
        {"nothing never sent",
         [](Fake& f) {
             f.normal();
             f.delivered(0, 1, 99, tessel::O_LOCAL_CAUSAL);
         }},
        {"per-sender FIFO without holes",
         [](Fake& f) {
             // Message 2 was sent between 1 and 4, but both nodes go straight from 1 to 4. They
             // agree with each other, so the hole shows only against the sender's own list.
             f.sent(0, 1, tessel::O_FIFO);
             f.sent(0, 2, tessel::O_FIFO);
             f.sent(0, 4, tessel::O_FIFO);
             for (int at = 0; at < 2; ++at) {
                 f.delivered(at, 0, 1, tessel::O_FIFO);
                 f.delivered(at, 0, 4, tessel::O_FIFO);
             }
         }},
        {"self-delivery",
         [](Fake& f) {
             f.sent(1, 5, tessel::O_LOCAL_CAUSAL);
         }},
        {"safe delivery",
         [](Fake& f) {
             // Node 0 delivers a safe message that node 1, a member of the same view, has no entry
             // for.
             f.sent(0, 1);
             f.delivered(0, 0, 1);
         }},
        {"self in every view",
         [](Fake& f) {
             View v(0, ViewId(tessel::V_REG, f.recs[0]->uuid, 2));
             v.add_member(f.recs[0]->uuid);
             f.recs[1]->entries.push_back(Fake::view_entry(v));
         }},
        {"views agreed by id",
         [](Fake& f) {
             View v(0, f.reg.id());
             v.add_member(f.recs[1]->uuid);
             f.recs[1]->entries.push_back(Fake::view_entry(v));
         }},
        {"virtual synchrony",
         [](Fake& f) {
             // Both nodes move together into the same transitional view, yet only node 0 delivered
             // the message before it. FIFO order keeps the rule for safe messages out of the case.
             f.sent(0, 1, tessel::O_FIFO);
             f.delivered(0, 0, 1, tessel::O_FIFO);
             View t(0, ViewId(tessel::V_TRANS, f.recs[0]->uuid, 1));
             for (auto& r : f.recs) t.add_member(r->uuid);
             for (auto& r : f.recs) r->entries.push_back(Fake::view_entry(t));
         }},
        {"one sequence through the transitional view",
         [](Fake& f) {
             f.sent(0, 1);
             f.sent(1, 3);
             // The regular view is left out, so the deliveries that follow fall into the
             // transitional view. The two nodes then deliver there in opposite orders.
             for (int at = 0; at < 2; ++at) f.move_on(at, {0, 1}, false);
             f.delivered(0, 0, 1);
             f.delivered(0, 1, 3);
             f.delivered(1, 1, 3);
             f.delivered(1, 0, 1);
         }},
        {"local-causal in sending order",
         [](Fake& f) {
             f.sent(0, 7, tessel::O_LOCAL_CAUSAL);
             f.sent(0, 8, tessel::O_LOCAL_CAUSAL);
             f.delivered(0, 0, 8, tessel::O_LOCAL_CAUSAL);
             f.delivered(0, 0, 7, tessel::O_LOCAL_CAUSAL);
         }},
        {"local-causal after what it waited for",
         [](Fake& f) {
             f.sent(0, 1);
             f.sent(0, 7, tessel::O_LOCAL_CAUSAL);
             // The local-causal message carries number 4, so it had to wait for the safe message
             // with that number, but node 0 delivers it first.
             f.delivered(0, 0, 7, tessel::O_LOCAL_CAUSAL, 4);
             f.delivered(0, 0, 1, tessel::O_SAFE, 4);
             f.delivered(1, 0, 1, tessel::O_SAFE, 4);
         }},
        {"one number per message",
         [](Fake& f) {
             f.sent(0, 1);
             f.delivered(0, 0, 1, tessel::O_SAFE, 0);
             f.delivered(1, 0, 1, tessel::O_SAFE, 1);
         }},
        {"view lists",
         [](Fake& f) {
             View v(0, ViewId(tessel::V_REG, f.recs[0]->uuid, 2));
             for (auto& r : f.recs) v.add_member(r->uuid);
             v.add_joined(f.recs[1]->uuid); // it was a member of the view before
             f.recs[0]->entries.push_back(Fake::view_entry(v));
         }},
        {"moving on together",
         [](Fake& f) {
             // Node 0 takes both nodes through its transitional view, while node 1 lists only
             // itself and has node 0 as partitioned. Both then arrive in the same regular view,
             // which contradicts node 0's claim that they moved together.
             f.move_on(0, {0, 1});
             f.move_on(1, {1});
         }},
    };
    for (const auto& c : cases) {
        Fake f;
        c.make(f);
        std::set<std::string> found;
        for (const Violation& v : check_all(f.recs)) found.insert(v.property);
        // The case without a property name must give no violation at all, which keeps the checkers
        // from flagging a correct history. The message after << is evaluated only when the
        // expectation fails, and then found has a first element to print.
        if (*c.property == '\0') {
            EXPECT_TRUE(found.empty()) << *found.begin();
        } else {
            // A faulty record may break further properties as well, so the named one just has to
            // be among those found.
            EXPECT_EQ(1u, found.count(c.property)) << c.property;
        }
    }
}

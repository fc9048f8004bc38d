// EVS machines that start alone and find each other on the simulated network: joins,
// crashes, leaves, partitions and merges, checked for the delivery properties and for
// liveness (every live node ends operational in one regular view, and every accepted
// send is delivered).
//
// Replay a failing seed: EVS_SIM_SEED=<seed> tessel_evs_membership_test, or --seed=<seed>.
// For a replay: EVS_SIM_LOG=1 keeps the log lines (with the simulated time),
// EVS_SIM_DEBUG_MASK=<mask> adds the debug lines of those flags, EVS_SIM_INFO_MASK=<mask>
// the information lines of those flags (2: state changes); both masks are read in hex,
// as evs.debug_log_mask and evs.info_log_mask are (also by the primary-component
// simulation, tessel_pc_simnet_test). EVS_SIM_DUMP=1 dumps
// the live machines on a failure, EVS_SIM_BOUND=<period> changes the liveness bound
// after healing (PT60S).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <iostream>
#include <sstream>
#include <set>

#include "ov_log.h"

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

const long long ms = 1000000LL;

void connect(SimNet& net, int n, bool first) { net.at(net.now(), n, [&net, n, first] { net.proto(n).connect(first); }); }

// The live nodes of `group` are operational in one regular view whose members are them.
bool settled(SimNet& net, const std::vector<int>& group)
{
    std::set<UUID> want;
    for (int n : group) want.insert(net.uuid(n));
    ViewId vid;
    for (int n : group) {
        Proto& p = net.proto(n);
        if (p.state() != Proto::S_OPERATIONAL) return false;
        const View& v = p.current_view();
        if (n == group.front()) vid = v.id();
        if (v.id() != vid || v.members().size() != want.size()) return false;
        for (const auto& m : v.members()) {
            if (want.count(m.first) == 0) return false;
        }
    }
    return true;
}

// Last regular view node n's recorder saw.
View last_reg_view(const SimNet& net, int n)
{
    View v;
    for (const auto& r : net.records()) {
        if (r->node != n) continue;
        for (const Entry& e : r->entries) {
            if (e.is_view && e.view.id().type() == tessel::V_REG) v = e.view;
        }
    }
    return v;
}

} // namespace

TEST(EvsMembership, LoneNodeInstallsItsOwnView)
{
    SimNet net(1, "bootstrap");
    int const a = net.add_node();
    net.proto(a).connect(true);
    EXPECT_EQ(Proto::S_OPERATIONAL, net.proto(a).state());
    View const v = last_reg_view(net, a);
    EXPECT_EQ(1u, v.members().size());
    EXPECT_TRUE(v.joined().empty()); // it was the member of its first view already
}

TEST(EvsMembership, NodesJoinOneByOne)
{
    for (uint64_t seed : seeds_or({1, 2, 3})) {
        SimNet net(seed, "A, then B, then C join");
        int const a = net.add_node(), b = net.add_node(), c = net.add_node();
        connect(net, a, true);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, {a}); }, Period("PT10S")))
            << net.report("A alone", "no view");
        connect(net, b, false);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, {a, b}); }, Period("PT30S")))
            << net.report("A and B", "no view");
        connect(net, c, false);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, {a, b, c}); }, Period("PT30S")))
            << net.report("A, B and C", "no view");
        // After an installation a node knows exactly the view's members, and no
        // join message is kept.
        for (int n : {a, b, c}) {
            const Proto& p = net.proto(n);
            EXPECT_EQ(p.current_view().members().size(), p.known_size()) << n;
            for (const auto& k : p.known()) {
                EXPECT_TRUE(p.current_view().is_member(k.first)) << n;
                EXPECT_EQ(nullptr, k.second.join_message()) << n;
            }
        }
        View const v = last_reg_view(net, a);
        EXPECT_EQ(1u, v.joined().size());
        EXPECT_TRUE(v.joined().find(net.uuid(c)) != v.joined().end());
        std::vector<Violation> const vs = check_all(net);
        EXPECT_TRUE(vs.empty()) << failure_text(net, vs);
    }
}

namespace {

// Three nodes started alone in one view, on a net made with `opts`.
std::vector<int> three_in_one_view(SimNet& net)
{
    std::vector<int> g;
    for (int i = 0; i < 3; ++i) g.push_back(net.add_node());
    for (int n : g) connect(net, n, n == g.front());
    return g;
}

std::map<std::string, std::string> status_of(Proto& p)
{
    ov::Status st;
    p.handle_get_status(st);
    return std::map<std::string, std::string>(st.begin(), st.end());
}

} // namespace

// A change of the protocol version at run time on one node: the group gathers again
// and installs a view of the new version on every member.
TEST(EvsMembership, RunTimeVersionChangeReachesEveryView)
{
    for (uint64_t seed : seeds_or({1, 2})) {
        SimNet net(seed, "version 0 to 1");
        std::vector<int> const g = three_in_one_view(net);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, g); }, Period("PT30S")))
            << net.report("three nodes", "no view");
        ViewId const before = net.proto(g[0]).current_view().id();
        EXPECT_EQ(0, net.proto(g[0]).current_view().version());
        net.at(net.now(), g[1], [&net, &g] {
            tessel::sync_param_cb_t cb;
            EXPECT_TRUE(net.proto(g[1]).set_param("evs.version", "1", cb));
        });
        ASSERT_TRUE(net.run_while_not(
            [&] {
                return settled(net, g) && net.proto(g[0]).current_view().id() != before;
            },
            Period("PT30S")))
            << net.report("after the change", "no new view");
        for (int n : g) EXPECT_EQ(1, net.proto(n).current_view().version()) << n;
        std::vector<Violation> const vs = check_all(net);
        EXPECT_TRUE(vs.empty()) << failure_text(net, vs);
    }
}

// A node that stalls again and again is reported delayed by the others; with
// auto-evict its count reaches the limit, the others evict it (status keys show the
// delayed list and the evict list), form a view without it, and forget the eviction
// after the view-forget timeout, when it joins again.
TEST(EvsMembership, ChronicallyDelayedNodeIsEvictedAndForgiven)
{
    for (uint64_t seed : seeds_or({1, 2})) {
        SimNet::Options opts;
        opts.uri += "&evs.version=1&evs.auto_evict=3&evs.delay_margin=PT0.5S"
                    "&evs.view_forget_timeout=PT40S";
        SimNet net(seed, "auto-evict", opts);
        std::vector<int> const g = three_in_one_view(net);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, g); }, Period("PT30S")))
            << net.report("three nodes", "no view");
        int const slow = g[2];
        UUID const su = net.uuid(slow);
        Date const t0 = net.now();
        for (int k = 0; k < 8; ++k) {
            net.at(t0 + Period(k * 4000 * ms), -1, [&net, slow] { net.stall(slow, Period("PT2.5S")); });
        }
        bool seen_delayed = false;
        ASSERT_TRUE(net.run_while_not(
            [&] {
                std::string const d = status_of(net.proto(g[0]))["evs_delayed"];
                seen_delayed = seen_delayed || d.find(su.full_str()) != std::string::npos;
                return net.proto(g[0]).is_evicted(su) && net.proto(g[1]).is_evicted(su);
            },
            Period("PT60S")))
            << net.report("eviction", "the slow node was not evicted by both");
        EXPECT_TRUE(seen_delayed);
        std::map<std::string, std::string> st = status_of(net.proto(g[0]));
        EXPECT_NE(std::string::npos, st["evs_evict_list"].find(su.full_str())) << st["evs_evict_list"];
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, {g[0], g[1]}); }, Period("PT30S")))
            << net.report("the two others", "no view without the evicted node");
        // Forgotten after the view-forget timeout; the node (stalls over) joins again.
        ASSERT_TRUE(net.run_while_not([&] { return !net.proto(g[0]).is_evicted(su); },
                                      Period("PT60S")))
            << net.report("unevict", "still evicted");
        EXPECT_EQ(std::string::npos, status_of(net.proto(g[0]))["evs_evict_list"].find(su.full_str()));
        EXPECT_TRUE(net.run_while_not([&] { return settled(net, g); }, Period("PT60S")))
            << net.report("rejoin", "the forgiven node is not back in the view");
        std::vector<Violation> const vs = check_all(net);
        EXPECT_TRUE(vs.empty()) << failure_text(net, vs);
    }
}

namespace {

// ---- fault scenarios -------------------------------------------------------------------------

enum class Family { Crash, Leave, Partition, OneWay, Stall, Restart, Mixed };

const char* family_name(Family f)
{
    switch (f) {
    case Family::Crash: return "crash";
    case Family::Leave: return "leave";
    case Family::Partition: return "partition";
    case Family::OneWay: return "one-way";
    case Family::Stall: return "stall";
    case Family::Restart: return "restart";
    case Family::Mixed: return "mixed";
    }
    return "?";
}

struct Outcome {
    bool        ok = true;
    std::string failure;
};

// The orders of the traffic: all four the layer takes, or safe and agreed ones only (the
// traffic the regression seeds below were found with, so that they replay as found).
enum class Orders { All, SafeAgreed };

void traffic(SimNet& net, int n, Date until, Orders orders)
{
    if (net.now() >= until) return;
    if (net.alive(n) && net.proto(n).state() == Proto::S_OPERATIONAL) {
        // Safe ones (the replicated write sets) the most.
        static const Order all[] = {tessel::O_SAFE, tessel::O_SAFE, tessel::O_SAFE, tessel::O_AGREED,
                                    tessel::O_AGREED, tessel::O_FIFO, tessel::O_LOCAL_CAUSAL};
        Rng& rng = net.rng();
        Order const order = orders == Orders::All ? all[rng.below(sizeof(all) / sizeof(all[0]))]
                            : rng.chance(0.5)     ? tessel::O_SAFE
                                                  : tessel::O_AGREED;
        (void)net.send(n, static_cast<size_t>(rng.between(20, 2000)), order);
    }
    Period const gap(net.rng().between(20, 200) * ms);
    net.at(net.now() + gap, n, [&net, n, until, orders] { traffic(net, n, until, orders); });
}

// One seeded fault scenario of a family on 3 to 5 nodes: the nodes start alone at
// random times, traffic runs throughout, faults come in the first 20 s, then
// everything heals.  Liveness: within the bound every live node that did not leave is
// operational in one regular view of all of them; then every checker runs.
Outcome run_scenario(uint64_t seed, Family fam, Orders orders)
{
    Outcome out;
    SimNet::Options opts;
    if (const char* mask = std::getenv("EVS_SIM_DEBUG_MASK")) {
        opts.uri += std::string("&evs.debug_log_mask=") + mask;
    }
    if (const char* mask = std::getenv("EVS_SIM_INFO_MASK")) {
        opts.uri += std::string("&evs.info_log_mask=") + mask;
    }
    SimNet net(seed, std::string("faults: ") + family_name(fam), opts);
    Rng& rng = net.rng();
    int const n_nodes = static_cast<int>(rng.between(3, 5));
    for (int i = 0; i < n_nodes; ++i) (void)net.add_node();
    LinkParams p;
    p.latency_ns = 1 * ms;
    p.jitter_ns  = 2 * ms;
    if (rng.chance(0.5)) {
        net.set_mode(LinkMode::Datagram);
        p.loss    = 0.01 * static_cast<double>(rng.below(4));
        p.dup     = 0.01 * static_cast<double>(rng.below(3));
        p.reorder = 0.02 * static_cast<double>(rng.below(3));
    }
    net.set_all_links(p);

    Date const start = net.now();
    Date const traffic_end = start + Period("PT30S");
    for (int i = 0; i < n_nodes; ++i) {
        bool const first = rng.chance(0.7);
        net.at(start + Period(rng.between(0, 500) * ms), i, [&net, i, first] {
            net.proto(i).connect(first);
        });
        net.at(start + Period(600 * ms), i, [&net, i, traffic_end, orders] { traffic(net, i, traffic_end, orders); });
    }

    std::set<int> gone;       // crashed for good or left
    std::set<int> restarting; // comes back under a new UUID: never also counted as gone
    auto pick = [&](std::set<int> avoid) {
        std::vector<int> c;
        for (int i = 0; i < n_nodes; ++i) {
            if (avoid.count(i) == 0) c.push_back(i);
        }
        return c.empty() ? -1 : c[rng.below(c.size())];
    };
    int const n_faults = static_cast<int>(rng.between(1, 3));
    for (int k = 0; k < n_faults; ++k) {
        Family f = fam;
        if (fam == Family::Mixed) f = static_cast<Family>(rng.below(6));
        Date const t = start + Period(rng.between(2000, 20000) * ms);
        switch (f) {
        case Family::Crash: {
            // Keep at least two nodes for a group.
            if (static_cast<int>(gone.size() + restarting.size()) + 2 >= n_nodes) break;
            std::set<int> avoid(gone);
            avoid.insert(restarting.begin(), restarting.end());
            int const v = pick(avoid);
            gone.insert(v);
            net.at(t, -1, [&net, v] { net.crash(v); });
            break;
        }
        case Family::Leave: {
            if (static_cast<int>(gone.size() + restarting.size()) + 2 >= n_nodes) break;
            std::set<int> avoid(gone);
            avoid.insert(restarting.begin(), restarting.end());
            int const v = pick(avoid);
            gone.insert(v);
            net.at(t, v, [&net, v] { if (net.alive(v)) net.proto(v).close(); });
            break;
        }
        case Family::Partition: {
            std::vector<int> a, b;
            for (int i = 0; i < n_nodes; ++i) (rng.chance(0.5) ? a : b).push_back(i);
            Period const len(rng.between(1000, 30000) * ms);
            net.at(t, -1, [&net, a, b] { net.partition({a, b}); });
            net.at(t + len, -1, [&net] { net.heal(); });
            break;
        }
        case Family::OneWay: {
            int const x = pick({}), y = pick({x});
            Period const len(rng.between(1000, 30000) * ms);
            net.at(t, -1, [&net, x, y] { net.set_link_up(x, y, false); });
            net.at(t + len, -1, [&net] { net.heal(); });
            break;
        }
        case Family::Stall: {
            int const v = pick(gone);
            Period const len(rng.between(500, 20000) * ms);
            net.at(t, -1, [&net, v, len] { net.stall(v, len); });
            break;
        }
        case Family::Restart: {
            int const v = pick(gone);
            restarting.insert(v);
            net.at(t, -1, [&net, v] { net.crash(v); });
            Period const down(rng.between(500, 20000) * ms);
            // A restarted process takes a new UUID: under the old one its view ids
            // would name views that exist already.
            bool const new_uuid = true;
            // Not on v's behalf: nothing of a crashed node runs.
            net.at(t + down, -1, [&net, v] {
                if (new_uuid) {
                    net.restart_with_new_uuid(v);
                } else {
                    net.restart(v);
                }
                net.at(net.now(), v, [&net, v] { net.proto(v).connect(false); });
            });
            break;
        }
        case Family::Mixed: break;
        }
    }
    Date const healed = start + Period("PT55S");
    net.at(healed, -1, [&net] { net.heal(); });

    std::vector<int> live;
    for (int i = 0; i < n_nodes; ++i) {
        if (gone.count(i) == 0) live.push_back(i);
    }
    try {
        net.run_until(healed);
        // Inactive timeout plus a few install timeouts.
        bool const ok = net.run_while_not(
            [&] { return settled(net, live) && check_self_delivery(list_of(net.records())).empty(); },
            Period(std::getenv("EVS_SIM_BOUND") ? std::getenv("EVS_SIM_BOUND") : "PT60S"));
        if (!ok) {
            out.ok      = false;
            std::ostringstream os;
            os << "live nodes not in one view with every send delivered 60 s after healing:";
            for (int n : live) {
                os << "\n  node " << n << " " << net.proto(n).self_string() << " members "
                   << net.proto(n).current_view().members().size();
            }
            std::vector<Violation> const undelivered = check_self_delivery(list_of(net.records()));
            for (size_t i = 0; i < undelivered.size() && i < 5; ++i) os << "\n  " << undelivered[i].detail;
            out.failure = net.report("liveness", os.str());
            if (std::getenv("EVS_SIM_DUMP") != nullptr) {
                for (int n : live) std::cerr << net.proto(n) << "\n";
            }
            return out;
        }
        net.run_for(Period("PT3S"));
        std::vector<Violation> const v = check_all(net);
        if (!v.empty()) {
            out.ok      = false;
            out.failure = failure_text(net, v);
            if (std::getenv("EVS_SIM_DUMP") != nullptr) {
                for (int n : live) std::cerr << net.proto(n) << "\n";
            }
        }
    } catch (const std::exception& e) {
        out.ok      = false;
        out.failure = e.what();
    }
    return out;
}

void run_family(Family fam, const std::vector<uint64_t>& fixed, Orders orders = Orders::All)
{
    // EVS_SIM_LOG=1 keeps the machines' log lines (for a replayed seed).
    bool const quiet = std::getenv("EVS_SIM_LOG") == nullptr;
    if (quiet) {
        ov_conf_set_log_callback([](int, const char*) {});
    } else {
        if (std::getenv("EVS_SIM_DEBUG_MASK") != nullptr) (void)ov_conf_debug_on();
        // Each line with the simulated time, so that the nodes' lines can be lined up.
        ov_conf_set_log_callback([](int, const char* msg) {
            std::cerr << Date::monotonic().get_utc() / 1000000 << " ms " << msg << "\n";
        });
    }
    size_t failed = 0;
    std::vector<uint64_t> const seeds = seeds_or(fixed);
    for (uint64_t seed : seeds) {
        Outcome const o = run_scenario(seed, fam, orders);
        if (!o.ok) {
            ++failed;
            // The running test, not the family: the regression tests run their seeds
            // with other traffic.
            ADD_FAILURE() << o.failure << "\nreplay: EVS_SIM_SEED=" << seed
                          << " tessel_evs_membership_test --gtest_filter='EvsFaults."
                          << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "'";
        }
    }
    ov_conf_set_log_callback(nullptr);
    if (!quiet) (void)ov_conf_debug_off();
    std::cout << "family " << family_name(fam) << ": " << seeds.size() << " seeds, " << failed
              << " failed" << std::endl;
}

std::vector<uint64_t> range(uint64_t first, uint64_t count)
{
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

// The views node n's recorder saw, in order.
std::vector<View> views_of(const SimNet& net, int n)
{
    std::vector<View> out;
    for (const auto& r : net.records()) {
        if (r->node != n) continue;
        for (const Entry& e : r->entries) {
            if (e.is_view) out.push_back(e.view);
        }
    }
    return out;
}

} // namespace

// A node the group has never heard of starts sending while the group is operational:
// its first message, a user message of its own view or a join, makes every member
// gather at once, and the group goes straight from its view to one with the newcomer
// (transitional view of all old members, nobody dropped), with traffic on both sides
// throughout and every delivery property kept.
TEST(EvsMembership, ForeignNodeWhileOperationalIsTakenIn)
{
    for (uint64_t seed : seeds_or({1, 2, 3})) {
        SimNet net(seed, "a foreign node while operational");
        std::vector<int> g;
        for (int i = 0; i < 3; ++i) g.push_back(net.add_node());
        int const d = net.add_node();
        net.partition({g, {d}});
        for (int n : g) connect(net, n, n == g.front());
        connect(net, d, true);
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, g) && settled(net, {d}); },
                                      Period("PT30S")))
            << net.report("apart", "no views");
        Date const until = net.now() + Period("PT6S");
        for (int n : {g[0], g[1], g[2], d}) traffic(net, n, until, Orders::All);
        net.run_for(Period("PT1S"));
        for (int n : g) ASSERT_EQ(Proto::S_OPERATIONAL, net.proto(n).state()) << n;
        ViewId const before = net.proto(g[0]).current_view().id();
        net.heal();
        std::vector<int> const all = {g[0], g[1], g[2], d};
        ASSERT_TRUE(net.run_while_not([&] { return settled(net, all); }, Period("PT30S")))
            << net.report("merge", "the newcomer is not in the group's view");
        net.run_for(Period("PT6S"));
        ASSERT_TRUE(settled(net, all)) << net.report("after the merge", "not one view");
        for (int n : g) {
            std::vector<View> const vs = views_of(net, n);
            size_t k = 0;
            while (k < vs.size() && vs[k].id() != before) ++k;
            ASSERT_LT(k + 2, vs.size()) << n;
            EXPECT_EQ(tessel::V_TRANS, vs[k + 1].id().type()) << n;
            EXPECT_EQ(3u, vs[k + 1].members().size()) << n;
            const View& merged = vs[k + 2];
            EXPECT_EQ(4u, merged.members().size()) << n;
            EXPECT_EQ(1u, merged.joined().size()) << n;
            EXPECT_TRUE(merged.joined().find(net.uuid(d)) != merged.joined().end()) << n;
        }
        std::vector<Violation> const vs = check_all(net);
        EXPECT_TRUE(vs.empty()) << failure_text(net, vs);
    }
}

namespace {

#ifdef __SANITIZE_ADDRESS__
const uint64_t ci_seeds = 3;
#else
const uint64_t ci_seeds = 100;
#endif

} // namespace

TEST(EvsFaults, crash) { run_family(Family::Crash, range(100, ci_seeds)); }
TEST(EvsFaults, leave) { run_family(Family::Leave, range(200, ci_seeds)); }
TEST(EvsFaults, partition) { run_family(Family::Partition, range(300, ci_seeds)); }
TEST(EvsFaults, one_way) { run_family(Family::OneWay, range(400, ci_seeds)); }
TEST(EvsFaults, stall) { run_family(Family::Stall, range(500, ci_seeds)); }
TEST(EvsFaults, restart) { run_family(Family::Restart, range(600, ci_seeds)); }
TEST(EvsFaults, mixed) { run_family(Family::Mixed, range(740, ci_seeds)); }

// Seeds the many-seed campaign found failing, kept once mended (replayed with the
// safe and agreed traffic they were found with): a member that left
// from a later view left a node alone that could not agree with itself; so did a
// leaver's message that only the leaver held, once everybody suspected it; an install
// from a representative that did not know a member of this view (a fatal lookup, and
// then safe messages of a partitioned member dropped from the transitional view); a
// node that filled its own sequence past the end agreed in an accepted install; a
// restarted node also counted as gone by the scenario.
TEST(EvsFaults, regressions)
{
    run_family(Family::Leave, {1013, 1018, 1045, 1067, 1186, 1200, 1222, 1236, 1594}, Orders::SafeAgreed);
    run_family(Family::OneWay, {3333, 3926}, Orders::SafeAgreed);
    run_family(Family::Partition, {1113}, Orders::SafeAgreed);
    run_family(Family::Restart, {1065}, Orders::SafeAgreed);
    run_family(Family::Stall, {1097, 3277}, Orders::SafeAgreed);
    run_family(Family::Mixed,
               {706, 732, 1003, 1039, 1046, 1049, 1108, 1177, 1199, 1222, 1247, 1495}, Orders::SafeAgreed);
}

// Runs that did not settle within the bound after healing, mended: two nodes that
// handed crashed nodes to each other in their joins as operational (hearsay under no
// view), each waiting a suspect timeout to drop them while the other moved on (crash
// 1607); two nodes of different views that excluded each other with the verdict of
// the round before and formed a view alone every round (mixed 1150, 2022, 2457, 3461);
// a backlog of sends after a one-way cut, drained at one lost tail per keepalive on
// lossy links (one-way 1990, 2334); a node left alone after an install was dropped,
// its own sequence never filled up to the highest number it had received, giving up
// after its install timeouts (one-way 5712); a node whose gathering partners were
// discarded by every resent conflicting install and came back as new sources, each
// restarting its install timer (one-way 3119); five nodes of different views on lossy
// links after one-way cuts, each still taking as operational the nodes of other views
// that did not take it (mutual exclusion then spared nodes outside the view), so that
// no round agreed and every node formed a view alone at its install timeout, again and
// again (one-way 4446, 6604); five nodes on lossy links after a stall (5975) or a
// restart (8046), where a node that formed a view at its install timeout took the views
// named in that gathering as over and dropped the joins sent from them even by the
// nodes it gathered with next, which took it in, round after round; and runs that
// settled only after minutes of churn while an install gap overtaking a resent commit
// gap got the latter dropped (the rest).  Under ASan the first three of each list (1990 alone takes half a
// minute there).
namespace {
std::vector<uint64_t> settling(std::vector<uint64_t> v)
{
#ifdef __SANITIZE_ADDRESS__
    if (v.size() > 3) v.resize(3);
#endif
    return v;
}
} // namespace

TEST(EvsFaults, regressions_settling_crash_one_way)
{
    run_family(Family::Crash, {1607}, Orders::SafeAgreed);
    run_family(Family::OneWay, settling({5712, 2334, 1718, 1990, 3119, 1844, 2360, 2362, 2485, 2616,
                                         2773, 2984, 3089, 3305, 3691, 3769, 4446, 6604}), Orders::SafeAgreed);
}
TEST(EvsFaults, regressions_settling_partition_restart)
{
    run_family(Family::Partition, settling({1498, 1579, 2036, 3058, 3268, 3305, 3657, 3674, 3745}), Orders::SafeAgreed);
    run_family(Family::Restart,
               settling({1288, 1428, 1486, 1562, 2288, 2454, 2787, 3017, 3957, 8046}), Orders::SafeAgreed);
}
TEST(EvsFaults, regressions_settling_stall_mixed)
{
    run_family(Family::Stall,
               settling({1211, 1521, 2739, 3003, 3289, 3356, 3447, 3595, 3811, 5975}), Orders::SafeAgreed);
    run_family(Family::Mixed,
               settling({1150, 2022, 2457, 3461, 1290, 2014, 2185, 2389, 3205, 3405}), Orders::SafeAgreed);
}

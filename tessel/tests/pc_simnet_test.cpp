// Primary components over real EVS machines on the simulated network: joins, a crash, a
// graceful leave, partitions and their merges, weights, a run-time weight change,
// restarts from the saved primary view, installs that the layer below refuses, and
// single nodes that crash and rejoin under their old identity; traffic of every order;
// every run checked for the numbering, the primary-view chain, the per-source order and
// the quorum of each primary view, and by the checkers of EVS on what EVS passed up.
//
// Replay a failing seed: EVS_SIM_SEED=<seed> tessel_pc_simnet_test --gtest_filter='*<family>*'
// (or --seed=<seed>); many seeds: EVS_SIM_SEEDS=<first>:<count> (scripts/evs_many_seeds.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "ov_log.h"
#include "support/pc_simnet.hpp"
#include "tessel/conf.hpp"

using tessel::Conf;
using tessel::Order;
using tessel::UUID;
using tessel::View;
using tessel::ViewId;
using tessel::pc::Proto;
using namespace tessel::pc::sim;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

const long long ms = 1000000LL;

// Fails the scenario with the property and a detail, and what the checkers find in the
// run so far.
#define REQUIRE(cond, property, detail)                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            dump_if_asked(s.records());                                                            \
            return s.report(property, detail) + checked(s, s.records());                           \
        }                                                                                          \
    } while (0)

// Set for a seed found failing with the traffic of safe messages alone.
bool safe_traffic_only = false;

// n nodes with the given layer options (missing ones: defaults); links and the checksum
// setting of each node come from the seed.
void add_nodes(PcSimNet& s, int n, const std::vector<std::string>& opts = {})
{
    s.set_safe_only(safe_traffic_only);
    tessel::evs::sim::LinkParams p;
    p.latency_ns = 1 * ms;
    p.jitter_ns  = 2 * ms;
    if (s.rng().chance(0.5)) {
        s.net().set_mode(tessel::evs::sim::LinkMode::Datagram);
        p.loss    = 0.01 * static_cast<double>(s.rng().below(3));
        p.reorder = 0.02 * static_cast<double>(s.rng().below(2));
    }
    for (int i = 0; i < n; ++i) {
        std::string o = i < static_cast<int>(opts.size()) ? opts[i] : "";
        if (s.rng().chance(0.5)) o += std::string(o.empty() ? "" : "&") + "pc.checksum=true";
        (void)s.add_node(o);
    }
    s.net().set_all_links(p);
}

std::vector<int> range(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// nodes without n.
std::vector<int> without(const std::vector<int>& nodes, int n)
{
    std::vector<int> v;
    for (int m : nodes) {
        if (m != n) v.push_back(m);
    }
    return v;
}

// Node 0 bootstraps, the others join within half a second.
void start_all(PcSimNet& s, const std::vector<int>& nodes)
{
    s.start(nodes.front(), true);
    for (size_t i = 1; i < nodes.size(); ++i) {
        int const n = nodes[i];
        s.net().at(s.net().now() + Period(s.rng().between(100, 600) * ms), -1, [&s, n] { s.start(n, false); });
    }
}

std::string members_text(PcSimNet& s, const std::vector<int>& nodes)
{
    std::ostringstream os;
    os << (s.net().mode() == tessel::evs::sim::LinkMode::Stream ? " (stream links)" : " (datagram links)");
    for (int n : nodes) {
        os << "\n  node " << n;
        if (!s.alive(n)) {
            os << " stopped";
            continue;
        }
        os << " " << Proto::to_string(s.pc(n).state()) << " " << s.pc(n).pc_view().id() << " members "
           << s.pc(n).pc_view().members().size() << " to_seq " << s.pc(n).to_seq()
           << (s.pc(n).install_retry_pending() ? " install to send again" : "") << "; "
           << s.evs(n).self_string() << " known " << s.evs(n).known_size();
    }
    return os.str();
}

bool equal_to_seq(PcSimNet& s, const std::vector<int>& nodes)
{
    for (int n : nodes) {
        if (s.pc(n).to_seq() != s.pc(nodes.front()).to_seq()) return false;
    }
    return true;
}

// The live members of each primary view have numbered the same messages.
bool primaries_agree(PcSimNet& s)
{
    std::map<ViewId, int64_t> to_seq;
    for (int n = 0; n < static_cast<int>(s.size()); ++n) {
        if (!s.alive(n) || s.pc(n).state() != Proto::S_PRIM) continue;
        auto const r = to_seq.emplace(s.pc(n).pc_view().id(), s.pc(n).to_seq());
        if (!r.second && r.first->second != s.pc(n).to_seq()) return false;
    }
    return true;
}

// Runs until `until`, then until every running node delivered what it sent and the
// members of each primary view have delivered the same (at most 60 s), and a little
// more.  A member's last safe messages wait for every member's report of them; with a
// report lost, for that member's next keepalive, a second later: the members delivering
// only their own was not the end.  A backlog that a sender's window holds back drains
// on lossy links one lost tail per keepalive, as a request asked again within 100 ms
// is not sent and nothing asks again before the keepalive: with traffic of every order
// that took more than 30 s in 2|2 seed 502 and 3|2 seed 512.
void quiet_after(PcSimNet& s, const Date& until)
{
    if (s.net().now() < until) s.net().run_until(until);
    SelfDelivered delivered;
    (void)s.run_while_not([&] { return delivered(s.records()) && primaries_agree(s); }, Period("PT60S"));
    s.run_for(Period("PT1S"));
}

// The last view the running incarnation of n delivered.
const View* last_view(PcSimNet& s, int n)
{
    const View* v = nullptr;
    for (const PcRecord* r : s.records()) {
        if (r->node != n) continue;
        for (const PcEntry& e : r->entries) {
            if (e.is_view) v = &e.view;
        }
    }
    return v;
}

// Traffic for `period`, then quiet until everything is delivered.
void run_traffic(PcSimNet& s, const Period& period)
{
    Date const until = s.net().now() + period;
    s.traffic(until);
    quiet_after(s, until);
}

// With PC_SIM_DUMP set: every node's views and where the messages it did not deliver to
// itself went.
void dump_if_asked(const PcRecords& recs)
{
    if (std::getenv("PC_SIM_DUMP") != nullptr) {
        // Every node's views, with the entry index and time.
        for (const PcRecord* r : recs) {
            std::cerr << "node " << r->node << "." << r->incarnation << "\n";
            for (size_t i = 0; i < r->entries.size(); ++i) {
                const PcEntry& e = r->entries[i];
                if (e.is_view) std::cerr << "  " << i << " t=" << e.t << " " << e.view.id() << "\n";
            }
            std::cerr << "  " << r->entries.size() << " entries\n";
        }
        // Where each message a node did not deliver to itself went.
        for (const PcRecord* r : recs) {
            std::set<uint64_t> own;
            for (const PcEntry& e : r->entries) own.insert(e.hash);
            for (size_t k = 0; k < r->sends_of->sends.size(); ++k) {
                const tessel::evs::sim::Send& snd = r->sends_of->sends[k];
                if (r->stopped || own.count(snd.hash)) continue;
                std::cerr << "node " << r->node << "." << r->incarnation << " message " << k << ":";
                for (const PcRecord* o : recs) {
                    for (size_t i = 0; i < o->entries.size(); ++i) {
                        if (!o->entries[i].is_view && o->entries[i].hash == snd.hash) {
                            std::cerr << " node " << o->node << " entry " << i << " to_seq "
                                      << o->entries[i].to_seq;
                        }
                    }
                }
                std::cerr << "\n";
            }
        }
    }
}

// The checkers of this layer and those of EVS on what EVS passed up to it, and the safe
// deliveries the network saw made before every member had the message.
std::string checked(PcSimNet& s, const PcRecords& recs)
{
    std::vector<Violation> v = check_all(recs);
    std::vector<Violation> const e = check_evs(recs);
    v.insert(v.end(), e.begin(), e.end());
    v.insert(v.end(), s.net().safe_violations().begin(), s.net().safe_violations().end());
    if (!v.empty()) dump_if_asked(recs);
    return tessel::evs::sim::failure_text(s.net(), v);
}

// Forms a primary component of all nodes; "" or the failure.
std::string form(PcSimNet& s, const std::vector<int>& nodes)
{
    start_all(s, nodes);
    bool const ok = s.run_while_not([&] { return s.all_prim(nodes); }, Period("PT60S"));
    REQUIRE(ok, "one primary component of all", "not within 60 s:" + members_text(s, nodes));
    return "";
}

#define FORM(nodes)                                                                                \
    do {                                                                                           \
        std::string const f = form(s, nodes);                                                      \
        if (!f.empty()) return f;                                                                  \
    } while (0)

// ---- scenarios -------------------------------------------------------------------------------

// EVS options for a scenario's nodes: the harness defaults, plus `extra` ("k=v&k=v").
tessel::evs::sim::SimNet::Options evs_options(const std::string& extra)
{
    tessel::evs::sim::SimNet::Options o;
    if (!extra.empty()) o.uri += "&" + extra;
    // For a replay: the EVS debug and information lines of those flags.
    if (const char* m = std::getenv("EVS_SIM_DEBUG_MASK")) o.uri += std::string("&evs.debug_log_mask=") + m;
    if (const char* m = std::getenv("EVS_SIM_INFO_MASK")) o.uri += std::string("&evs.info_log_mask=") + m;
    return o;
}

std::string three_join(uint64_t seed)
{
    PcSimNet s(seed, "pc: three join", evs_options(""));
    add_nodes(s, 3);
    std::vector<int> const all = range(3);
    FORM(all);
    run_traffic(s, Period("PT3S"));
    REQUIRE(s.all_prim(all) && equal_to_seq(s, all), "equal to_seq", members_text(s, all));
    REQUIRE(s.pc(0).to_seq() > 0, "messages numbered", members_text(s, all));
    return checked(s, s.records());
}

std::string crash(uint64_t seed, const std::string& evs = "")
{
    PcSimNet s(seed, "pc: crash keeps quorum", evs_options(evs));
    add_nodes(s, 3);
    std::vector<int> const all = range(3);
    FORM(all);
    int const victim = static_cast<int>(s.rng().below(3));
    Date const traffic_end = s.net().now() + Period("PT12S");
    s.traffic(traffic_end);
    s.net().at(s.net().now() + Period(s.rng().between(500, 2000) * ms), -1, [&s, victim] { s.stop(victim); });
    std::vector<int> const rest = without(all, victim);
    s.run_for(Period("PT2S"));
    bool const ok = s.run_while_not([&] { return s.all_prim(rest); }, Period("PT30S"));
    REQUIRE(ok, "the two keep the primary component", members_text(s, all));
    int64_t const before = s.pc(rest.front()).to_seq();
    Date const more = s.net().now() + Period("PT2S");
    if (traffic_end < more) s.traffic(more);
    quiet_after(s, std::max(traffic_end, more));
    REQUIRE(s.all_prim(rest) && equal_to_seq(s, rest), "equal to_seq", members_text(s, all));
    REQUIRE(s.pc(rest.front()).to_seq() > before, "to_seq goes on", members_text(s, all));
    return checked(s, s.records());
}

std::string graceful_leave(uint64_t seed)
{
    PcSimNet s(seed, "pc: graceful leave", evs_options(""));
    int const n_nodes = static_cast<int>(s.rng().between(3, 4));
    add_nodes(s, n_nodes);
    std::vector<int> const all = range(n_nodes);
    FORM(all);
    int const leaver = static_cast<int>(s.rng().below(static_cast<uint64_t>(n_nodes)));
    Date const traffic_end = s.net().now() + Period("PT6S");
    s.traffic(traffic_end);
    s.net().at(s.net().now() + Period(s.rng().between(500, 2000) * ms), -1, [&s, leaver] { s.leave(leaver); });
    std::vector<int> const rest = without(all, leaver);
    bool const ok = s.run_while_not(
        [&] { return s.all_prim(rest) && s.pc(leaver).state() == Proto::S_CLOSED; }, Period("PT30S"));
    REQUIRE(ok, "the others stay primary, the leaver closes", members_text(s, all));
    REQUIRE(s.saved_view(leaver) == nullptr, "a leave removes the saved view", "still there");
    quiet_after(s, traffic_end);
    REQUIRE(s.all_prim(rest) && equal_to_seq(s, rest), "equal to_seq", members_text(s, all));
    // The leaver's last view is non-primary and holds no one but itself.
    const PcRecord* lr = nullptr;
    for (const PcRecord* r : s.records()) {
        if (r->node == leaver) lr = r;
    }
    const View* last = nullptr;
    for (const PcEntry& e : lr->entries) {
        if (e.is_view) last = &e.view;
    }
    REQUIRE(last != nullptr && last->type() == tessel::V_NON_PRIM, "the leaver ends non-primary",
            last ? std::to_string(last->type()) : "no view");
    return checked(s, s.records());
}

// Splits all into a and b for a while, then heals.  expect_a / expect_b: that side
// keeps the primary component.
std::string split(PcSimNet& s, const std::vector<int>& a, const std::vector<int>& b, bool expect_a,
                  bool expect_b)
{
    std::vector<int> all(a);
    all.insert(all.end(), b.begin(), b.end());
    FORM(range(static_cast<int>(all.size())));
    Date const traffic_end = s.net().now() + Period("PT40S");
    s.traffic(traffic_end);
    s.run_for(Period(s.rng().between(500, 2000) * ms));
    int64_t const at_split = s.pc(a.front()).to_seq();
    s.net().partition({a, b});
    auto side = [&](const std::vector<int>& g, bool prim) {
        return s.all_in(g, prim ? Proto::S_PRIM : Proto::S_NON_PRIM);
    };
    bool const ok = s.run_while_not([&] { return side(a, expect_a) && side(b, expect_b); }, Period("PT30S"));
    REQUIRE(ok, "the sides decide by quorum", members_text(s, all));
    s.run_for(Period("PT3S"));
    REQUIRE(side(a, expect_a) && side(b, expect_b), "the sides stay as decided", members_text(s, all));
    for (int n : expect_a ? b : a) {
        REQUIRE(s.send(n, 100) == ENOTCONN, "no sending outside a primary component", members_text(s, {n}));
    }
    s.net().heal();
    bool const merged = s.run_while_not([&] { return s.all_prim(all); }, Period("PT60S"));
    REQUIRE(merged, "one primary component after healing", members_text(s, all));
    int64_t const at_heal = s.pc(all.front()).to_seq();
    Date const more = s.net().now() + Period("PT2S");
    if (traffic_end < more) s.traffic(more);
    quiet_after(s, std::max(traffic_end, more));
    REQUIRE(s.all_prim(all) && equal_to_seq(s, all), "equal to_seq", members_text(s, all));
    REQUIRE(s.pc(all.front()).to_seq() > at_heal && at_heal >= at_split, "to_seq goes on",
            members_text(s, all));
    return "";
}

std::string three_two(uint64_t seed, const std::string& evs = "")
{
    PcSimNet s(seed, "pc: 3|2 partition", evs_options(evs));
    add_nodes(s, 5);
    std::string const f = split(s, {0, 1, 2}, {3, 4}, true, false);
    return f.empty() ? checked(s, s.records()) : f;
}

std::string two_two(uint64_t seed)
{
    PcSimNet s(seed, "pc: 2|2 partition", evs_options(""));
    add_nodes(s, 4);
    std::string const f = split(s, {0, 1}, {2, 3}, false, false);
    return f.empty() ? checked(s, s.records()) : f;
}

std::string weights(uint64_t seed)
{
    PcSimNet s(seed, "pc: weights 3, 1, 1", evs_options(""));
    add_nodes(s, 3, {"pc.weight=3", "pc.weight=1", "pc.weight=1"});
    std::string const f = split(s, {0}, {1, 2}, true, false);
    if (!f.empty()) return f;
    REQUIRE(s.pc(1).cluster_weight() == 5, "cluster weight", std::to_string(s.pc(1).cluster_weight()));
    return checked(s, s.records());
}

std::string weight_change(uint64_t seed)
{
    PcSimNet s(seed, "pc: weight change in PRIM", evs_options(""));
    add_nodes(s, 3);
    std::vector<int> const all = range(3);
    FORM(all);
    int const k = static_cast<int>(s.rng().below(3));
    Date const traffic_end = s.net().now() + Period("PT30S");
    s.traffic(traffic_end);
    bool taken = false;
    s.net().at(s.net().now() + Period(500 * ms), k, [&s, k, &taken] {
        tessel::sync_param_cb_t cb;
        taken = s.pc(k).set_param(Conf::PcWeight, "3", cb) && cb != nullptr;
    });
    auto weight_everywhere = [&] {
        for (int n : all) {
            auto const i = s.pc(n).instances().find(s.uuid(k));
            if (i == s.pc(n).instances().end() || tessel::pc::NodeMap::value(i).weight() != 3) return false;
        }
        return true;
    };
    bool const ok = s.run_while_not(weight_everywhere, Period("PT10S"));
    REQUIRE(taken && ok, "the new weight on every member", members_text(s, all));
    REQUIRE(s.pc(k).weight() == 3 && s.all_prim(all), "the changer keeps it, all stay primary",
            members_text(s, all));
    REQUIRE(s.pc(0).cluster_weight() == 5, "cluster weight", std::to_string(s.pc(0).cluster_weight()));
    // It counts: 2 x 3 > 5 alone, 2 x 2 < 5 for the other two.
    std::vector<int> const others = without(all, k);
    s.net().partition({{k}, others});
    bool const decided =
        s.run_while_not([&] { return s.all_prim({k}) && s.all_non_prim(others); }, Period("PT30S"));
    REQUIRE(decided, "the heavier node keeps the primary component", members_text(s, all));
    quiet_after(s, traffic_end);
    REQUIRE(s.all_prim({k}) && s.all_non_prim(others), "the heavier node stays primary", members_text(s, all));
    return checked(s, s.records());
}

enum class Restart { All, OneMissing, OtherLastPrimary };

std::string restart(uint64_t seed, Restart how)
{
    PcSimNet s(seed, how == Restart::All          ? "pc: restart all"
                     : how == Restart::OneMissing ? "pc: restart, one missing"
                                                  : "pc: restart, another last primary view",
                evs_options(""));
    add_nodes(s, 3);
    std::vector<int> const all = range(3);
    FORM(all);
    run_traffic(s, Period("PT2S"));
    int const odd = static_cast<int>(s.rng().below(3));
    if (how == Restart::OtherLastPrimary) {
        // odd keeps the older primary view; the other two go on in a newer one.
        std::vector<int> const others = without(all, odd);
        s.net().partition({{odd}, others});
        bool const ok =
            s.run_while_not([&] { return s.all_prim(others) && s.all_non_prim({odd}); }, Period("PT30S"));
        REQUIRE(ok, "the two keep the primary component", members_text(s, all));
        run_traffic(s, Period("PT1S"));
    }
    std::string const before = checked(s, s.records());
    if (!before.empty()) return before;

    for (int n : all) s.stop(n);
    s.run_for(Period("PT2S"));
    s.net().heal();
    long long const epoch = s.net().now().get_utc();
    // With another last primary view the odd node is back first, so that the others
    // find it at once and never meet as the two of their saved view alone.
    Period const others_after(how == Restart::OtherLastPrimary ? 2000 * ms : 0);
    if (how == Restart::OtherLastPrimary) s.restart(odd);
    for (int n : all) {
        if (how != Restart::All && n == odd) continue;
        s.net().at(s.net().now() + others_after + Period(s.rng().between(0, 500) * ms), -1,
                   [&s, n] { s.restart(n); });
    }
    if (how == Restart::OtherLastPrimary) {
        // The two of the newer primary view may meet alone before they find the odd node
        // and form it again from their saved view: safe, every member of the newest primary
        // component is there, and the odd node then joins them.  Meeting the odd node first,
        // its older last primary view keeps all three non-primary.  Never may a primary
        // component form without both of them.
        std::vector<int> const others = without(all, odd);
        s.run_for(Period("PT60S"));
        for (const PcRecord* r : s.records(epoch)) {
            for (const PcEntry& e : r->entries) {
                if (!e.is_view || e.view.type() != tessel::V_PRIM) continue;
                for (int n : others) {
                    REQUIRE(e.view.is_member(s.uuid(n)), "no primary view without every member of the newest one",
                            members_text(s, all));
                }
            }
        }
        REQUIRE(s.all_prim(all) || s.all_in(all, Proto::S_NON_PRIM), "all primary together or all non-primary",
                members_text(s, all));
        return checked(s, s.records(epoch));
    }
    std::vector<int> const back = how == Restart::OneMissing ? without(all, odd) : all;
    if (how != Restart::All) {
        bool const together = s.run_while_not([&] { return s.all_in(back, Proto::S_NON_PRIM); }, Period("PT60S"));
        REQUIRE(together, "no primary component without every node of the saved view", members_text(s, all));
        s.run_for(Period("PT5S"));
        REQUIRE(s.all_in(back, Proto::S_NON_PRIM), "no primary component without every node of the saved view",
                members_text(s, all));
        for (const PcRecord* r : s.records(epoch)) {
            for (const PcEntry& e : r->entries) {
                REQUIRE(!(e.is_view && e.view.type() == tessel::V_PRIM), "no primary view delivered",
                        members_text(s, all));
            }
        }
        s.restart(odd); // the missing one comes back
    }
    bool const ok = s.run_while_not([&] { return s.all_prim(all); }, Period("PT60S"));
    REQUIRE(ok, "the saved view comes back primary", members_text(s, all));
    const View* const v = last_view(s, all.front());
    REQUIRE(v != nullptr && v->is_bootstrap(), "by a bootstrap install", members_text(s, all));
    run_traffic(s, Period("PT2S"));
    REQUIRE(s.all_prim(all) && equal_to_seq(s, all), "equal to_seq", members_text(s, all));
    return checked(s, s.records(epoch));
}

int lowest(PcSimNet& s, const std::vector<int>& nodes)
{
    int l = nodes.front();
    for (int n : nodes) {
        if (s.uuid(n) < s.uuid(l)) l = n;
    }
    return l;
}

// The lowest-UUID member's install sends are refused for a while: at a join, and in the
// majority of a partition.
std::string refused_install(uint64_t seed)
{
    PcSimNet s(seed, "pc: install refused", evs_options(""));
    add_nodes(s, 5);
    std::vector<int> const first = {0, 1, 2, 3};
    FORM(first);
    int const joiner_view_lowest = lowest(s, range(5));
    s.gate(joiner_view_lowest).refuse_installs = 2;
    s.start(4, false);
    bool ok = s.run_while_not([&] { return s.all_prim(range(5)); }, Period("PT30S"));
    REQUIRE(ok, "primary after a refused install at a join", members_text(s, range(5)));
    REQUIRE(s.gate(joiner_view_lowest).refused == 2, "the install was refused", "not refused");

    Date const traffic_end = s.net().now() + Period("PT20S");
    s.traffic(traffic_end);
    std::vector<int> const a = {0, 2, 4}, b = {1, 3};
    int const majority_lowest = lowest(s, a);
    s.gate(majority_lowest).refuse_installs = 3;
    s.gate(majority_lowest).refused         = 0;
    s.net().partition({a, b});
    ok = s.run_while_not([&] { return s.all_prim(a) && s.all_non_prim(b); }, Period("PT30S"));
    REQUIRE(ok, "the majority primary after refused installs", members_text(s, range(5)));
    REQUIRE(s.gate(majority_lowest).refused == 3, "the installs were refused", "not refused");
    quiet_after(s, traffic_end);
    return checked(s, s.records());
}

// Single nodes crash and come back under their old identity with their saved primary
// view, as a restarted process with recovery on does: some before the others have
// noticed (within the suspect timeout), some after they dropped it; the crashes of
// the rounds can overlap.
std::string rejoin(uint64_t seed)
{
    PcSimNet s(seed, "pc: crash and rejoin", evs_options(""));
    int const n_nodes = static_cast<int>(s.rng().between(3, 5));
    add_nodes(s, n_nodes);
    std::vector<int> const all = range(n_nodes);
    FORM(all);
    Date const traffic_end = s.net().now() + Period("PT40S");
    s.traffic(traffic_end);
    Date       t      = s.net().now();
    Date       last   = t;
    int const  rounds = static_cast<int>(s.rng().between(2, 4));
    for (int k = 0; k < rounds; ++k) {
        t = t + Period(s.rng().between(1000, 8000) * ms);
        int const  victim = static_cast<int>(s.rng().below(static_cast<uint64_t>(n_nodes)));
        bool const fast   = s.rng().chance(0.5);
        Period const down(s.rng().between(fast ? 100 : 6000, fast ? 3000 : 20000) * ms);
        s.net().at(t, -1, [&s, victim] { s.stop(victim); });
        s.net().at(t + down, -1, [&s, victim] {
            if (!s.alive(victim)) s.restart(victim);
        });
        last = std::max(last, t + down);
    }
    // A group that lost its primary component (half of it away at once, every node
    // restarted in turn, or the rest falling apart while a restarted node's old
    // incarnation was still a member) may not form it again by itself once everybody is
    // back: a member back from its saved view cannot tell how far it numbered, and the
    // saved views of the restarted nodes and the last primary views of the others need
    // not agree; an operator's bootstrap does it then.  Such a group must end in one
    // view, all non-primary.
    bool primary_lost = false;
    auto watch        = [&] {
        bool any = false;
        for (int n : all) any = any || (s.alive(n) && s.pc(n).prim());
        primary_lost = primary_lost || !any;
    };
    while (s.net().now() < last) {
        s.run_for(Period(100 * ms));
        watch();
    }
    auto settled = [&] {
        watch();
        return s.all_prim(all) || (s.all_in(all, Proto::S_NON_PRIM) && primary_lost);
    };
    bool const ok = s.run_while_not(settled, Period("PT90S"));
    REQUIRE(ok, "one primary component of all after the rejoins", members_text(s, all));
    quiet_after(s, traffic_end);
    REQUIRE(settled() && (!s.all_prim(all) || equal_to_seq(s, all)), "equal to_seq", members_text(s, all));
    return checked(s, s.records());
}

// ---- families --------------------------------------------------------------------------------

// The seeds a family runs: seeds found failing once and kept, which run with the safe
// traffic they were found with so that they replay as found, and fresh ones.
struct Seeds {
    Seeds(std::initializer_list<uint64_t> f) : found(f) {}
    Seeds(std::vector<uint64_t> f, std::vector<uint64_t> n) : found(std::move(f)), fresh(std::move(n)) {}
    std::vector<uint64_t> found, fresh;
};

void run_family(const char* name, const std::function<std::string(uint64_t)>& scenario, const Seeds& given)
{
    std::vector<uint64_t> fixed(given.found);
    fixed.insert(fixed.end(), given.fresh.begin(), given.fresh.end());
    // EVS_SIM_LOG=1 keeps the log lines, each with the simulated time (for a replay).
    bool const quiet = std::getenv("EVS_SIM_LOG") == nullptr;
    if (quiet) {
        ov_conf_set_log_callback([](int, const char*) {});
    } else {
        ov_conf_set_log_callback([](int, const char* msg) {
            std::cerr << Date::monotonic().get_utc() / 1000000 << " ms " << msg << "\n";
        });
    }
    bool const debug = !quiet && std::getenv("EVS_SIM_DEBUG_MASK") != nullptr;
    if (debug) (void)ov_conf_debug_on();
    size_t                      failed = 0;
    std::vector<uint64_t> const seeds  = tessel::evs::sim::seeds_or(fixed);
    for (uint64_t seed : seeds) {
        std::string f;
        safe_traffic_only = std::find(given.found.begin(), given.found.end(), seed) != given.found.end();
        try {
            f = scenario(seed);
        } catch (const std::exception& e) {
            f = std::string("seed=") + std::to_string(seed) + " exception: " + e.what();
        }
        if (!f.empty()) {
            ++failed;
            // The running test, not the family: send_window runs families under other
            // EVS settings.
            std::string const test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            ADD_FAILURE() << f << "\nreplay: EVS_SIM_SEED=" << seed << " tessel_pc_simnet_test --gtest_filter='PcSimNet."
                          << test << "'" << (test.rfind("DISABLED_", 0) == 0 ? " --gtest_also_run_disabled_tests" : "");
        }
    }
    ov_conf_set_log_callback(nullptr);
    if (debug) (void)ov_conf_debug_off();
    std::cout << "family pc_" << name << ": " << seeds.size() << " seeds, " << failed << " failed" << std::endl;
}

// The regression seeds, then a few consecutive seeds from first.
Seeds seeds(uint64_t first, const std::vector<uint64_t>& regressions = {})
{
#ifdef __SANITIZE_ADDRESS__
    uint64_t const count = 2;
#else
    uint64_t const count = 5;
#endif
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < count; ++i) v.push_back(first + i);
    return Seeds(regressions, v);
}

} // namespace

TEST(PcSimNet, three_join) { run_family("three_join", three_join, seeds(100)); }
TEST(PcSimNet, crash) { run_family("crash", [](uint64_t seed) { return crash(seed); }, seeds(200)); }
// 2326: a member lacked a keepalive report of the last safe messages when the run was
// taken as quiet (its members had delivered their own), and the next came a second later.
TEST(PcSimNet, graceful_leave) { run_family("graceful_leave", graceful_leave, seeds(300, {2326})); }
TEST(PcSimNet, three_two)
{
    run_family("three_two", [](uint64_t seed) { return three_two(seed); }, seeds(400));
}
// Other send windows than the default move the timing of the membership changes.  201,
// 204 (window 8), 401, 403 (window 64): a member in the install state sends its commit gap
// and its install gap back to back; on datagram links the install gap overtook the commit
// gap each time, the FIFO check dropped the commit gap, and the others never installed
// (mended in EVS: a resent commit gap is marked as a retransmission).
TEST(PcSimNet, send_window)
{
    for (const char* w : {"evs.send_window=8", "evs.send_window=64"}) {
        std::cout << w << std::endl;
        run_family("crash", [w](uint64_t seed) { return crash(seed, w); }, seeds(200, {204}));
        run_family("three_two", [w](uint64_t seed) { return three_two(seed, w); }, seeds(400, {403}));
    }
}
TEST(PcSimNet, two_two) { run_family("two_two", two_two, seeds(500)); }
TEST(PcSimNet, weights) { run_family("weights", weights, seeds(600)); }
TEST(PcSimNet, weight_change) { run_family("weight_change", weight_change, seeds(700)); }
TEST(PcSimNet, restart_all)
{
    run_family("restart_all", [](uint64_t seed) { return restart(seed, Restart::All); }, seeds(800));
}
TEST(PcSimNet, restart_one_missing)
{
    run_family("restart_one_missing", [](uint64_t seed) { return restart(seed, Restart::OneMissing); },
               seeds(900));
}
TEST(PcSimNet, restart_other_last_primary)
{
    // 20, 82, 94: restarted members under their old UUIDs kept changing views (mended in EVS).
    // 1013, 1041, 1047, 1048, 1059: the two of the newer view met alone first and formed it
    // again, which the scenario took for a fault.
    run_family("restart_other_last_primary",
               [](uint64_t seed) { return restart(seed, Restart::OtherLastPrimary); },
               seeds(1000, {20, 82, 94, 1013, 1041, 1047, 1048, 1059}));
}
TEST(PcSimNet, refused_install) { run_family("refused_install", refused_install, seeds(1100)); }
// 38, 143, 504: of two primary members, one numbered the last safe messages of their view
// and crashed; the other delivered them in a transitional view without quorum,
// unnumbered, and re-bootstrapped the primary component with the first one back from its
// saved view, which reported no number: the numbers went again to other messages
// (mended: a member back from its saved view blocks that re-bootstrap).
TEST(PcSimNet, rejoin)
{
    Seeds s = seeds(1200);
    s.fresh.insert(s.fresh.begin(), {38, 143, 504});
    run_family("rejoin", rejoin, s);
}

// Seeds the many-seed campaign found failing for EVS membership, not for this layer: on
// datagram links with loss, members that stay connected fell apart after a crash, a leave
// or a partition (each alone, or two and two) before they met again, so the primary
// component was lost with quorum present (and, a graceful leaver missing, could not be
// re-bootstrapped).  All mended by the change send_window above tests: a commit gap was
// dropped as out of order behind the install gap that overtook it.  (Five nodes starting
// within half a second sometimes found no common view within 60 s, the same without
// this layer.)  3|2 seed 1020: on lossy datagram links the majority side took longer
// than the window to decide, each lost tail of messages waiting for the next keepalive
// (mended in EVS: a gap naming its sender's last message asks for a lost tail at once).
// Crash 1163: the two left held different messages of the crashed member past a hole
// nobody could fill, never agreed, and each formed a view alone (mended in EVS: such
// messages are asked for from the member holding the most).  3|2 1130, 1222, 1234, 1419,
// 1428: five nodes starting together took more than 60 s to meet while nodes of other
// views never excluded each other in return (EVS now does so unless the verdict names
// an earlier view of this node).  3|2 1110, 1123, 1680, 1828, 1907, 1984, 2|2 1157, 1820:
// four or five nodes starting together on lossy links took more than 60 s (1110, 1123,
// 1157: 62 to 66 s) to form one view: a node left out of an
// installation while still in the view it started in was shut out by the members that
// had heard of it while gathering and taken in by those that had not, and the members
// excluded each other over it (EVS now takes such a node in again by its next join).
// Graceful leave 1603: one of the three left lacked a message of the leaver below its
// leave seq while holding the last one, never asked for it, and the gathering outlasted
// the install timers (mended in EVS: such a hole is asked for).  3|2 1617 with a send
// window of 8: after the partition the majority side gathered for six seconds, each
// member asking another for the messages it lacked one origin at a time (its own, then
// those of each node cut off) a join round apart, several of those requests and answers
// lost, until the install timers ended the gathering and the primary component was lost
// (mended in EVS: one round of requests asks a member for the messages of every origin).
// 3|2 2265 with a send window of 8: the majority side's installation came late on lossy
// links; the representative went operational in the new view while the other two were
// each missing an install gap (one dropped while still gathering, one lost); one of
// them left the representative's first message of the new view unhandled, because the
// representative's install gap had come, and the install timers of both ended the
// installation (mended in EVS: a message of a member operating in the view being
// installed ends the installation whichever install gaps came first, and so does its
// gap of that view, which can overtake that first message and have it dropped as out of
// order; refused install 1087 lost its installation that way under the first half of
// the mend alone).
TEST(PcSimNet, evs_findings_crash) { run_family("crash", [](uint64_t seed) { return crash(seed); }, {33, 88, 1163}); }
TEST(PcSimNet, evs_findings_graceful_leave)
{
    run_family("graceful_leave", graceful_leave, {15, 23, 34, 42, 52, 1603});
}
TEST(PcSimNet, evs_findings_three_two)
{
    run_family("three_two", [](uint64_t seed) { return three_two(seed); },
               {28, 35, 45, 50, 60, 1020, 1130, 1222, 1234, 1419, 1428});
}
TEST(PcSimNet, evs_findings_send_window)
{
    run_family("three_two", [](uint64_t seed) { return three_two(seed, "evs.send_window=8"); }, {1617, 2265});
}
TEST(PcSimNet, evs_findings_partitions)
{
    run_family("two_two", two_two, {42});
    run_family("refused_install", refused_install, {54, 55, 95, 99, 1087});
}
TEST(PcSimNet, evs_findings_startup)
{
    run_family("three_two", [](uint64_t seed) { return three_two(seed); }, {1110, 1123, 1680, 1828, 1907, 1984});
    run_family("two_two", two_two, {1157, 1820});
}

// ---- the checkers on records that break one property each ----------------------------------

namespace {

struct FakePc {
    FakePc()
    {
        for (int i = 0; i < 2; ++i) {
            sends.emplace_back(new tessel::evs::sim::NodeRecord());
            recs.emplace_back(new PcRecord());
            recs.back()->node     = i;
            recs.back()->uuid     = UUID(ov_uuid_t{{static_cast<uint8_t>(i + 1)}});
            recs.back()->sends_of = sends.back().get();
        }
        p1 = prim_view(1, {0, 1});
        for (int i = 0; i < 2; ++i) view(i, p1, 1);
    }
    View prim_view(uint32_t seq, const std::vector<int>& members, bool bootstrap = false) const
    {
        View v(0, ViewId(tessel::V_PRIM, recs[0]->uuid, seq), bootstrap);
        for (int m : members) v.add_member(recs[m]->uuid);
        return v;
    }
    void view(int at, const View& v, long long t)
    {
        PcEntry e{};
        e.t       = t;
        e.is_view = true;
        e.view    = v;
        recs[at]->entries.push_back(e);
    }
    void sent(int from, uint64_t h) { sends[from]->sends.push_back(tessel::evs::sim::Send{ViewId(), tessel::O_SAFE, h, 0}); }
    void delivered(int at, int from, uint64_t h, int64_t to_seq, long long t, const ViewId* v = nullptr)
    {
        PcEntry e{};
        e.t           = t;
        e.source      = recs[from]->uuid;
        e.source_view = v ? *v : p1.id();
        e.order       = tessel::O_SAFE;
        e.to_seq      = to_seq;
        e.hash        = h;
        recs[at]->entries.push_back(e);
    }
    // Node 0 sends 1 and 2, node 1 sends 3; both deliver them as 0, 1, 2.
    void normal()
    {
        sent(0, 1);
        sent(0, 2);
        sent(1, 3);
        for (int at = 0; at < 2; ++at) {
            delivered(at, 0, 1, 0, 2);
            delivered(at, 0, 2, 1, 3);
            delivered(at, 1, 3, 2, 4);
        }
    }
    PcRecords all() const
    {
        PcRecords r;
        for (const auto& p : recs) r.push_back(p.get());
        return r;
    }
    std::vector<std::unique_ptr<tessel::evs::sim::NodeRecord>> sends;
    std::vector<std::unique_ptr<PcRecord>>                     recs;
    View                                                       p1;
};

} // namespace

TEST(PcCheckers, EachPropertyCatchesItsFault)
{
    struct {
        const char*                  property;
        std::function<void(FakePc&)> make;
    } const cases[] = {
        {"", [](FakePc& f) { f.normal(); }},
        {"", [](FakePc& f) {
             // The next primary view goes on with the next number.
             f.normal();
             View const p2 = f.prim_view(2, {0, 1});
             for (int at = 0; at < 2; ++at) f.view(at, p2, 5);
             f.sent(1, 4);
             for (int at = 0; at < 2; ++at) f.delivered(at, 1, 4, 3, 6, &p2.id());
         }},
        {"one to_seq per message",
         [](FakePc& f) {
             f.sent(0, 1);
             f.sent(1, 3);
             f.delivered(0, 0, 1, 0, 2);
             f.delivered(0, 1, 3, 1, 3);
             f.delivered(1, 1, 3, 0, 2);
             f.delivered(1, 0, 1, 1, 3);
         }},
        {"to_seq rising by one",
         [](FakePc& f) {
             f.sent(0, 1);
             f.sent(0, 2);
             for (int at = 0; at < 2; ++at) {
                 f.delivered(at, 0, 1, 0, 2);
                 f.delivered(at, 0, 2, 2, 3);
             }
         }},
        {"numbered only in a primary view",
         [](FakePc& f) {
             f.sent(0, 1);
             ViewId const np(tessel::V_NON_PRIM, f.recs[0]->uuid, 1);
             for (int at = 0; at < 2; ++at) f.delivered(at, 0, 1, 0, 2, &np);
         }},
        {"one member set per primary view",
         [](FakePc& f) {
             f.normal();
             f.view(1, f.prim_view(1, {1}), 5);
         }},
        {"primary views in rising order",
         [](FakePc& f) {
             f.view(1, f.prim_view(2, {0, 1}), 2);
             f.view(1, f.p1, 3);
         }},
        {"primary views in one chain",
         [](FakePc& f) {
             View p2(0, ViewId(tessel::V_PRIM, f.recs[0]->uuid, 2));
             p2.add_member(UUID(ov_uuid_t{{9}}));
             f.view(1, p2, 2);
         }},
        {"never two primary views at once",
         [](FakePc& f) {
             f.normal();
             View const p2 = f.prim_view(2, {0, 1});
             f.view(1, p2, 3);
             f.sent(1, 4);
             f.delivered(1, 1, 4, 3, 3, &p2.id());
         }},
        {"no gap in a source's sequence",
         [](FakePc& f) {
             f.sent(0, 1);
             f.sent(0, 2);
             f.sent(0, 5);
             for (int at = 0; at < 2; ++at) {
                 f.delivered(at, 0, 1, 0, 2);
                 f.delivered(at, 0, 5, 1, 3);
             }
         }},
        {"only sent messages",
         [](FakePc& f) {
             f.normal();
             f.delivered(0, 1, 77, 3, 5);
         }},
        {"self-delivery",
         [](FakePc& f) {
             f.normal();
             f.sent(1, 9);
         }},
        {"quorum of the last primary view",
         [](FakePc& f) {
             // Half of the weight of the view before is not a majority.
             f.view(1, f.prim_view(2, {1}), 2);
         }},
    };
    for (const auto& c : cases) {
        FakePc f;
        c.make(f);
        std::set<std::string> found;
        for (const Violation& v : check_all(f.all())) found.insert(v.property);
        if (*c.property == '\0') {
            EXPECT_TRUE(found.empty()) << *found.begin();
        } else {
            EXPECT_EQ(1u, found.count(c.property)) << c.property;
        }
    }
}

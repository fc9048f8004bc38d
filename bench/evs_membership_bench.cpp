// B5: EVS membership-change latency in simulated time on the simulated network: crash
// to the view without the node, a node's join to the view with it, and a healed 2-way
// partition to the merged view; for 3, 5 and 9 nodes with the default timeouts and with
// the short test timeouts.  Counters: simulated milliseconds of the change, messages
// sent per change (datagrams) and the CPU time of the round (the benchmark's time).
#include <benchmark/benchmark.h>

#include <set>

#include "ov_log.h"
#include "support/evs_simnet.hpp"

using namespace tessel::evs;
using namespace tessel::evs::sim;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

bool settled(SimNet& net, const std::vector<int>& group)
{
    tessel::ViewId vid;
    for (int n : group) {
        Proto& p = net.proto(n);
        if (p.state() != Proto::S_OPERATIONAL || p.current_view().members().size() != group.size()) {
            return false;
        }
        if (n == group.front()) vid = p.current_view().id();
        if (p.current_view().id() != vid) return false;
    }
    return true;
}

std::vector<int> upto(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// Forms the group of `nodes` from lone nodes.
void form(SimNet& net, int nodes)
{
    for (int i = 0; i < nodes; ++i) (void)net.add_node();
    for (int i = 0; i < nodes; ++i) net.at(net.now(), i, [&net, i] { net.proto(i).connect(true); });
    (void)net.run_while_not([&] { return settled(net, upto(nodes)); }, Period("PT120S"));
}

std::string uri(bool test_timeouts)
{
    return test_timeouts ? default_uri() : std::string("evs://localhost");
}

// kind: 0 crash, 1 join, 2 heal of a partition.
void B5_MembershipChange(benchmark::State& state)
{
    int const  nodes = static_cast<int>(state.range(0));
    bool const fast  = state.range(1) != 0;
    int const  kind  = static_cast<int>(state.range(2));
    ov_conf_set_log_callback([](int, const char*) {});
    double sim_ms = 0, dgs = 0;
    int    rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SimNet::Options o;
        o.uri      = uri(fast);
        o.keep_log = false;
        SimNet net(static_cast<uint64_t>(rounds + 1), "B5", o);
        int const base = kind == 1 ? nodes - 1 : nodes;
        form(net, base);
        std::vector<int> target = upto(base);
        if (kind == 0) {
            net.crash(base - 1);
            target.pop_back();
        } else if (kind == 1) {
            int const j = net.add_node();
            net.at(net.now(), j, [&net, j] { net.proto(j).connect(false); });
            target.push_back(j);
        } else {
            std::vector<int> a(target.begin(), target.begin() + base / 2),
                b(target.begin() + base / 2, target.end());
            net.partition({a, b});
            (void)net.run_while_not([&] { return settled(net, a) && settled(net, b); },
                                    Period("PT120S"));
            net.heal();
        }
        uint64_t const dg0 = net.datagrams_sent();
        Date const     t0  = net.now();
        state.ResumeTiming();
        bool const ok = net.run_while_not([&] { return settled(net, target); }, Period("PT300S"));
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("no view within 300 s");
            break;
        }
        sim_ms += static_cast<double>((net.now() - t0).get_nsecs()) / 1e6;
        dgs += static_cast<double>(net.datagrams_sent() - dg0);
        ++rounds;
        state.ResumeTiming();
    }
    ov_conf_set_log_callback(nullptr);
    if (rounds > 0) {
        state.counters["sim_ms"]       = sim_ms / rounds;
        state.counters["datagrams"]    = dgs / rounds;
    }
}

void B5_Args(benchmark::internal::Benchmark* b)
{
    for (int kind : {0, 1, 2}) {
        for (int fast : {1, 0}) {
            for (int n : {3, 5, 9}) b->Args({n, fast, kind});
        }
    }
    b->ArgNames({"nodes", "test_timeouts", "kind"});
}

} // namespace

BENCHMARK(B5_MembershipChange)->Apply(B5_Args)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

// The cost of the provider to a server: the stand-in server on one node over the
// loop-back group backend, 1, 8 and 32 client threads, write sets of 100 B, 1 KiB and
// 16 KiB, each run twice in the same iteration: through the provider and with
// replication turned off (the table committed directly).  Reported: commits per second
// and commit latency p50/p99 of both, and the ratio of the two rates (the figure of
// record).  Nothing is asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "standin_node.hpp"

namespace {

// A short run (--benchmark_min_time below 0.1, as CI's smoke run) commits a tenth.
bool short_run = false;

class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

struct Outcome {
    double rate = 0, p50 = 0, p99 = 0;
};

double percentile(std::vector<double>& v, double p)
{
    if (v.empty()) return 0;
    size_t const i = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return v[i];
}

Outcome run_node(unsigned clients, size_t ws, bool replication, uint64_t transactions)
{
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    std::string const dir = tmpl;

    standin::Options o;
    o.provider       = ORV_PROVIDER_LIBRARY;
    o.provider_options = "trovel.size=256M";
    o.data_dir       = dir + "/data";
    o.clients        = clients;
    o.ws_bytes       = ws;
    o.key_space      = 1000000;
    o.duration       = 0;
    o.transactions   = transactions;
    o.replication    = replication;
    o.interval       = 1000;
    o.record_latency = true;

    NullBuf      nb;
    std::ostream quiet(&nb);
    Outcome      out;
    try {
        standin::Node             node(o, quiet);
        std::atomic<bool> const   never{false};
        standin::Report           r = node.run(never);
        out.rate = r.seconds > 0 ? double(r.commits) / r.seconds : 0;
        out.p50  = percentile(r.latencies_us, 0.50);
        out.p99  = percentile(r.latencies_us, 0.99);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "standin_server_bench: %s\n", e.what());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return out;
}

// args: client threads, write-set data bytes
void BM_StandinServer(benchmark::State& state)
{
    auto const   clients = unsigned(state.range(0));
    auto const   ws      = size_t(state.range(1));
    uint64_t     n       = ws >= (16 << 10) ? 5000 : 20000;
    if (short_run) n /= 10;
    Outcome on, off;
    for (auto _ : state) {
        on  = run_node(clients, ws, true, n);
        off = run_node(clients, ws, false, n);
        state.SetIterationTime(on.rate > 0 ? double(n) / on.rate : 0);
    }
    state.counters["commits/s"]     = on.rate;
    state.counters["p50_us"]        = on.p50;
    state.counters["p99_us"]        = on.p99;
    state.counters["off_commits/s"] = off.rate;
    state.counters["off_p50_us"]    = off.p50;
    state.counters["off_p99_us"]    = off.p99;
    state.counters["ratio"]         = off.rate > 0 ? on.rate / off.rate : 0;
    state.SetLabel(std::to_string(n) + " commits; ratio = with provider / without");
}

} // namespace

BENCHMARK(BM_StandinServer)
    ->ArgsProduct({{1, 8, 32}, {100, 1 << 10, 16 << 10}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string const a(argv[i]);
        std::string const key("--benchmark_min_time=");
        if (a.compare(0, key.size(), key) == 0 && std::atof(a.c_str() + key.size()) < 0.1)
            short_run = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

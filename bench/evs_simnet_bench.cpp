// EVS data path on the simulated network.
//
// B1: CPU per delivered message at zero latency (the simulator's own work included: a
// wire copy per datagram sent, as a socket makes), by node count, payload size,
// aggregation and send window (send window / user send window), with heap allocations
// per delivered message ("allocs/msg", the simulator's own included), bytes handed to
// the network per delivered message ("wire B/msg"), and the idle safe-delivery latency
// of one message in one-way delays ("safe_owd": about three is one round of message,
// fillers and acknowledging gaps).
// B3: recovery under loss (1, 5, 10 % on datagram links, 3 and 5 nodes, 1 ms one-way):
// delivered messages per simulated second, retransmitted and recovered messages and gap
// messages per simulated second, and the catch-up time after a 200 ms burst of total
// loss ("catchup_ms").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "heap_counter.hpp"
#include "support/evs_simnet.hpp"

namespace {

using namespace tessel;
using namespace tessel::evs;
using namespace tessel::evs::sim;
using ov::datetime::Date;
using ov::datetime::Period;

const long long us = 1000LL;
const long long ms = 1000000LL;

std::string uri(long window, long user_window, bool aggregate)
{
    return default_uri() + "&evs.send_window=" + std::to_string(window) +
           "&evs.user_send_window=" + std::to_string(user_window) +
           "&evs.use_aggregate=" + (aggregate ? "true" : "false");
}

// Node n offers `*left` messages of len bytes, retrying a refused one `retry_ns` later.
void offer(SimNet& net, int n, size_t len, int* left, long long retry_ns = 1 * us)
{
    while (*left > 0) {
        if (net.send(n, len, O_SAFE) != 0) {
            net.at(net.now() + Period(retry_ns), n,
                   [&net, n, len, left, retry_ns] { offer(net, n, len, left, retry_ns); });
            return;
        }
        --*left;
    }
}

size_t delivered(const SimNet& net, int n) { return net.records()[n]->entries.size(); }

std::unique_ptr<SimNet> make_net(int nodes, const SimNet::Options& opts, const LinkParams& p,
                                 LinkMode mode)
{
    std::unique_ptr<SimNet> net(new SimNet(1, "bench", opts));
    for (int i = 0; i < nodes; ++i) (void)net->add_node();
    net->set_mode(mode);
    net->set_all_links(p);
    std::vector<int> all;
    for (int i = 0; i < nodes; ++i) all.push_back(i);
    net->install_view(all);
    return net;
}

// Args: nodes, payload bytes, aggregation (0/1), send window (user window is half).
void B1_CpuPerDeliveredMessage(benchmark::State& state)
{
    int const    nodes  = static_cast<int>(state.range(0));
    size_t const len    = static_cast<size_t>(state.range(1));
    bool const   agg    = state.range(2) != 0;
    long const   window = static_cast<long>(state.range(3));
    SimNet::Options opts;
    opts.uri      = uri(window, std::max(1L, window / 2), agg);
    opts.mtu           = 32000;
    opts.keep_log      = false;
    opts.hash_payloads = false;
    LinkParams zero;
    zero.latency_ns = 0;
    auto net = make_net(nodes, opts, zero, LinkMode::Stream);

    int const per_round = 16; // messages per node per iteration
    std::vector<int> left(static_cast<size_t>(nodes));
    size_t  msgs = 0;
    long    allocs = 0;
    for (auto _ : state) {
        size_t const want = delivered(*net, 0) + static_cast<size_t>(nodes * per_round);
        long const   a0   = orv_testing::allocations.load();
        orv_testing::counting.store(true);
        for (int n = 0; n < nodes; ++n) {
            left[static_cast<size_t>(n)] = per_round;
            offer(*net, n, len, &left[static_cast<size_t>(n)]);
        }
        bool const ok = net->run_while_not(
            [&] {
                for (int n = 0; n < nodes; ++n) {
                    if (delivered(*net, n) < want) return false;
                }
                return true;
            },
            Period("PT60S"));
        orv_testing::counting.store(false);
        allocs += orv_testing::allocations.load() - a0;
        if (!ok) {
            state.SkipWithError("messages not delivered within 60 s");
            break;
        }
        msgs += static_cast<size_t>(nodes * nodes * per_round);
    }
    state.SetItemsProcessed(static_cast<int64_t>(msgs));
    state.counters["allocs/msg"] = msgs ? static_cast<double>(allocs) / static_cast<double>(msgs) : 0;
    state.counters["wire_dg/msg"] =
        msgs ? static_cast<double>(net->datagrams_sent()) / static_cast<double>(msgs) : 0;

    // Idle safe latency: one message from node 0 on 1 ms links, until every node has it.
    LinkParams one;
    one.latency_ns = 1 * ms;
    net->set_all_links(one);
    net->run_for(Period("PT3S"));
    std::vector<size_t> before;
    for (int n = 0; n < nodes; ++n) before.push_back(delivered(*net, n));
    Date const start = net->now();
    if (net->send(0, len, O_SAFE) == 0) {
        (void)net->run_while_not(
            [&] {
                for (int n = 0; n < nodes; ++n) {
                    if (delivered(*net, n) <= before[static_cast<size_t>(n)]) return false;
                }
                return true;
            },
            Period("PT10S"));
        state.counters["safe_owd"] =
            static_cast<double>((net->now() - start).get_nsecs()) / static_cast<double>(1 * ms);
    }
}

void B1_Args(benchmark::internal::Benchmark* b)
{
    for (int nodes : {3, 5, 9}) {
        for (int len : {100, 1024, 8192, 32768}) {
            for (int agg : {1, 0}) {
                for (int window : {4, 16, 64}) b->Args({nodes, len, agg, window});
            }
        }
    }
}

BENCHMARK(B1_CpuPerDeliveredMessage)->Apply(B1_Args)->Unit(benchmark::kMicrosecond);

// Args: nodes, loss in per mille.
void B3_LossRecovery(benchmark::State& state)
{
    int const    nodes = static_cast<int>(state.range(0));
    double const loss  = static_cast<double>(state.range(1)) / 1000.0;
    double per_sec = 0, retrans = 0, recovered = 0, gaps = 0, catchup_ms = 0;
    for (auto _ : state) {
        SimNet::Options opts;
        opts.uri           = uri(64, 32, true);
        opts.keep_log      = false;
        opts.hash_payloads = false;
        LinkParams p;
        p.latency_ns = 1 * ms;
        p.jitter_ns  = 200 * us;
        p.loss       = loss;
        auto net = make_net(nodes, opts, p, LinkMode::Datagram);

        // Steady load: every node keeps offering 1 KiB safe messages for 10 s.
        Date const end = net->now() + Period("PT10S");
        std::vector<int> left(static_cast<size_t>(nodes), 1 << 30);
        for (int n = 0; n < nodes; ++n) offer(*net, n, 1024, &left[static_cast<size_t>(n)], 1 * ms);
        int64_t const gaps0 = net->sent_of_kind(Message::EVS_T_GAP);
        size_t const  d0    = delivered(*net, 0);
        net->run_until(end);
        per_sec   = static_cast<double>(delivered(*net, 0) - d0) / 10.0;
        retrans   = static_cast<double>(net->retransmitted());
        recovered = static_cast<double>(net->recovered());
        gaps      = static_cast<double>(net->sent_of_kind(Message::EVS_T_GAP) - gaps0) / 10.0;
        for (int& l : left) l = 0;

        // A 200 ms burst of total loss, then the time until every node is safe up to
        // everything sent before the burst ended.
        LinkParams burst = p;
        burst.loss       = 1.0;
        net->set_all_links(burst);
        net->run_for(Period(200 * ms));
        net->set_all_links(p);
        seqno_t target = -1;
        for (int n = 0; n < nodes; ++n) {
            target = std::max(target, ProtoAccess::last_sent(net->proto(n)));
        }
        Date const t0 = net->now();
        bool const ok = net->run_while_not(
            [&] {
                for (int n = 0; n < nodes; ++n) {
                    if (net->proto(n).input_map().safe_seq() < target) return false;
                }
                return true;
            },
            Period("PT60S"));
        catchup_ms = ok ? static_cast<double>((net->now() - t0).get_nsecs()) / static_cast<double>(ms) : -1;
    }
    state.counters["msgs/sim_s"] = per_sec;
    state.counters["retrans"]    = retrans;
    state.counters["recovered"]  = recovered;
    state.counters["gaps/sim_s"] = gaps;
    state.counters["catchup_ms"] = catchup_ms;
}

BENCHMARK(B3_LossRecovery)
    ->ArgsProduct({{3, 5}, {10, 50, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

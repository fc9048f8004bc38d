// The primary component on top of EVS on the simulated network, and its checksum.
//
// B1 with the primary component on top: CPU per delivered message at zero latency (the
// simulator's own work included, as in the EVS data-path benchmark B1), three and five
// nodes, by payload size, with the user-message checksum off and on, with heap
// allocations per delivered message and the idle safe-delivery latency of one message in
// one-way delays ("safe_owd").  Compare with B1 of evs_simnet_bench at window 64,
// aggregation on, for the cost of the layer.
// Crc16: tessel::crc16 over a datagram of header and payload, in MB/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "heap_counter.hpp"
#include "support/pc_simnet.hpp"
#include "tessel/datagram.hpp"

namespace {

using namespace tessel;
using namespace tessel::pc::sim;
using ov::datetime::Date;
using ov::datetime::Period;

const long long us = 1000LL;
const long long ms = 1000000LL;

// Deliveries, views included, at the top of node n (one incarnation per node).
size_t delivered(const PcSimNet& s, int n)
{
    return s.net().records()[static_cast<size_t>(n)]->entries.size();
}

// Node n offers `*left` safe messages of len bytes, retrying a refused one 1 us later.
void offer(PcSimNet& s, int n, size_t len, int* left)
{
    while (*left > 0) {
        if (s.send(n, len) != 0) {
            s.net().at(s.net().now() + Period(1 * us), n, [&s, n, len, left] { offer(s, n, len, left); });
            return;
        }
        --*left;
    }
}

// Args: nodes, payload bytes, checksum (0/1).
void B1_PcCpuPerDeliveredMessage(benchmark::State& state)
{
    int const    nodes    = static_cast<int>(state.range(0));
    size_t const len      = static_cast<size_t>(state.range(1));
    bool const   checksum = state.range(2) != 0;
    evs::sim::SimNet::Options opts;
    opts.uri = evs::sim::default_uri() + "&evs.send_window=64&evs.user_send_window=32&evs.use_aggregate=true";
    opts.mtu           = 32000;
    opts.keep_log      = false;
    opts.hash_payloads = false;
    PcSimNet s(1, "bench", opts);
    for (int i = 0; i < nodes; ++i) (void)s.add_node(checksum ? "pc.checksum=true" : "");
    std::vector<int> all;
    for (int i = 0; i < nodes; ++i) all.push_back(i);
    s.start(0, true);
    for (int i = 1; i < nodes; ++i) {
        s.net().at(s.net().now() + Period(100 * ms), -1, [&s, i] { s.start(i, false); });
    }
    if (!s.run_while_not([&] { return s.all_prim(all); }, Period("PT60S"))) {
        state.SkipWithError("no primary component within 60 s");
        return;
    }
    evs::sim::LinkParams zero;
    zero.latency_ns = 0;
    s.net().set_all_links(zero);

    int const        per_round = 16; // messages per node per iteration
    std::vector<int> left(static_cast<size_t>(nodes));
    size_t           msgs   = 0;
    long             allocs = 0;
    for (auto _ : state) {
        std::vector<size_t> want;
        for (int n = 0; n < nodes; ++n) want.push_back(delivered(s, n) + static_cast<size_t>(nodes * per_round));
        long const   a0   = orv_testing::allocations.load();
        orv_testing::counting.store(true);
        for (int n = 0; n < nodes; ++n) {
            left[static_cast<size_t>(n)] = per_round;
            offer(s, n, len, &left[static_cast<size_t>(n)]);
        }
        bool const ok = s.run_while_not(
            [&] {
                for (int n = 0; n < nodes; ++n) {
                    if (delivered(s, n) < want[static_cast<size_t>(n)]) return false;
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

    // Idle safe latency: one message from node 0 on 1 ms links, until every node has it.
    evs::sim::LinkParams one;
    one.latency_ns = 1 * ms;
    s.net().set_all_links(one);
    s.run_for(Period("PT3S"));
    std::vector<size_t> before;
    for (int n = 0; n < nodes; ++n) before.push_back(delivered(s, n));
    Date const start = s.net().now();
    if (s.send(0, len) == 0) {
        (void)s.run_while_not(
            [&] {
                for (int n = 0; n < nodes; ++n) {
                    if (delivered(s, n) <= before[static_cast<size_t>(n)]) return false;
                }
                return true;
            },
            Period("PT10S"));
        state.counters["safe_owd"] =
            static_cast<double>((s.net().now() - start).get_nsecs()) / static_cast<double>(1 * ms);
    }
}

void B1_PcArgs(benchmark::internal::Benchmark* b)
{
    for (int nodes : {3, 5}) {
        for (int len : {100, 1024, 8192}) {
            for (int checksum : {0, 1}) b->Args({nodes, len, checksum});
        }
    }
}

BENCHMARK(B1_PcCpuPerDeliveredMessage)->Apply(B1_PcArgs)->Unit(benchmark::kMicrosecond);

// Arg: bytes (a 64-byte header part, the rest payload).
void Crc16(benchmark::State& state)
{
    size_t const  total  = static_cast<size_t>(state.range(0));
    size_t const  header = std::min<size_t>(64, total);
    ov::Buffer    payload(total - header);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<byte_t>(i * 31 + 7);
    Datagram dg(payload);
    dg.set_header_offset(dg.header_offset() - header);
    for (size_t i = 0; i < header; ++i) dg.header()[dg.header_offset() + i] = static_cast<byte_t>(i);
    uint16_t sum = 0;
    for (auto _ : state) {
        sum = static_cast<uint16_t>(sum ^ crc16(dg, 0));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

BENCHMARK(Crc16)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);

} // namespace

BENCHMARK_MAIN();

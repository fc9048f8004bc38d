// The whole group communication stack through three primary-component facades on
// loopback TCP, each node with its own event loop thread as the group service backend
// runs it; node 0 sends.
//
// BM_PcFacadeThroughput/<size>: safe messages of size bytes from node 0 until every
// node has delivered them all, with at most 256 sent and not yet delivered back at the
// sender (a flow-controlled sender); items/s is messages per second, bytes/s the
// payload rate.  Run with 1 KiB (messages/s) and 16 KiB (MB/s).
// BM_PcFacadeIdleLatency: one message at a time on an idle group, from the send to its
// safe delivery at the sender (every member has it by then); p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pc_node.hpp"
#include "temp_dir.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Datagram;
typedef std::chrono::steady_clock Clock;

// Counts the user messages that come up.
class Sink : public tessel::Toplay {
public:
    explicit Sink(ov::Config& conf) : Toplay(conf) {}
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta& um) override
    {
        if (um.has_view() || um.err_no() != 0) return;
        delivered.fetch_add(1, std::memory_order_release);
    }
    int send(Datagram& dg) { return send_down(dg, tessel::ProtoDownMeta()); }

    std::atomic<size_t> delivered{0};
};

typedef tessel::test::PcNode<Sink> Node;

struct Group {
    Group()
    {
        for (int i = 0; i < 3; ++i) {
            dirs.emplace_back(new orv_testing::TempDir());
            nodes.emplace_back(new Node(dirs.back()->path()));
        }
        std::vector<Node*> n;
        for (auto& p : nodes) n.push_back(p.get());
        formed = tessel::test::form_group(n, "&pc.recovery=false");
    }
    ~Group()
    {
        // Leave one by one while the others still run.
        for (auto& n : nodes) n->close(false);
    }

    // Sends one message from node 0, retrying while the stack is busy; false when it
    // was refused otherwise.
    bool send(const std::shared_ptr<ov::Buffer>& payload)
    {
        Node& s = *nodes[0];
        for (;;) {
            int r;
            {
                Datagram                dg{ov::SharedBuffer(payload)};
                Critical<AsioProtonet> crit(*s.net);
                r = s.top->send(dg);
            }
            if (r == 0) return true;
            if (r != EAGAIN) return false;
            std::this_thread::yield();
        }
    }
    size_t delivered(size_t i) const { return nodes[i]->top->delivered.load(std::memory_order_acquire); }
    size_t min_delivered() const { return std::min({delivered(0), delivered(1), delivered(2)}); }

    std::vector<std::unique_ptr<orv_testing::TempDir>> dirs;
    std::vector<std::unique_ptr<Node>>                 nodes;
    bool                                               formed = false;
};

Group* group = nullptr;

void BM_PcFacadeThroughput(benchmark::State& state)
{
    if (!group->formed) {
        state.SkipWithError("group did not form");
        return;
    }
    const size_t size  = static_cast<size_t>(state.range(0));
    const size_t batch = size >= 16384 ? 200 : 2000;
    auto         payload = std::make_shared<ov::Buffer>(size, 'x');
    for (auto _ : state) {
        const size_t base_sender = group->delivered(0);
        const size_t base_all    = group->min_delivered();
        size_t       sent        = 0;
        while (sent < batch) {
            while (sent - (group->delivered(0) - base_sender) >= 256) std::this_thread::yield();
            if (!group->send(payload)) {
                state.SkipWithError("send refused");
                return;
            }
            ++sent;
        }
        while (group->min_delivered() - base_all < batch) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_PcFacadeThroughput)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcFacadeIdleLatency(benchmark::State& state)
{
    if (!group->formed) {
        state.SkipWithError("group did not form");
        return;
    }
    auto                payload = std::make_shared<ov::Buffer>(64, 'x');
    std::vector<double> us;
    for (auto _ : state) {
        const size_t before = group->delivered(0);
        const auto   t0     = Clock::now();
        if (!group->send(payload)) {
            state.SkipWithError("send refused");
            return;
        }
        while (group->delivered(0) == before) std::this_thread::yield();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_PcFacadeIdleLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        Group g;
        group = &g;
        if (!g.formed) std::fprintf(stderr, "the three nodes did not form a primary component\n");
        benchmark::RunSpecifiedBenchmarks();
        group = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}

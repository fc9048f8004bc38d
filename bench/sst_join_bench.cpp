// State transfer in one process, the write sets streamed over 127.0.0.1:
//   - IST join: a donor replicator whose cache holds N write sets of 1 KiB (100k; 10k
//     in a short run) serves a joiner whose primary view lacks all of them; the joiner
//     applies with 4 appliers (the configuration change's thread and three receive
//     loops taking their turn at the stream).  Counters: write sets applied per second
//     and the time from the state request to the JOIN ("request_to_join_ms", which is
//     also the iteration time).
//   - donor pause: four receive loops of a donor are applying the write sets queued
//     ahead of a state request when it arrives; the time from the request's delivery
//     to the donation, by which the node is DONOR, with 0 and 4096 write sets ahead.
// Nothing is asserted.
#include "support/sst_node.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ov_log.h"
#include "short_run.hpp"

namespace {

using namespace sst_test;
using Clock = std::chrono::steady_clock;

bool short_run = false;

const xelt_uuid_t  kGroup = uuid_of(0x7a);
const char* const kOptions =
    "trovel.size=160M; trovel.page_size=16M; ist.recv_addr=tcp://127.0.0.1:0";

void quiet(int level, const char* msg)
{
    if (level <= 1) std::fprintf(stderr, "%s\n", msg);
}

// Write set g of another member, 1 KiB of data, certified against the eight before it
// so that appliers can overlap.
std::vector<uint8_t> ws(orv_testing::WriteSetBuilder& b, int64_t const g)
{
    return remote_ws(b, g, 1024, std::max<int64_t>(0, g - 8));
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_IstJoin(benchmark::State& state)
{
    int64_t const n = short_run ? 10000 : 100000;
    for (auto _ : state) {
        orv_testing::WriteSetBuilder builder;
        Node                         d("donor", kOptions);
        Node                         j("joiner", kOptions);
        ov_conf_set_log_callback(quiet);

        d.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
        (void)d.deliver();
        for (int64_t g = 1; g <= n; ++g) {
            d.group_->push_ws(ws(builder, g));
            (void)d.deliver();
        }
        d.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, n, 2, 9, 2);
        (void)d.deliver();
        j.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
        (void)j.deliver();

        // The group hands the joiner's request to the donor's receive loop.
        std::future<void> served;
        j.group_->set_hook([&](const Group::Request& req) {
            d.group_->push_state_req(req.bytes);
            served = std::async(std::launch::async, [&] { (void)d.deliver(); });
        });
        j.server_.reply_set = true; // an empty snapshot part: IST only

        std::atomic<bool>        done{false};
        std::vector<std::thread> appliers;
        for (int i = 0; i < 3; ++i) {
            appliers.emplace_back([&] {
                while (!done) {
                    j.r_->recv_IST(&j.server_);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }

        j.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, n, 2, 9, 2);
        auto const t0 = Clock::now();
        (void)j.deliver();
        auto const t1 = Clock::now();
        done = true;
        for (std::thread& t : appliers) t.join();
        if (served.valid()) served.wait();

        if (j.group_->joins() != std::vector<vexa_seqno_t>{n} ||
            j.server_.applied_now().size() != size_t(n)) {
            state.SkipWithError("the joiner did not reach the donor's position");
            break;
        }
        state.SetIterationTime(secs(t1 - t0));
        state.counters["writesets"]          = double(n);
        state.counters["ws_per_s"]           = double(n) / secs(t1 - t0);
        state.counters["request_to_join_ms"] = secs(t1 - t0) * 1e3;
    }
}
BENCHMARK(BM_IstJoin)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DonorPause(benchmark::State& state)
{
    int64_t const                ahead = state.range(0);
    orv_testing::WriteSetBuilder builder;
    Node                         d("donor", kOptions);
    ov_conf_set_log_callback(quiet);
    d.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
    (void)d.deliver();

    std::atomic<int64_t> popped{0}, donating{0};
    d.group_->set_recv_hook([&](const vexa_action& a) {
        if (a.type == VEXA_ACT_STATE_REQ) popped = Clock::now().time_since_epoch().count();
    });
    d.server_.donating = [&] { donating = Clock::now().time_since_epoch().count(); };

    std::atomic<bool>        stop{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i) {
        loops.emplace_back([&] {
            while (!stop) {
                if (d.deliver() <= 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }

    int64_t g     = 0;
    double  worst = 0;
    double  total = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < ahead; ++i) g = d.group_->push_ws(ws(builder, g + 1));
        donating = 0;
        d.group_->push_state_req(std::string("bench-snapshot", 15));
        while (donating == 0) std::this_thread::yield();
        double const pause = secs(Clock::duration(donating - popped));
        state.SetIterationTime(pause);
        total += pause;
        worst = std::max(worst, pause);

        // The donation ends: JOIN, SYNC, and a commit cut lets the cache go.
        d.group_->push_join(g);
        d.group_->push_raw(VEXA_ACT_SYNC, {0});
        d.group_->push_seqno(VEXA_ACT_COMMIT_CUT, g);
        while (d.r_->state() != orvane::Replicator::S_SYNCED) std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : loops) t.join();
    state.counters["ahead"]        = double(ahead);
    state.counters["mean_pause_us"] = total / double(state.iterations()) * 1e6;
    state.counters["max_pause_us"]  = worst * 1e6;
}
BENCHMARK(BM_DonorPause)->Arg(0)->Arg(4096)->Iterations(20)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return orv_bench::main(argc, argv, short_run); }

// The "tessel" backend's two hot paths, each against its plain counterpart in the same
// run, over a facade of this file that delivers a one-member view and drops what is sent:
//   - hand-off: a producer thread delivers items into the backend's top layer and the
//     consumer takes them with the table's
//     recv, against a mutex + deque + condition queue of shared buffers with the same
//     copy out; 64 B and 32 KiB; items/s, p50 latency and "ratio" = ours / plain
//     throughput, the median over iterations that alternate which side runs first
//     (goal: at least 0.8), with the ratio of the totals beside it;
//   - send: the table's send into the dropping facade against malloc + memcpy of the
//     size plus a recursive-mutex lock and unlock; "ratio" = ours / plain time (goal: at
//     most 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_log.h"
#include "plain_pfs_callback.hpp"
#include "tessel/transport.hpp"
#include "tessel/view.hpp"
#include "vexa_backend.hpp"
#include "vexa_tessel.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

class BenchFacade : public tessel::Transport {
public:
    BenchFacade(tessel::Protonet& pnet, const ov::URI& uri) : tessel::Transport(pnet, uri), uuid_(nullptr, 0)
    {
        last = this;
    }
    size_t              mtu() const override { return 1 << 20; }
    const tessel::UUID& uuid() const override { return uuid_; }
    void                connect(bool) override
    {
        pstack_.push_proto(this);
        pnet_.insert(&pstack_);
        tessel::View v(1, tessel::ViewId(tessel::V_PRIM, uuid_, 1));
        v.add_member(uuid_, 0);
        send_up(tessel::Datagram(), tessel::ProtoUpMeta(tessel::UUID::nil(), tessel::ViewId(), &v));
    }
    void close(bool) override
    {
        pnet_.erase(&pstack_);
        pstack_.pop_proto(this);
    }
    int  handle_down(tessel::Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const tessel::Datagram&, const tessel::ProtoUpMeta&) override {}

    // `n` items up, each the same payload stamped with the time in 8 header bytes, as a
    // layer below hands up a datagram it holds.  The stack calls handle_up with the
    // network mutex already held; this producer is the only user of the connection's
    // upward path, so the hand-off is timed from handle_up on.
    void push(const ov::SharedBuffer& payload, int n)
    {
        tessel::Datagram                dg(payload);
        const tessel::ProtoUpMeta um(uuid_, tessel::ViewId(), nullptr, VEXA_MSG_ACTION, tessel::O_SAFE, 0);
        dg.set_header_offset(tessel::Datagram::header_size() - 8);
        for (int i = 0; i < n; ++i) {
            const long long t = now_ns();
            std::memcpy(dg.header() + dg.header_offset(), &t, 8);
            send_up(dg, um);
        }
    }

    static BenchFacade* last;

private:
    tessel::UUID uuid_;
};

BenchFacade* BenchFacade::last = nullptr;

tessel::Transport* make_bench_facade(tessel::Protonet& pnet, const ov::URI& uri)
{
    return new BenchFacade(pnet, uri);
}

// An open backend over the bench facade, its first component message taken.
struct Backend {
    Backend()
    {
        ov_conf_set_log_callback([](int, const char*) {});
        cfg = ov_config_create();
        if (vexa_tessel_register(cfg) != 0) std::abort();
        ov::ssl_register_params(*reinterpret_cast<ov::Config*>(cfg));
        vexa_tessel::set_facade_maker(make_bench_facade);
        if (vexa_tessel_create(&b, "bench", cfg) != 0) std::abort();
        if (b.open(&b, "chan", true) != 0) std::abort();
        facade = BenchFacade::last;
        std::vector<char> buf(4096);
        vexa_recv_msg     m{buf.data(), 4096, 0, 0, VEXA_MSG_ERROR};
        if (b.recv(&b, &m, VEXA_TIME_ETERNITY) <= 0) std::abort();
    }
    ~Backend()
    {
        (void)b.close(&b);
        (void)b.destroy(&b);
        vexa_tessel::set_facade_maker(nullptr);
        ov_config_destroy(cfg);
    }
    ov_config_t* cfg = nullptr;
    vexa_backend b{};
    BenchFacade* facade = nullptr;
};

// The plain queue: shared buffers and their stamps under one mutex and condition.
struct PlainQueue {
    struct Entry {
        ov::SharedBuffer payload;
        long long        stamp;
    };
    std::mutex              m;
    std::condition_variable c;
    std::deque<Entry>       q;

    void push(const ov::SharedBuffer& p)
    {
        const long long t = now_ns();
        std::lock_guard<std::mutex> l(m);
        q.push_back(Entry{p, t});
        c.notify_one();
    }
    size_t pop(char* out)
    {
        std::unique_lock<std::mutex> l(m);
        c.wait(l, [&] { return !q.empty(); });
        Entry e = std::move(q.front());
        q.pop_front();
        l.unlock();
        std::memcpy(out, &e.stamp, 8);
        std::memcpy(out + 8, e.payload->data(), e.payload->size());
        return 8 + e.payload->size();
    }
};

long long p50(std::vector<long long>& v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_Handoff(benchmark::State& state)
{
    const size_t     size  = static_cast<size_t>(state.range(0));
    const int        batch = 1000;
    Backend          be;
    PlainQueue       plain;
    ov::SharedBuffer payload = std::make_shared<ov::Buffer>(size, 0x5a);
    std::vector<char> out(size + 64);
    std::vector<long long> lat_ours, lat_plain;
    std::vector<double>    ratios; // one per iteration
    clock_type::duration   t_ours{0}, t_plain{0};
    auto const run_ours = [&] {
        auto const  t0 = clock_type::now();
        std::thread prod([&] { be.facade->push(payload, batch); });
        for (int i = 0; i < batch; ++i) {
            vexa_recv_msg m{out.data(), static_cast<int>(out.size()), 0, 0, VEXA_MSG_ERROR};
            if (be.b.recv(&be.b, &m, VEXA_TIME_ETERNITY) != static_cast<ssize_t>(size + 8)) std::abort();
            long long t;
            std::memcpy(&t, out.data(), 8);
            lat_ours.push_back(now_ns() - t);
        }
        prod.join();
        return clock_type::now() - t0;
    };
    auto const run_plain = [&] {
        auto const  t0 = clock_type::now();
        std::thread prod([&] {
            for (int i = 0; i < batch; ++i) plain.push(payload);
        });
        for (int i = 0; i < batch; ++i) {
            if (plain.pop(out.data()) != size + 8) std::abort();
            long long t;
            std::memcpy(&t, out.data(), 8);
            lat_plain.push_back(now_ns() - t);
        }
        prod.join();
        return clock_type::now() - t0;
    };
    bool ours_first = true;
    for (auto _ : state) {
        // The order alternates, so that neither side always runs on a warmer machine.
        clock_type::duration d_ours, d_plain;
        if (ours_first) {
            d_ours  = run_ours();
            d_plain = run_plain();
        } else {
            d_plain = run_plain();
            d_ours  = run_ours();
        }
        ours_first = !ours_first;
        t_ours += d_ours;
        t_plain += d_plain;
        ratios.push_back(std::chrono::duration<double>(d_plain).count() /
                         std::chrono::duration<double>(d_ours).count());
    }
    const double items   = double(state.iterations()) * batch;
    const double s_ours  = std::chrono::duration<double>(t_ours).count();
    const double s_plain = std::chrono::duration<double>(t_plain).count();
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2), ratios.end());
    state.counters["tessel_items_per_s"] = items / s_ours;
    state.counters["plain_items_per_s"]  = items / s_plain;
    state.counters["tessel_p50_ns"]      = double(p50(lat_ours));
    state.counters["plain_p50_ns"]       = double(p50(lat_plain));
    // The median of the iterations' ratios: a batch that another process slowed down
    // moves it less than it moves the ratio of the totals, given beside it.
    state.counters["ratio"]       = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
    state.counters["ratio_total"] = s_plain / s_ours;
}
BENCHMARK(BM_Handoff)->Arg(64)->Arg(32 << 10)->UseRealTime();

void BM_Send(benchmark::State& state)
{
    const size_t          size  = static_cast<size_t>(state.range(0));
    const int             batch = 1000;
    Backend               be;
    std::vector<char>     in(size, 0x33);
    std::recursive_mutex  rm;
    clock_type::duration  t_ours{0}, t_plain{0};
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            if (be.b.send(&be.b, in.data(), size, VEXA_MSG_ACTION) != static_cast<ssize_t>(size)) std::abort();
        }
        auto const t1 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            void* const p = std::malloc(size);
            std::memcpy(p, in.data(), size);
            rm.lock();
            benchmark::DoNotOptimize(p);
            rm.unlock();
            std::free(p);
        }
        auto const t2 = clock_type::now();
        t_ours += t1 - t0;
        t_plain += t2 - t1;
    }
    const double n       = double(state.iterations()) * batch;
    const double s_ours  = std::chrono::duration<double>(t_ours).count();
    const double s_plain = std::chrono::duration<double>(t_plain).count();
    state.counters["tessel_ns_per_send"] = s_ours / n * 1e9;
    state.counters["plain_ns_per_send"]  = s_plain / n * 1e9;
    state.counters["ratio"]              = s_ours / s_plain;
}
BENCHMARK(BM_Send)->Arg(64)->Arg(1 << 10)->Arg(32 << 10);

} // namespace

ORV_BENCHMARK_MAIN_PLAIN_CALLBACK()

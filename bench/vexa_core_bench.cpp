// Group service core: the send monitor against a mutex, hand-offs against a mutex and
// condition FIFO, vexa_replv latency on "dummy://", fragmentation and reassembly against
// three plain copies of the bytes.  Each ratio is measured on both sides in the same run
// and printed as a counter.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ov_log.h"
#include "vexa_conn.hpp"
#include "vexa_core.hpp"
#include "vexa_sm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void quiet() { ov_conf_set_log_callback([](int, const char*) {}); }

void pin_thread(pthread_t t, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(t, sizeof(set), &set);
}

// The first `n` CPUs this process may run on (fewer when it may not use that many).
std::vector<int> usable_cpus(size_t n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE && out.size() < n; ++c) {
        if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    return out;
}

// Uncontended enter + leave against lock + unlock of a plain mutex.
void BM_MonitorVsMutex(benchmark::State& state)
{
    vexa_sm_t* const sm = vexa_sm_create(65536, 1);
    pthread_cond_t   cond;
    pthread_cond_init(&cond, nullptr);
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    constexpr int   N   = 1000;
    double          tm = 0, tb = 0;
    for (auto _ : state) {
        auto const a = Clock::now();
        for (int i = 0; i < N; ++i) {
            if (vexa_sm_enter(sm, &cond, false, true) != 0) std::abort();
            vexa_sm_leave(sm);
        }
        auto const b = Clock::now();
        for (int i = 0; i < N; ++i) {
            pthread_mutex_lock(&mtx);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(&mtx);
        }
        auto const c = Clock::now();
        tm += secs(b - a);
        tb += secs(c - b);
    }
    state.counters["monitor_ns"] = tm * 1e9 / (state.iterations() * N);
    state.counters["mutex_ns"]   = tb * 1e9 / (state.iterations() * N);
    state.counters["ratio"]      = tm / tb; // goal: <= 3
    pthread_cond_destroy(&cond);
    vexa_sm_destroy(sm);
}
BENCHMARK(BM_MonitorVsMutex);

// A FIFO of waiters on one mutex and condition: tickets in arrival order.
struct CondFifo {
    std::mutex              m;
    std::condition_variable cv;
    uint64_t                next = 0, serving = 0;
    void                    enter()
    {
        std::unique_lock<std::mutex> l(m);
        uint64_t const               t = next++;
        cv.wait(l, [&] { return serving == t; });
    }
    void leave()
    {
        {
            std::lock_guard<std::mutex> l(m);
            ++serving;
        }
        cv.notify_all();
    }
};

// Threads kept for a whole benchmark, each pinned to a CPU of its own (round robin when
// there are more threads than CPUs), that run one body per round: thread creation and
// the scheduler's choice of cores stay out of the figures.
class Crew {
public:
    explicit Crew(int n)
    {
        std::vector<int> const cpus = usable_cpus(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this] { serve(); });
            if (!cpus.empty()) pin_thread(threads_.back().native_handle(), cpus[static_cast<size_t>(i) % cpus.size()]);
        }
    }
    ~Crew()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Wall seconds from the start of the round to the end of its last body.
    double round(const std::function<void()>& body)
    {
        std::unique_lock<std::mutex> l(m_);
        body_    = &body;
        running_ = static_cast<int>(threads_.size());
        ++generation_;
        auto const s = Clock::now();
        cv_.notify_all();
        done_.wait(l, [&] { return running_ == 0; });
        return secs(Clock::now() - s);
    }

private:
    void serve()
    {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void()>* body;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                body = body_;
            }
            (*body)();
            std::lock_guard<std::mutex> l(m_);
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex                         m_;
    std::condition_variable            cv_, done_;
    const std::function<void()>*       body_       = nullptr;
    uint64_t                           generation_ = 0;
    int                                running_    = 0;
    bool                               stop_       = false;
    std::vector<std::thread>           threads_;
};

// Hand-offs per second between `threads` senders, monitor against the condition FIFO:
// rounds of 10000 entries alternate between the two on the same pinned threads; the
// medians of the rounds are printed.
void BM_Handoffs(benchmark::State& state)
{
    int const        threads = static_cast<int>(state.range(0));
    int const        K       = 10000 / threads;
    vexa_sm_t* const sm      = vexa_sm_create(65536, 1);
    Crew             crew(threads);
    CondFifo         fifo;
    std::function<void()> const monitor_body = [&] {
        pthread_cond_t c;
        pthread_cond_init(&c, nullptr);
        for (int i = 0; i < K; ++i) {
            if (vexa_sm_enter(sm, &c, false, true) != 0) std::abort();
            vexa_sm_leave(sm);
        }
        pthread_cond_destroy(&c);
    };
    std::function<void()> const fifo_body = [&] {
        for (int i = 0; i < K; ++i) {
            fifo.enter();
            fifo.leave();
        }
    };
    std::vector<double> tm, tb, ratio;
    for (auto _ : state) {
        double const a = crew.round(monitor_body);
        double const b = crew.round(fifo_body);
        tm.push_back(a);
        tb.push_back(b);
        ratio.push_back(b / a);
    }
    auto const median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    double const n                   = static_cast<double>(threads) * K;
    state.counters["monitor_per_s"]  = n / median(tm);
    state.counters["condfifo_per_s"] = n / median(tb);
    state.counters["ratio"]          = median(ratio); // goal: >= 0.8
    vexa_sm_destroy(sm);
}
BENCHMARK(BM_Handoffs)->Arg(4)->Arg(16)->UseRealTime()->Iterations(5);

// One node on "dummy://" whose applier takes every action queued for it.
struct Pipeline {
    ov_config_t*          cfg  = nullptr;
    vexa_conn_t*          conn = nullptr;
    std::thread           applier;
    std::atomic<long>     taken{0};
    explicit Pipeline(const char* name)
    {
        cfg = ov_config_create();
        (void)vexa_register_params(cfg);
        conn = vexa_create(cfg, nullptr, name, "a", 1, 1);
        if (conn == nullptr || vexa_open(conn, "c", "dummy://", false) != 0) std::abort();
        applier = std::thread([this] {
            for (;;) {
                vexa_action   a{};
                ssize_t const r = vexa_recv(conn, &a);
                if (r == -ECANCELED) continue;
                if (r < 0) break;
                free(const_cast<void*>(a.buf));
                if (a.type == VEXA_ACT_CONF) (void)vexa_resume_recv(conn);
                if (a.type == VEXA_ACT_TORDERED) taken.fetch_add(1, std::memory_order_release);
            }
        });
        while (conn->state.load() != VEXA_CONN_SYNCED) std::this_thread::yield();
    }
    ~Pipeline()
    {
        (void)vexa_close(conn);
        applier.join();
        (void)vexa_destroy(conn);
        ov_config_destroy(cfg);
    }
    // The receive thread on `recv_cpu`, the applier on `applier_cpu`.
    void pin(int recv_cpu, int applier_cpu)
    {
        pin_thread(conn->recv_thread, recv_cpu);
        pin_thread(applier.native_handle(), applier_cpu);
    }
    // CPU time the receive thread has used so far.
    double recv_cpu() const
    {
        clockid_t cid;
        timespec  ts{};
        if (pthread_getcpuclockid(conn->recv_thread, &cid) != 0 || clock_gettime(cid, &ts) != 0) std::abort();
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    }
    // `n` actions sent without waiting, until the applier has taken them: the wall
    // seconds of the whole and the receive thread's CPU seconds.
    std::pair<double, double> run(int n, const ov_buf& v, size_t size)
    {
        long const   target = taken.load() + n;
        double const c      = recv_cpu();
        auto const   s      = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (vexa_sendv(conn, &v, size, VEXA_ACT_TORDERED, false) != static_cast<ssize_t>(size)) std::abort();
        }
        while (taken.load(std::memory_order_acquire) < target) std::this_thread::yield();
        return {secs(Clock::now() - s), recv_cpu() - c};
    }
};

// vexa_replv on one node, latency percentiles; at one thread against a two-thread
// condition ping-pong.
void BM_ReplvDummy(benchmark::State& state)
{
    quiet();
    int const          threads = static_cast<int>(state.range(0));
    Pipeline           node("b");
    vexa_conn_t* const conn = node.conn;
    constexpr int       K = 500;
    std::vector<double> lat;
    std::mutex          lat_m;
    double              total = 0;
    for (auto _ : state) {
        std::vector<std::thread> ts;
        auto const               a = Clock::now();
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&] {
                uint8_t             d[256] = {};
                ov_buf const        v{d, sizeof(d)};
                std::vector<double> mine;
                for (int i = 0; i < K; ++i) {
                    vexa_action act{d, sizeof(d), 0, 0, VEXA_ACT_TORDERED};
                    auto const  s = Clock::now();
                    if (vexa_replv(conn, &v, &act, false) != sizeof(d)) std::abort();
                    mine.push_back(secs(Clock::now() - s));
                    free(const_cast<void*>(act.buf));
                }
                std::lock_guard<std::mutex> l(lat_m);
                lat.insert(lat.end(), mine.begin(), mine.end());
            });
        }
        for (auto& t : ts) t.join();
        total += secs(Clock::now() - a);
    }
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2] * 1e6;
    state.counters["p99_us"] = lat[lat.size() * 99 / 100] * 1e6;
    state.counters["ops_s"]  = static_cast<double>(lat.size()) / total;
    if (threads == 1) {
        // The reference: one round trip between two threads on a condition.
        std::mutex              m;
        std::condition_variable cv;
        int                     turn = 0;
        bool                    done = false;
        std::thread             echo([&] {
            std::unique_lock<std::mutex> l(m);
            while (!done) {
                cv.wait(l, [&] { return turn == 1 || done; });
                if (done) break;
                turn = 0;
                cv.notify_all();
            }
        });
        std::vector<double> pp;
        for (int i = 0; i < 2000; ++i) {
            auto const                   s = Clock::now();
            std::unique_lock<std::mutex> l(m);
            turn = 1;
            cv.notify_all();
            cv.wait(l, [&] { return turn == 0; });
            pp.push_back(secs(Clock::now() - s));
        }
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        echo.join();
        std::sort(pp.begin(), pp.end());
        state.counters["pingpong_p50_us"] = pp[pp.size() / 2] * 1e6;
        state.counters["ratio_p50"]       = lat[lat.size() / 2] / pp[pp.size() / 2]; // goal: <= 2
    }
}
BENCHMARK(BM_ReplvDummy)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->Iterations(3);

// Fragmenting and reassembling one action through the core on "dummy://" against three
// memcpy passes of the same bytes.
void BM_FragmentReassembly(benchmark::State& state)
{
    quiet();
    size_t const       size = static_cast<size_t>(state.range(0));
    ov_config_t* const cfg  = ov_config_create();
    vexa_core_t* const core = vexa_core_create(cfg, nullptr, "b", "a", 1, 1);
    if (vexa_core_open(core, "c", "dummy://", false) != 0) std::abort();
    vexa_act_rcvd r;
    if (vexa_core_recv(core, &r, VEXA_TIME_ETERNITY) <= 0) std::abort();
    free(const_cast<void*>(r.act.buf));
    std::vector<uint8_t> src(size, 7), a(size), b(size), c(size);
    ov_buf const         v{src.data(), static_cast<ssize_t>(size)};
    double               tc = 0, tr = 0;
    for (auto _ : state) {
        auto const s = Clock::now();
        if (vexa_core_send(core, &v, size, VEXA_ACT_TORDERED) != static_cast<ssize_t>(size)) std::abort();
        if (vexa_core_recv(core, &r, VEXA_TIME_ETERNITY) != static_cast<ssize_t>(size)) std::abort();
        free(const_cast<void*>(r.act.buf));
        auto const m = Clock::now();
        std::memcpy(a.data(), src.data(), size);
        std::memcpy(b.data(), a.data(), size);
        std::memcpy(c.data(), b.data(), size);
        benchmark::DoNotOptimize(c.data());
        auto const e = Clock::now();
        tc += secs(m - s);
        tr += secs(e - m);
    }
    double const bytes       = static_cast<double>(state.iterations()) * size;
    state.counters["MB_s"]   = bytes / tc / 1e6;
    state.counters["memcpy3_MB_s"] = bytes / tr / 1e6;
    state.counters["ratio"]  = tr / tc; // goal: >= 0.6 at 64 KiB and above
    (void)vexa_core_close(core);
    (void)vexa_core_recv(core, &r, VEXA_TIME_ETERNITY);
    free(const_cast<void*>(r.act.buf));
    (void)vexa_core_destroy(core);
    ov_config_destroy(cfg);
}
BENCHMARK(BM_FragmentReassembly)->Arg(100)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20);

// The receive thread per action (core receive, numbering, queueing; its CPU time) and
// the whole way from the sender to the applier (wall time), with flow control in force
// (SYNCED, the default interval: when the applier falls behind, STOP pauses the sender
// until CONT) against the same node desynced (a DONOR without "vexa.sync_donor", to
// which flow control does not apply), batches alternating in one run.
void BM_RecvThreadFlowControl(benchmark::State& state)
{
    quiet();
    Pipeline     on("on"), off("off");
    vexa_seqno_t l = -1;
    if (vexa_desync(off.conn, &l) != 0 || off.conn->state.load() != VEXA_CONN_DONOR) std::abort();
    // Both sides on the same three CPUs: which cores the threads land on changes the
    // cost of every hand-off between them far more than flow control does.
    std::vector<int> const cpus = usable_cpus(3);
    if (cpus.size() == 3) {
        pin_thread(pthread_self(), cpus[0]);
        on.pin(cpus[1], cpus[2]);
        off.pin(cpus[1], cpus[2]);
    }
    constexpr int N     = 10000;
    uint8_t       d[64] = {};
    ov_buf const  v{d, sizeof(d)};
    // Per pair of batches, so that a load on the machine that changes between pairs
    // weighs on both sides alike; the medians are printed.
    std::vector<double> cpu_on, cpu_off, wall_on, wall_off, cpu_ratio, wall_ratio;
    (void)on.run(N, v, sizeof(d)); // warm-up of both
    (void)off.run(N, v, sizeof(d));
    int64_t const stops_before = on.conn->stats_fc_stop_sent.load();
    for (auto _ : state) {
        auto const a = on.run(N, v, sizeof(d));
        auto const b = off.run(N, v, sizeof(d));
        wall_on.push_back(a.first / N);
        cpu_on.push_back(a.second / N);
        wall_off.push_back(b.first / N);
        cpu_off.push_back(b.second / N);
        cpu_ratio.push_back(a.second / b.second);
        wall_ratio.push_back(a.first / b.first);
    }
    auto const median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    double const n                    = static_cast<double>(state.iterations()) * N;
    state.counters["recv_cpu_on_ns"]  = median(cpu_on) * 1e9;
    state.counters["recv_cpu_off_ns"] = median(cpu_off) * 1e9;
    state.counters["ratio"]           = median(cpu_ratio); // goal: <= 1.05
    state.counters["wall_on_ns"]      = median(wall_on) * 1e9;
    state.counters["wall_off_ns"]     = median(wall_off) * 1e9;
    state.counters["wall_ratio"]      = median(wall_ratio);
    state.counters["stops_per_kact"]  = static_cast<double>(on.conn->stats_fc_stop_sent.load() - stops_before) * 1000 / n;
    if (cpus.size() == 3) {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof(all), &all) == 0) (void)pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
    }
}
BENCHMARK(BM_RecvThreadFlowControl)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();

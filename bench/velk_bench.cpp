// The arbitrator under group load, in one process: velkd's receive loop (velk::Arbitrator)
// over a group service connection of its own, as velkd builds it (1 MiB cache, no
// incoming address, marked as arbitrator), beside a writer member whose connection
// sends write sets of 1 KiB at a paced 20k/s; the two meet on the in-process test bus of
// the service's tests.  Counters, over the measured window (3 s; 0.5 s in a short
// run): the rate reached, the CPU the arbitrator's threads used (its service receive
// thread and its loop, read from the scheduler's per-thread accounting) as a fraction
// of one core ("arb_core_fraction", goal: a small fraction) and per write set, and the
// process's resident set before and after the window (the writer included).
// Nothing is asserted.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov_config.hpp"
#include "ov_log.h"
#include "short_run.hpp"
#include "support/test_bus.hpp"
#include "temp_dir.hpp"
#include "trovel.hpp"
#include "velk_loop.hpp"
#include "vexa_adapter.hpp"
#include "vexa_conn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool short_run = false;

void quiet(int level, const char* msg)
{
    if (level <= 1) std::fprintf(stderr, "%s\n", msg);
}

std::set<long> tasks()
{
    std::set<long> t;
    DIR* const     d = ::opendir("/proc/self/task");
    if (d == nullptr) return t;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') t.insert(std::atol(e->d_name));
    }
    ::closedir(d);
    return t;
}

// Nanoseconds the thread has run on a CPU.
double cpu_ns(long const tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double        ns = 0;
    f >> ns;
    return ns;
}

double rss_mib()
{
    std::ifstream f("/proc/self/statm");
    long          pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The settings velkd gives its connection.
struct Member {
    explicit Member(const std::string& name, const char* incoming, bool arbitrator)
    {
        trovel::Trovel::Params::register_params(conf);
        (void)vexa_register_params(reinterpret_cast<ov_config_t*>(&conf));
        conf.set("trovel.dir", dir.path());
        conf.set("trovel.size", "1M");
        conf.set("trovel.page_size", "1M");
        cache.reset(new trovel::Trovel(conf, dir.path()));
        group.reset(new orvane::Vexa(conf, *cache, 10, 1, name.c_str(), incoming));
        if (arbitrator) (void)group->set_arbitrator();
    }
    orv_testing::TempDir            dir;
    ov::Config                      conf;
    std::unique_ptr<trovel::Trovel> cache;
    std::unique_ptr<orvane::Vexa>   group;
};

void BM_ArbitratorUnderLoad(benchmark::State& state)
{
    double const rate   = double(state.range(0));
    double const window = short_run ? 0.5 : 3.0;
    ov_conf_set_log_callback(quiet);

    for (auto _ : state) {
        vexa_test::Bus bus;
        Member         w("writer", "127.0.0.1:3306", false);
        if (w.group->connect("orvane", bus.url("w"), true) != 0) {
            state.SkipWithError("writer did not connect");
            break;
        }
        bus.view({"w"});
        std::atomic<long> prim_members{0}; // of the last primary view the writer saw

        // The writer's own receive loop: its write sets come back to it, it serves the
        // arbitrator's request and JOINs.
        std::thread drain([&] {
            for (;;) {
                vexa_action   a = {nullptr, 0, -1, -1, VEXA_ACT_ERROR};
                ssize_t const rc = w.group->recv(a);
                if (rc <= 0) {
                    std::free(const_cast<void*>(a.buf));
                    return;
                }
                void* const buf = const_cast<void*>(a.buf);
                switch (a.type) {
                case VEXA_ACT_TORDERED: w.cache->free(buf); break;
                case VEXA_ACT_STATE_REQ:
                    w.cache->free(buf);
                    try {
                        w.group->join(a.seqno_g);
                    } catch (...) {
                    }
                    break;
                case VEXA_ACT_CONF: {
                    const vexa_act_conf* const c = static_cast<const vexa_act_conf*>(a.buf);
                    if (c->conf_id >= 0) prim_members = c->memb_num;
                    std::free(buf);
                    (void)w.group->resume_recv();
                    break;
                }
                default: std::free(buf); break;
                }
            }
        });

        auto const wait_prim = [&](long n) {
            auto const limit = Clock::now() + std::chrono::seconds(10);
            while (prim_members != n && Clock::now() < limit) std::this_thread::yield();
            return prim_members == n;
        };
        if (!wait_prim(1)) {
            state.SkipWithError("the writer found no group");
            w.group->close();
            drain.join();
            break;
        }
        std::set<long> const before = tasks();
        Member               arb("velkd", "", true);
        if (arb.group->connect("orvane", bus.url("arb"), false) != 0) {
            state.SkipWithError("arbitrator did not connect");
            w.group->close();
            drain.join();
            break;
        }
        velk::Arbitrator loop(
            *arb.group,
            {[](void* ctx, void* buf) { static_cast<trovel::Trovel*>(ctx)->free(buf); },
             &std::free, arb.cache.get()},
            "", "");
        std::thread run([&] { (void)loop.run(); });
        bus.view({"w", "arb"});
        if (!wait_prim(2)) {
            state.SkipWithError("the arbitrator did not join");
            arb.group->close();
            run.join();
            w.group->close();
            drain.join();
            break;
        }
        // The arbitrator's threads: everything that began since.
        std::set<long> arb_tasks;
        for (long t : tasks()) {
            if (before.count(t) == 0) arb_tasks.insert(t);
        }

        std::vector<char> payload(1024, 'w');
        auto              cpu = [&] {
            double s = 0;
            for (long t : arb_tasks) s += cpu_ns(t);
            return s;
        };
        double const rss0   = rss_mib();
        double const cpu0   = cpu();
        auto const   start  = Clock::now();
        auto const   end    = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(window));
        long         sent   = 0;
        // 1 ms batches on the clock's schedule.
        for (auto next = start; next < end; next += std::chrono::milliseconds(1)) {
            long const due = long(rate * std::chrono::duration<double>(next - start).count());
            while (sent < due) {
                if (w.group->send(payload.data(), payload.size(), VEXA_ACT_TORDERED, false) < 0) {
                    break;
                }
                ++sent;
            }
            std::this_thread::sleep_until(next);
        }
        double const secs = std::chrono::duration<double>(Clock::now() - start).count();
        double const used = cpu() - cpu0;
        double const rss1 = rss_mib();

        arb.group->close();
        run.join();
        w.group->close();
        drain.join();

        state.SetIterationTime(secs);
        state.counters["ws_per_s"]          = double(sent) / secs;
        state.counters["arb_threads"]       = double(arb_tasks.size());
        state.counters["arb_core_fraction"] = used * 1e-9 / secs;
        state.counters["arb_cpu_us_per_ws"] = sent > 0 ? used * 1e-3 / double(sent) : 0;
        state.counters["rss_before_MiB"]    = rss0;
        state.counters["rss_after_MiB"]     = rss1;
        state.counters["last_applied"]      = double(loop.last_applied());
    }
}
BENCHMARK(BM_ArbitratorUnderLoad)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return orv_bench::main(argc, argv, short_run); }

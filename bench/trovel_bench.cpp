// The write-set cache's hot path: allocate a buffer, fill it, enter it in the index and
// release it in batches, as the group service, certification and the service thread
// do for every ordered write set; in the ring buffer and in page files, for payloads of
// 64 B, 1 KiB, 16 KiB and 256 KiB.  Beside each, plain memcpy of the same payloads into
// a buffer of the same size; the "vs_memcpy" counter is the cycle's bandwidth over it.

#include "trovel.hpp"

#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Instrumented mutexes come from the shared POSIX-backed callback (testing/src).

constexpr size_t AREA = 64 << 20; // ring, page and memcpy target size

enum Store { RING = 0, PAGES = 1 };

// A cache over a private directory, removed afterwards.
class BenchCache {
public:
    explicit BenchCache(Store store)
    {
        trovel::Trovel::Params::register_params(conf_);
        conf_.set("trovel.dir", dir_.path());
        conf_.set_longlong("trovel.size", store == RING ? AREA : 0);
        conf_.set_longlong("trovel.page_size", AREA);
        cache_.reset(new trovel::Trovel(conf_, ""));
    }
    ~BenchCache() { cache_.reset(); }
    trovel::Trovel& operator*() { return *cache_; }

private:
    orv_testing::TempDir            dir_;
    ov::Config                      conf_;
    std::unique_ptr<trovel::Trovel> cache_;
};

// Bytes per second of memcpy of `payload`-byte blocks into a cycling AREA-byte buffer.
double memcpy_bandwidth(size_t payload)
{
    static std::map<size_t, double> measured;
    auto const found = measured.find(payload);
    if (found != measured.end()) return found->second;

    std::vector<char> src(payload, 'x');
    std::vector<char> dst(AREA, 0);
    size_t            off = 0, bytes = 0;
    auto const        t0 = std::chrono::steady_clock::now();
    auto              t1 = t0;
    while (t1 - t0 < std::chrono::milliseconds(200)) {
        for (int i = 0; i < 64; ++i) {
            if (off + payload > dst.size()) off = 0;
            std::memcpy(dst.data() + off, src.data(), payload);
            benchmark::ClobberMemory();
            off += payload;
            bytes += payload;
        }
        t1 = std::chrono::steady_clock::now();
    }
    double const bw = bytes / std::chrono::duration<double>(t1 - t0).count();
    measured[payload] = bw;
    return bw;
}

void BM_Memcpy(benchmark::State& state)
{
    size_t const      payload = state.range(0);
    std::vector<char> src(payload, 'x');
    std::vector<char> dst(AREA, 0);
    size_t            off = 0;
    for (auto _ : state) {
        if (off + payload > dst.size()) off = 0;
        std::memcpy(dst.data() + off, src.data(), payload);
        benchmark::ClobberMemory();
        off += payload;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * payload);
}

// One ordered write set per iteration; the commit cut follows every 32.
void BM_AllocAssignRelease(benchmark::State& state)
{
    Store const       store   = static_cast<Store>(state.range(0));
    int const         payload = static_cast<int>(state.range(1));
    double const      copy_bw = memcpy_bandwidth(payload);
    BenchCache        cache(store);
    std::vector<char> src(payload, 'x');
    trovel::seqno_t   seqno = 1;

    for (auto _ : state) {
        void* const p = (*cache).malloc(payload);
        if (p == nullptr) {
            state.SkipWithError("allocation failed");
            break;
        }
        std::memcpy(p, src.data(), payload);
        (*cache).seqno_assign(p, seqno, seqno - 1);
        if (seqno % 32 == 0) (*cache).seqno_release(seqno);
        ++seqno;
    }

    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * payload);
    state.counters["memcpy_MB/s"] = copy_bw / 1e6;
    state.counters["vs_memcpy"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * payload / copy_bw, benchmark::Counter::kIsRate);
}

void Payloads(benchmark::internal::Benchmark* b)
{
    for (int64_t store : {RING, PAGES}) {
        for (int64_t payload : {64, 1024, 16 * 1024, 256 * 1024}) b->Args({store, payload});
    }
    b->ArgNames({"pages", "payload"});
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);
BENCHMARK(BM_AllocAssignRelease)->Apply(Payloads);

} // namespace

BENCHMARK_MAIN();

// The write-set cache's hot path: allocate a buffer, fill it, enter it in the index and
// release it in batches, as the group service, certification and the service thread
// do for every ordered write set; in the ring buffer and in page files, for payloads of
// 64 B, 1 KiB, 16 KiB and 256 KiB.  Beside each, plain memcpy of the same payloads into
// a buffer of the same size; the "vs_memcpy" counter is the cycle's bandwidth over it,
// "ns_per_alloc" the time of one cycle.  Each case runs in steady state: its cache lives
// across the case's runs and has gone round its ring, or through a few pages, before
// the first is timed.  Mutexes go through the plain callback a server gives.

#include "trovel.hpp"

#include "plain_pfs_callback.hpp"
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

// The cache of the case being run, kept across its runs, and its next seqno.
struct CaseCache {
    Store                       store;
    int                         payload;
    std::unique_ptr<BenchCache> cache;
    trovel::seqno_t             seqno;
};

// One ordered write set; the commit cut follows every 32.  False when the cache refused.
bool cycle(CaseCache& c, const std::vector<char>& src)
{
    void* const p = (**c.cache).malloc(c.payload);
    if (p == nullptr) return false;
    std::memcpy(p, src.data(), src.size());
    (**c.cache).seqno_assign(p, c.seqno, c.seqno - 1);
    if (c.seqno % 32 == 0) (**c.cache).seqno_release(c.seqno);
    ++c.seqno;
    return true;
}

CaseCache& case_cache(Store const store, int const payload, const std::vector<char>& src)
{
    static CaseCache c{RING, 0, nullptr, 1};
    if (c.cache && c.store == store && c.payload == payload) return c;
    c.cache.reset(); // one case's files at a time
    c = CaseCache{store, payload, std::unique_ptr<BenchCache>(new BenchCache(store)), 1};
    // Three times round the ring, or through three pages, untimed.
    for (size_t done = 0; done < 3 * AREA; done += size_t(payload)) {
        if (!cycle(c, src)) break;
    }
    return c;
}

void BM_AllocAssignRelease(benchmark::State& state)
{
    Store const       store   = static_cast<Store>(state.range(0));
    int const         payload = static_cast<int>(state.range(1));
    double const      copy_bw = memcpy_bandwidth(payload);
    std::vector<char> src(payload, 'x');
    CaseCache&        c = case_cache(store, payload, src);

    auto const t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!cycle(c, src)) {
            state.SkipWithError("allocation failed");
            break;
        }
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * payload);
    state.counters["memcpy_MB/s"] = copy_bw / 1e6;
    state.counters["vs_memcpy"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * payload / copy_bw, benchmark::Counter::kIsRate);
    state.counters["ns_per_alloc"] = seconds * 1e9 / static_cast<double>(state.iterations());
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

ORV_BENCHMARK_MAIN_PLAIN_CALLBACK()

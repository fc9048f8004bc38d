// ov::DeqMap against std::map for the write-set cache's pattern: sequence numbers
// appended at the back, looked up by index, released from the front.

#include "ov_deqmap.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

namespace {

// Every entry in both containers stores this one address, so the loops allocate nothing for values
// and whatever they cost comes from the containers.
int cell;
const void* const value = &cell;

void BM_DeqMapAppendRelease(benchmark::State& state)
{
    int64_t const window = state.range(0);
    // The first window inserts only grow the map. With a window of 1024, the insert of 1024 makes
    // next 1025, and from then on each insert is paired with one pop, holding the size at 1024.
    ov::DeqMap<int64_t, const void*> m(0);
    int64_t next = 0;
    for (auto _ : state) {
        m.insert(next++, value);
        if (next > window) m.pop_front();
    }
    benchmark::DoNotOptimize(m.size());
}

void BM_StdMapAppendRelease(benchmark::State& state)
{
    int64_t const window = state.range(0);
    std::map<int64_t, const void*> m;
    int64_t next = 0;
    for (auto _ : state) {
        // Keys only rise, so end() is the exact hint and the tree is not searched for the insert
        // position.
        m.emplace_hint(m.end(), next++, value);
        if (next > window) m.erase(m.begin());
    }
    benchmark::DoNotOptimize(m.size());
}

void BM_DeqMapLookup(benchmark::State& state)
{
    int64_t const n = state.range(0);
    ov::DeqMap<int64_t, const void*> m(0);
    for (int64_t i = 0; i < n; ++i) m.insert(i, value);
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.at(i));
        // 7919 is prime and n a power of two, so the walk visits all n keys before repeating: for
        // 1024 it goes 0, 751, 478.
        i = (i + 7919) % n;
    }
}

void BM_StdMapLookup(benchmark::State& state)
{
    int64_t const n = state.range(0);
    std::map<int64_t, const void*> m;
    for (int64_t i = 0; i < n; ++i) m.emplace(i, value);
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.at(i));
        i = (i + 7919) % n;
    }
}

} // namespace

BENCHMARK(BM_DeqMapAppendRelease)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_StdMapAppendRelease)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_DeqMapLookup)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_StdMapLookup)->Arg(1 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();

// Cost of the clock read behind every timer check, and of the text conversions
// that configuration reading goes through.

#include "ov_convert.hpp"
#include "ov_date.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_DateMonotonic(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(ov::datetime::Date::monotonic());
}
BENCHMARK(BM_DateMonotonic);

void BM_PeriodParse(benchmark::State& state)
{
    std::string const text("P1DT2H3M4.5S");
    for (auto _ : state) benchmark::DoNotOptimize(ov::datetime::Period(text));
}
BENCHMARK(BM_PeriodParse);

void BM_FromStringInt(benchmark::State& state)
{
    std::string const text("123456");
    for (auto _ : state) benchmark::DoNotOptimize(ov::from_string<int>(text));
}
BENCHMARK(BM_FromStringInt);

void BM_Str2ll(benchmark::State& state)
{
    long long v;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ov_str2ll("128M", &v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Str2ll);

} // namespace

BENCHMARK_MAIN();

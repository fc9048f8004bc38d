// Benchmark support: whether the command line asks for a short run (a
// --benchmark_min_time below 0.1 s, as the smoke run of the test script gives), in
// which a benchmark may work on smaller sets, and a main that records it.
#ifndef ORV_BENCH_SHORT_RUN_HPP
#define ORV_BENCH_SHORT_RUN_HPP

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace orv_bench {

inline bool short_run(int argc, char** argv)
{
    std::string const key("--benchmark_min_time=");
    for (int i = 1; i < argc; ++i) {
        std::string const a(argv[i]);
        if (a.compare(0, key.size(), key) == 0 && std::atof(a.c_str() + key.size()) < 0.1) {
            return true;
        }
    }
    return false;
}

// The body of a benchmark program's main: sets `short_flag`, then runs the benchmarks.
inline int main(int argc, char** argv, bool& short_flag)
{
    short_flag = short_run(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace orv_bench

#endif // ORV_BENCH_SHORT_RUN_HPP

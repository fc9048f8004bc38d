// Benchmark support: whether the command line asks for a short run (a
// --benchmark_min_time below 0.1 s, as the smoke run of the test script gives), in
// which a benchmark may work on smaller sets.
#ifndef ORV_BENCH_SHORT_RUN_HPP
#define ORV_BENCH_SHORT_RUN_HPP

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

} // namespace orv_bench

#endif // ORV_BENCH_SHORT_RUN_HPP

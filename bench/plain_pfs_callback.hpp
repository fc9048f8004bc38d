// The instrumentation callback as a server gives it to the provider, without the
// recording of the tests' callback: mutexes and conditions map straight onto POSIX
// objects (heap-allocated, owned through the handle slot from INIT to DESTROY), thread
// and file reports do nothing.  A benchmark installs it before it builds anything instrumented
// (objects keep the callback they were built with), so that what it times is the
// provider's own cost.  Safe for concurrent use; aborts when the system refuses an
// operation.
#ifndef ORV_BENCH_PLAIN_PFS_CALLBACK_HPP
#define ORV_BENCH_PLAIN_PFS_CALLBACK_HPP

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ov_pfs.hpp"

namespace orv_bench {

inline void plain_check(int const err)
{
    if (err != 0 && err != ETIMEDOUT) {
        std::fprintf(stderr, "plain_pfs_callback: error %d\n", err);
        std::abort();
    }
}

inline void plain_pfs_callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                               xelt_pfs_instr_tag_t, void** value, void** mutex_value,
                               const void* deadline)
{
    if (type == XELT_PFS_INSTR_TYPE_MUTEX) {
        switch (op) {
        case XELT_PFS_INSTR_OPS_INIT: {
            pthread_mutex_t* const m = new pthread_mutex_t;
            plain_check(pthread_mutex_init(m, nullptr));
            *value = m;
            return;
        }
        case XELT_PFS_INSTR_OPS_DESTROY:
            plain_check(pthread_mutex_destroy(static_cast<pthread_mutex_t*>(*value)));
            delete static_cast<pthread_mutex_t*>(*value);
            *value = nullptr;
            return;
        case XELT_PFS_INSTR_OPS_LOCK:
            plain_check(pthread_mutex_lock(static_cast<pthread_mutex_t*>(*value)));
            return;
        case XELT_PFS_INSTR_OPS_UNLOCK:
            plain_check(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(*value)));
            return;
        default: break;
        }
    } else if (type == XELT_PFS_INSTR_TYPE_CONDVAR) {
        pthread_cond_t* const c = static_cast<pthread_cond_t*>(*value);
        switch (op) {
        case XELT_PFS_INSTR_OPS_INIT: {
            pthread_cond_t* const n = new pthread_cond_t;
            plain_check(pthread_cond_init(n, nullptr));
            *value = n;
            return;
        }
        case XELT_PFS_INSTR_OPS_DESTROY:
            plain_check(pthread_cond_destroy(c));
            delete c;
            *value = nullptr;
            return;
        case XELT_PFS_INSTR_OPS_WAIT: {
            pthread_mutex_t* const m = static_cast<pthread_mutex_t*>(*mutex_value);
            plain_check(deadline == nullptr
                            ? pthread_cond_wait(c, m)
                            : pthread_cond_timedwait(c, m, static_cast<const timespec*>(deadline)));
            return;
        }
        case XELT_PFS_INSTR_OPS_SIGNAL: plain_check(pthread_cond_signal(c)); return;
        case XELT_PFS_INSTR_OPS_BROADCAST: plain_check(pthread_cond_broadcast(c)); return;
        default: break;
        }
    } else if (type == XELT_PFS_INSTR_TYPE_THREAD || type == XELT_PFS_INSTR_TYPE_FILE) {
        return;
    }
    std::fprintf(stderr, "plain_pfs_callback: unexpected call %d/%d\n", int(type), int(op));
    std::abort();
}

inline void install_plain_pfs_callback() { ov_conf_set_pfs_instr_callback(&plain_pfs_callback); }

} // namespace orv_bench

// BENCHMARK_MAIN() with the plain callback installed before any benchmark runs (the
// benchmark library's header comes first).
#define ORV_BENCHMARK_MAIN_PLAIN_CALLBACK()                                                  \
    int main(int argc, char** argv)                                                          \
    {                                                                                        \
        orv_bench::install_plain_pfs_callback();                                             \
        benchmark::Initialize(&argc, argv);                                                  \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;                    \
        benchmark::RunSpecifiedBenchmarks();                                                 \
        benchmark::Shutdown();                                                               \
        return 0;                                                                            \
    }

#endif // ORV_BENCH_PLAIN_PFS_CALLBACK_HPP

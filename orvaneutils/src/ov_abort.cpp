// The fatal stop, backtraces and cached system figures.

#include "ov_abort.h"
#include "ov_log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<ov_abort_cb_t> abort_cb{nullptr};

// First non-zero answer of sysconf(name), kept for the life of the process.
size_t cached_sysconf(std::atomic<size_t>& cache, int name)
{
    // Relaxed order is enough: the figure stands alone, and threads that race here at worst each
    // ask the system and store their own answer.
    size_t v = cache.load(std::memory_order_relaxed);
    if (v == 0) {
        long const r = ::sysconf(name);
        // A failed query (-1) or a zero answer gives 0 to the caller and is not stored, so the
        // next call asks again.
        if (r > 0) {
            v = static_cast<size_t>(r);
            cache.store(v, std::memory_order_relaxed);
        }
    }
    return v;
}

std::atomic<size_t> page_size_cache{0};
std::atomic<size_t> phys_pages_cache{0};
std::atomic<size_t> avphys_pages_cache{0};

} // namespace

extern "C" {

void ov_abort(void)
{
    // These settings come before the log line and the callback, so that a crash inside either is
    // covered too. The default action for SIGABRT keeps an installed handler from running.
    struct rlimit const no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(SIGABRT, SIG_DFL);

    ov_log(OV_LOG_INFO, __FILE__, __func__, __LINE__, "%s: Terminated.",
           program_invocation_name);

    // Read once, so that the test and the call use the same pointer even if another thread
    // registers a callback meanwhile.
    ov_abort_cb_t const cb = abort_cb.load();
    if (cb) cb();

    ::abort();
}

void ov_abort_register_cb(ov_abort_cb_t cb) { abort_cb.store(cb); }

char** ov_backtrace(int* size)
{
    if (size == nullptr || *size <= 0) return nullptr;
    void** const frames = static_cast<void**>(::malloc(sizeof(void*) * *size));
    if (frames == nullptr) {
        ov_error("could not allocate memory for %d pointers\n", *size);
        return nullptr;
    }
    *size = ::backtrace(frames, *size);
    // The texts do not point into frames, so that array can go while the result lives on.
    char** const strings = ::backtrace_symbols(frames, *size);
    ::free(frames);
    return strings;
}

size_t ov_page_size(void) { return cached_sysconf(page_size_cache, _SC_PAGESIZE); }
size_t ov_phys_pages(void) { return cached_sysconf(phys_pages_cache, _SC_PHYS_PAGES); }
size_t ov_avphys_pages(void) { return cached_sysconf(avphys_pages_cache, _SC_AVPHYS_PAGES); }

} // extern "C"

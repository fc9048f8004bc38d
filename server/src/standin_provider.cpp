/*
 * Loads a provider library, checks that it speaks this server's interface version, and takes it
 * through init and free. The order is fixed: the constructor fills the function table, init starts
 * the provider, free stops it, and only then may the library be unloaded. The free functions serve
 * the provider while it runs: they perform its mutex and condition operations on pthread objects,
 * count its threads and print its log lines. The verbosity flag and thread count they share are
 * atomic.
 */
#include "standin_provider.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace standin {

namespace {

std::atomic<bool> g_verbose{false};
std::atomic<long> g_threads{0};

// Aborts because pfs_instr returns nothing: a failed lock or wait could not be reported, and the
// provider would go on as if it had succeeded.
[[noreturn]] void die(const char* what, int err)
{
    std::fprintf(stderr, "orvane-server: instrumentation: %s failed: %s\n", what,
                 std::strerror(err));
    std::abort();
}

void check(int err, const char* what)
{
    if (err != 0) die(what, err);
}

using Loader = int (*)(xelt_t*);

} // namespace

// RTLD_NOW makes an unresolved function fail here and not at its first call. Each failure after
// dlopen closes the library by hand, since the destructor does not run for an object whose
// constructor throws.
Provider::Provider(const std::string& path) : dlh_(nullptr), table_(), initialised_(false)
{
    dlh_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dlh_ == nullptr) {
        const char* const e = ::dlerror();
        throw Failure("cannot load provider '" + path + "': " + (e ? e : "unknown error"));
    }
    ::dlerror();
    void* const sym = ::dlsym(dlh_, "xelt_loader");
    if (sym == nullptr) {
        ::dlclose(dlh_);
        throw Failure("'" + path + "' is not a provider: it has no xelt_loader");
    }
    Loader loader;
    static_assert(sizeof(loader) == sizeof(sym), "function and object pointers differ");
    // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
    // pointer.
    std::memcpy(&loader, &sym, sizeof(loader));
    int const rc = loader(&table_);
    if (rc != 0) {
        ::dlclose(dlh_);
        throw Failure("the provider's loader refused with " + std::to_string(rc));
    }
    if (table_.version == nullptr ||
        std::strcmp(table_.version, XELT_INTERFACE_VERSION) != 0 || table_.init == nullptr) {
        // Copied before dlclose, as the text may lie in the library's own memory.
        std::string const v = table_.version ? table_.version : "none";
        ::dlclose(dlh_);
        throw Failure("the provider speaks interface version " + v + ", this server " +
                      XELT_INTERFACE_VERSION);
    }
    table_.dlh = dlh_;
}

// free() calls into the library, so it must come before dlclose.
Provider::~Provider()
{
    free();
    ::dlclose(dlh_);
}

void Provider::init(const xelt_init_args& args)
{
    xelt_status_t const st = table_.init(&table_, &args);
    if (st != XELT_OK)
        throw Failure(std::string("the provider refused init: ") + status_name(st) + " (" +
                      std::to_string(int(st)) + ")");
    // Set only on success, so a provider that refused init is never asked to free.
    initialised_ = true;
}

// Does nothing before a successful init or on a second call, so the destructor may follow an
// explicit free().
void Provider::free()
{
    if (!initialised_) return;
    initialised_ = false;
    table_.free(&table_);
}

// value points to the provider's handle: INIT stores a new pthread object there, DESTROY deletes
// it and clears the handle, and the other operations use it. mutex_value and deadline matter only
// to the waits.
void pfs_instr(xelt_pfs_instr_type_t const type, xelt_pfs_instr_ops_t const ops,
               xelt_pfs_instr_tag_t, void** const value, void** const mutex_value,
               const void* const deadline)
{
    switch (type) {
    case XELT_PFS_INSTR_TYPE_MUTEX: {
        switch (ops) {
        case XELT_PFS_INSTR_OPS_INIT: {
            // The provider holds its mutexes for a few field updates at a time, handing
            // the orders from thread to thread: a thread that finds one taken spins
            // briefly before it sleeps.  Without that type the mutex is a default one.
            auto* const m = new pthread_mutex_t;
            pthread_mutexattr_t attr;
            bool const made  = pthread_mutexattr_init(&attr) == 0;
            bool const typed =
                made && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0;
            int const  rc    = pthread_mutex_init(m, typed ? &attr : nullptr);
            // The attributes may go at once; a mutex already initialised from them is not
            // affected.
            if (made) pthread_mutexattr_destroy(&attr);
            check(rc, "mutex init");
            *value = m;
            return;
        }
        case XELT_PFS_INSTR_OPS_DESTROY: {
            auto* const m = static_cast<pthread_mutex_t*>(*value);
            check(pthread_mutex_destroy(m), "mutex destroy");
            delete m;
            *value = nullptr;
            return;
        }
        case XELT_PFS_INSTR_OPS_LOCK:
            check(pthread_mutex_lock(static_cast<pthread_mutex_t*>(*value)), "mutex lock");
            return;
        case XELT_PFS_INSTR_OPS_UNLOCK:
            check(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(*value)), "mutex unlock");
            return;
        default: break;
        }
        break;
    }
    case XELT_PFS_INSTR_TYPE_CONDVAR: {
        auto* const c = value ? static_cast<pthread_cond_t*>(*value) : nullptr;
        switch (ops) {
        case XELT_PFS_INSTR_OPS_INIT: {
            auto* const n = new pthread_cond_t;
            check(pthread_cond_init(n, nullptr), "condition init");
            *value = n;
            return;
        }
        case XELT_PFS_INSTR_OPS_DESTROY:
            check(pthread_cond_destroy(c), "condition destroy");
            delete c;
            *value = nullptr;
            return;
        case XELT_PFS_INSTR_OPS_WAIT:
        case XELT_PFS_INSTR_OPS_TIMEDWAIT: {
            // The calling thread must hold this mutex. A null deadline waits without limit;
            // otherwise it is an absolute time on the realtime clock, the default for a condition
            // made without attributes. A timeout returns just like a wake-up, so the caller has to
            // check its condition and the clock again.
            auto* const m = static_cast<pthread_mutex_t*>(*mutex_value);
            if (deadline == nullptr) {
                check(pthread_cond_wait(c, m), "condition wait");
            } else {
                int const rc =
                    pthread_cond_timedwait(c, m, static_cast<const struct timespec*>(deadline));
                if (rc != 0 && rc != ETIMEDOUT) die("condition timed wait", rc);
            }
            return;
        }
        case XELT_PFS_INSTR_OPS_SIGNAL: check(pthread_cond_signal(c), "condition signal"); return;
        case XELT_PFS_INSTR_OPS_BROADCAST:
            check(pthread_cond_broadcast(c), "condition broadcast");
            return;
        default: break;
        }
        break;
    }
    case XELT_PFS_INSTR_TYPE_THREAD:
        // Threads are only counted, for pfs_threads_alive; other thread operations are ignored.
        if (ops == XELT_PFS_INSTR_OPS_INIT) ++g_threads;
        if (ops == XELT_PFS_INSTR_OPS_DESTROY) --g_threads;
        return;
    default: break;
    }
    // File events and anything unknown are only instrumentation: nothing to perform.
}

long pfs_threads_alive() { return g_threads.load(); }

void set_verbose_log(bool const on) { g_verbose = on; }

void log_sink(xelt_log_level_t const level, const char* const msg)
{
    static const char* const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
    // Higher levels are less severe: INFO and DEBUG need the verbose flag, WARN and below are
    // printed regardless.
    if (level > XELT_LOG_WARN && !g_verbose) return;
    const char* const name = (level >= 0 && level <= XELT_LOG_DEBUG) ? names[level] : "?";
    std::fprintf(stderr, "provider %s: %s\n", name, msg ? msg : "");
}

// The names stand in the numeric order of the status codes, so a new code must be added at its own
// place. Takes an int so that a value outside the enum still gets an answer, "unknown".
const char* status_name(int const status)
{
    static const char* const names[] = {
        "OK",        "WARNING",   "TRX_MISSING", "TRX_FAIL", "BF_ABORT",       "SIZE_EXCEEDED",
        "CONN_FAIL", "NODE_FAIL", "FATAL",       "PRECOMMIT_ABORT", "NOT_IMPLEMENTED"};
    return (status >= 0 && status <= XELT_NOT_IMPLEMENTED) ? names[status] : "unknown";
}

} // namespace standin

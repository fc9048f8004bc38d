// The arbitrator's instrumentation callback: the library's instrumented mutexes and
// conditions performed with plain POSIX objects; thread and file events need nothing.
// Thread safety: every call works on the object it is given.
#include "velk_pfs.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "ov_pfs.hpp"

namespace velk {

namespace {

void must(int const rc)
{
    if (rc != 0) std::abort(); // a broken mutex or condition leaves nothing to trust
}

// `value` is the address of the caller's slot for the object pointer: INIT fills it, DESTROY frees
// the object and clears the slot, and the other operations use what it holds. Types other than
// mutex and condition variable fall through and do nothing.
void instr(xelt_pfs_instr_type_t const type, xelt_pfs_instr_ops_t const ops, xelt_pfs_instr_tag_t,
           void** const value, void** const mutex_value, const void* const deadline)
{
    if (type == XELT_PFS_INSTR_TYPE_MUTEX) {
        auto* const m = static_cast<pthread_mutex_t*>(*value);
        switch (ops) {
        case XELT_PFS_INSTR_OPS_INIT:
            *value = new pthread_mutex_t;
            must(pthread_mutex_init(static_cast<pthread_mutex_t*>(*value), nullptr));
            return;
        case XELT_PFS_INSTR_OPS_DESTROY:
            must(pthread_mutex_destroy(m));
            delete m;
            *value = nullptr;
            return;
        case XELT_PFS_INSTR_OPS_LOCK: must(pthread_mutex_lock(m)); return;
        case XELT_PFS_INSTR_OPS_UNLOCK: must(pthread_mutex_unlock(m)); return;
        default: return;
        }
    }
    if (type == XELT_PFS_INSTR_TYPE_CONDVAR) {
        auto* const c = static_cast<pthread_cond_t*>(*value);
        switch (ops) {
        case XELT_PFS_INSTR_OPS_INIT:
            *value = new pthread_cond_t;
            must(pthread_cond_init(static_cast<pthread_cond_t*>(*value), nullptr));
            return;
        case XELT_PFS_INSTR_OPS_DESTROY:
            must(pthread_cond_destroy(c));
            delete c;
            *value = nullptr;
            return;
        case XELT_PFS_INSTR_OPS_WAIT:
        // The deadline, not the operation, picks the kind of wait: a null one waits without limit.
        // The caller must hold the mutex, and holds it again on return.
        case XELT_PFS_INSTR_OPS_TIMEDWAIT: {
            auto* const m = static_cast<pthread_mutex_t*>(*mutex_value);
            if (deadline == nullptr) {
                must(pthread_cond_wait(c, m));
            } else {
                // The deadline is an absolute time on the realtime clock, the default for a
                // condition initialised without attributes.
                int const rc = pthread_cond_timedwait(c, m, static_cast<const timespec*>(deadline));
                // A timeout is an expected outcome, not a broken object. Nothing is returned, so
                // the caller must check its own condition or the time again.
                if (rc != ETIMEDOUT) must(rc);
            }
            return;
        }
        case XELT_PFS_INSTR_OPS_SIGNAL: must(pthread_cond_signal(c)); return;
        case XELT_PFS_INSTR_OPS_BROADCAST: must(pthread_cond_broadcast(c)); return;
        default: return;
        }
    }
}

} // namespace

// An object whose INIT did not come through instr() would have a slot that it never filled.
void install_pfs() { ov_conf_set_pfs_instr_callback(&instr); }

} // namespace velk

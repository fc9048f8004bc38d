/*
 * Backs instrumented mutexes and condition variables with real pthread objects and keeps a record
 * of the calls. A call enters pfs_test_callback, which records it while a PfsRecorder is active
 * and then dispatches on its type. INIT stores a heap object in the caller's handle slot, later
 * operations work through that slot, and DESTROY frees the object and nulls the slot. An
 * unexpected operation or a pthread error aborts the process.
 */
#include "pfs_test_callback.hpp"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ov_pfs.hpp"

namespace orv_testing {

namespace {

std::mutex              rec_mutex;
std::condition_variable rec_cond;
bool                    recording = false;
std::vector<PfsCall>    recorded;

// rec_mutex is a std::mutex that does not pass through the callback, so recording cannot recurse
// into itself.
void record(const PfsCall& c)
{
    std::lock_guard<std::mutex> lock(rec_mutex);
    if (!recording) return;
    recorded.push_back(c);
    rec_cond.notify_all();
}

[[noreturn]] void die(const char* what, int err)
{
    std::fprintf(stderr, "pfs_test_callback: %s: %d (%s)\n", what, err, std::strerror(err));
    std::abort();
}

// The pthread functions return the error number instead of setting errno, so err is passed on as
// it is.
void check(int err, const char* what)
{
    if (err != 0) die(what, err);
}

void mutex_op(xelt_pfs_instr_ops_t op, void** value)
{
    switch (op) {
    case XELT_PFS_INSTR_OPS_INIT: {
        auto* m = new pthread_mutex_t;
        check(pthread_mutex_init(m, nullptr), "mutex init");
        *value = m;
        return;
    }
    case XELT_PFS_INSTR_OPS_DESTROY: {
        auto* m = static_cast<pthread_mutex_t*>(*value);
        // Destroying a mutex that is still held can give EBUSY, which aborts here before the
        // memory is freed.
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
    default: die("unexpected mutex operation", static_cast<int>(op));
    }
}

void cond_op(xelt_pfs_instr_ops_t op, void** value, void** mutex_value, const void* deadline)
{
    switch (op) {
    case XELT_PFS_INSTR_OPS_INIT: {
        auto* c = new pthread_cond_t;
        check(pthread_cond_init(c, nullptr), "cond init");
        *value = c;
        return;
    }
    case XELT_PFS_INSTR_OPS_DESTROY: {
        auto* c = static_cast<pthread_cond_t*>(*value);
        check(pthread_cond_destroy(c), "cond destroy");
        delete c;
        *value = nullptr;
        return;
    }
    case XELT_PFS_INSTR_OPS_WAIT: {
        if (mutex_value == nullptr || *mutex_value == nullptr) die("wait without mutex", 0);
        auto* c = static_cast<pthread_cond_t*>(*value);
        auto* m = static_cast<pthread_mutex_t*>(*mutex_value);
        if (deadline == nullptr) {
            check(pthread_cond_wait(c, m), "cond wait");
        } else {
            // The deadline is an absolute time on the realtime clock, as the condition was
            // initialised with default attributes.
            int const err = pthread_cond_timedwait(c, m, static_cast<const timespec*>(deadline));
            // The server reports nothing: the caller rechecks its condition and clock.
            if (err != 0 && err != ETIMEDOUT) die("cond timedwait", err);
        }
        return;
    }
    case XELT_PFS_INSTR_OPS_SIGNAL:
        check(pthread_cond_signal(static_cast<pthread_cond_t*>(*value)), "cond signal");
        return;
    case XELT_PFS_INSTR_OPS_BROADCAST:
        check(pthread_cond_broadcast(static_cast<pthread_cond_t*>(*value)), "cond broadcast");
        return;
    default: die("unexpected condition operation", static_cast<int>(op));
    }
}

// Installs the callback during static initialisation. It is declared after the record's mutex and
// vector, so these are constructed before a call can arrive.
struct Installer {
    Installer() { install_pfs_test_callback(); }
} installer;

} // namespace

void pfs_test_callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                       xelt_pfs_instr_tag_t tag, void** value, void** mutex_value,
                       const void* deadline)
{
    // Recorded before the operation runs, so a test sees a lock or wait that is still blocked; an
    // entry does not prove that the operation finished. The deadline is copied by value, while the
    // slots are kept as addresses.
    PfsCall call{type, op, tag, value, mutex_value, deadline != nullptr, timespec{}};
    if (deadline != nullptr) call.deadline = *static_cast<const timespec*>(deadline);
    record(call);

    switch (type) {
    case XELT_PFS_INSTR_TYPE_MUTEX:
        if (value == nullptr) die("mutex call without handle slot", 0);
        mutex_op(op, value);
        return;
    case XELT_PFS_INSTR_TYPE_CONDVAR:
        if (value == nullptr) die("condition call without handle slot", 0);
        cond_op(op, value, mutex_value, deadline);
        return;
    case XELT_PFS_INSTR_TYPE_THREAD:
        if (op != XELT_PFS_INSTR_OPS_INIT && op != XELT_PFS_INSTR_OPS_DESTROY)
            die("unexpected thread operation", static_cast<int>(op));
        return;
    default: die("unexpected instrumentation type", static_cast<int>(type));
    }
}

void install_pfs_test_callback() { ov_conf_set_pfs_instr_callback(&pfs_test_callback); }

// The record is shared by all recorders: a second one would clear the first one's calls, and
// whichever ends first stops recording for both.
PfsRecorder::PfsRecorder()
{
    std::lock_guard<std::mutex> lock(rec_mutex);
    recorded.clear();
    recording = true;
}

PfsRecorder::~PfsRecorder()
{
    std::lock_guard<std::mutex> lock(rec_mutex);
    recording = false;
    recorded.clear();
}

std::vector<PfsCall> PfsRecorder::calls() const
{
    std::lock_guard<std::mutex> lock(rec_mutex);
    return recorded;
}

void PfsRecorder::clear()
{
    std::lock_guard<std::mutex> lock(rec_mutex);
    recorded.clear();
}

// The predicate runs with rec_mutex held, at the start and after wake-ups, so it must not call
// this recorder's methods or use an instrumented mutex, which would lock rec_mutex again. On
// timeout the result is the predicate's last answer.
bool PfsRecorder::wait_for(const Predicate& pred, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(rec_mutex);
    return rec_cond.wait_for(lock, timeout, [&] { return pred(recorded); });
}

} // namespace orv_testing

// orvane::ServiceThd: the replicator's service thread.  It reports this node's last
// committed seqno to the group and releases write-set cache buffers up to a seqno, so
// that commit paths and certification only post a request and go on; posts of one kind
// coalesce to the highest seqno.  flush() waits until everything posted before it is done.
// The object owns its thread (from construction to destruction) and borrows the group
// service and the cache, which must outlive it.  Thread safety: safe for concurrent use;
// `data_` is guarded by `mtx_`, which is never held while the group or the cache is called.
#ifndef ORVANE_SERVICE_THD_HPP
#define ORVANE_SERVICE_THD_HPP

#include <pthread.h>

#include <cstdint>

#include "ov_cond.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "ov_thread.hpp"
#include "trovel.hpp"
#include "vexa_i.hpp"

namespace orvane {

class ServiceThd {
public:
    // Starts the thread through `start`.  Throws ov::Exception with the system's error
    // number when it cannot be started; nothing is left running then.
    ServiceThd(VexaI& vexa, trovel::Trovel& trovel, ov::ThreadStarter start = ::pthread_create);
    // Drops pending requests, wakes every flush() caller and ends the thread after the
    // pass it is in.
    ~ServiceThd();

    ServiceThd(const ServiceThd&)            = delete;
    ServiceThd& operator=(const ServiceThd&) = delete;

    // Both return at once; a seqno not above the one already posted is ignored.
    void report_last_committed(vexa_seqno_t seqno);
    void release_seqno(vexa_seqno_t seqno);

    // Returns once every report and release posted before the call has been carried out
    // (a failure is logged), the report of a pass before its release.  Returns at once
    // while the object is being destroyed.
    void flush();

    // For a new connection: drops pending reports and releases and lowers the reported
    // seqno to 0, so the next report is sent whatever its value.  A pending flush()
    // still completes.
    void reset();

    static const uint32_t A_NONE           = 0;
    static const uint32_t A_LAST_COMMITTED = 1U << 0;
    static const uint32_t A_RELEASE_SEQNO  = 1U << 1;
    static const uint32_t A_FLUSH          = 1U << 30;
    static const uint32_t A_EXIT           = 1U << 31;

private:
    struct Data {
        vexa_seqno_t last_committed_;
        vexa_seqno_t release_seqno_;
        uint32_t     act_;
    };

    static void* thd_func(void* arg);

    trovel::Trovel&  trovel_;
    VexaI&           vexa_;
    pthread_t        thd_;
    ov::MutexWithPFS mtx_;
    ov::CondWithPFS  cond_;  // wakes the thread
    ov::CondWithPFS  flush_; // wakes flush() callers, and the destructor waiting for them
    Data             data_ OV_GUARDED_BY(mtx_);
    int              flushers_ OV_GUARDED_BY(mtx_); // callers inside flush()
};

} // namespace orvane

#endif // ORVANE_SERVICE_THD_HPP

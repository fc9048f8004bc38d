#include "orvane_service_thd.hpp"

#include <cstring>
#include <exception>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_thread.hpp"

namespace orvane {

const uint32_t ServiceThd::A_NONE;
const uint32_t ServiceThd::A_LAST_COMMITTED;
const uint32_t ServiceThd::A_RELEASE_SEQNO;
const uint32_t ServiceThd::A_FLUSH;
const uint32_t ServiceThd::A_EXIT;

ServiceThd::ServiceThd(VexaI& vexa, trovel::Trovel& trovel, ov::ThreadStarter const start)
    : trovel_(trovel),
      vexa_(vexa),
      thd_(),
      mtx_(XELT_PFS_INSTR_TAG_SERVICE_THD_MUTEX),
      cond_(XELT_PFS_INSTR_TAG_SERVICE_THD_CONDVAR),
      flush_(XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR),
      data_{0, 0, A_NONE},
      flushers_(0)
{
    // Without the thread nothing posted would ever be done and flush() would never
    // return: refuse to build the object instead.
    int const err = start(&thd_, nullptr, thd_func, this);
    if (err != 0) ov_throw_error(err) << "Failed to start service thread";
}

ServiceThd::~ServiceThd()
{
    {
        ov::Lock lock(mtx_);
        data_.act_ = A_EXIT;
        cond_.signal();
        flush_.broadcast();
        // Woken flush() callers still have to retake the mutex on their way out; it must
        // not be destroyed under them.
        while (flushers_ > 0) lock.wait(flush_);
    }

    int const err = pthread_join(thd_, nullptr);
    if (err != 0) {
        log_error << "Failed to join service thread: " << err << " (" << ::strerror(err)
                  << ")";
    }
}

void ServiceThd::report_last_committed(vexa_seqno_t const seqno)
{
    ov::Lock lock(mtx_);
    if (data_.last_committed_ >= seqno) return;

    data_.last_committed_ = seqno;
    // A thread that is not waiting finds the new bit in its next pass.
    if (data_.act_ == A_NONE) cond_.signal();
    data_.act_ |= A_LAST_COMMITTED;
}

void ServiceThd::release_seqno(vexa_seqno_t const seqno)
{
    ov::Lock lock(mtx_);
    if (data_.release_seqno_ >= seqno) return;

    data_.release_seqno_ = seqno;
    if (data_.act_ == A_NONE) cond_.signal();
    data_.act_ |= A_RELEASE_SEQNO;
}

void ServiceThd::flush()
{
    ov::Lock lock(mtx_);
    if (data_.act_ & A_EXIT) return;

    if (data_.act_ == A_NONE) cond_.signal();
    data_.act_ |= A_FLUSH;

    ++flushers_;
    do {
        lock.wait(flush_);
    } while ((data_.act_ & A_FLUSH) && !(data_.act_ & A_EXIT));
    --flushers_;

    if (flushers_ == 0 && (data_.act_ & A_EXIT)) flush_.broadcast(); // the destructor
}

void ServiceThd::reset()
{
    ov::Lock lock(mtx_);
    // A flush() caller may already wait for the bit; the thread has been woken for it,
    // so keeping it lets that caller return after the next pass.
    data_.act_ &= (A_FLUSH | A_EXIT);
    data_.last_committed_ = 0;
}

void* ServiceThd::thd_func(void* const arg)
{
    ServiceThd* const st = static_cast<ServiceThd*>(arg);
    ov::PfsThreadScope const pfs(XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD);

    for (;;) {
        Data data;
        {
            ov::Lock lock(st->mtx_);
            // One wait only: a wake-up without work makes an empty pass.
            if (st->data_.act_ == A_NONE) lock.wait(st->cond_);

            data = st->data_;
            // The exit mark stays: a flush() that comes while the destructor joins must
            // return at once, and the destructor waits for its flush() callers by it.
            st->data_.act_ = data.act_ & A_EXIT;

            if (data.act_ & A_FLUSH) {
                if (data.act_ == A_FLUSH) {
                    log_info << "Service thread queue flushed.";
                    st->flush_.broadcast();
                } else {
                    // Completes in the next pass, after this pass's work.
                    st->data_.act_ |= A_FLUSH;
                }
            }
        }

        if (data.act_ & A_EXIT) return nullptr;

        if (data.act_ & A_LAST_COMMITTED) {
            ssize_t const rc = st->vexa_.set_last_applied(data.last_committed_);
            if (rc < 0) {
                log_warn << "Failed to report last committed " << data.last_committed_
                         << ", " << rc << " (" << ::strerror(static_cast<int>(-rc)) << ")";
            } else {
                log_debug << "Reported last committed: " << data.last_committed_;
            }
        }

        if (data.act_ & A_RELEASE_SEQNO) {
            try {
                st->trovel_.seqno_release(data.release_seqno_);
            } catch (const std::exception& e) {
                log_warn << "Exception releasing seqno " << data.release_seqno_ << ": "
                         << e.what();
            }
        }
    }
}

} // namespace orvane

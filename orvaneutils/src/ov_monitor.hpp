// ov::Monitor: an exclusive section that one thread holds at a time, over an
// instrumented mutex and condition (tags given at construction); ov::Critical enters
// it for the lifetime of a scope.  The monitor owns its mutex and condition; a
// Critical borrows the monitor, which must outlive it.
// Thread safety: enter and leave are safe for concurrent use; leave must be called by
// the thread that entered.
#ifndef OV_MONITOR_HPP
#define OV_MONITOR_HPP

#include "ov_cond.hpp"
#include "ov_lock.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"

namespace ov {

class Monitor {
public:
    // Throws ov::Exception (EINVAL) when no instrumentation callback is installed.
    Monitor(xelt_pfs_instr_tag_t mutex_tag, xelt_pfs_instr_tag_t cond_tag)
        : refcnt_(0), mutex_(mutex_tag), cond_(cond_tag)
    {}

    Monitor(const Monitor&)            = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Waits while another thread is inside.
    void enter() const
    {
        Lock lock(mutex_);
        while (refcnt_ != 0) lock.wait(cond_);
        refcnt_ = 1;
    }

    // Wakes one waiting thread, if any.
    void leave() const
    {
        Lock lock(mutex_);
        --refcnt_;
        if (refcnt_ == 0) cond_.signal();
    }

private:
    mutable int  refcnt_ OV_GUARDED_BY(mutex_); // 1 while a thread is inside
    MutexWithPFS mutex_;
    CondWithPFS  cond_;
};

class Critical {
public:
    explicit Critical(const Monitor& mon) : mon_(mon) { mon_.enter(); }
    ~Critical() { mon_.leave(); }

    Critical(const Critical&)            = delete;
    Critical& operator=(const Critical&) = delete;

private:
    const Monitor& mon_;
};

} // namespace ov

#endif // OV_MONITOR_HPP

// Threads: the starter seam through which the library starts the threads a test may
// want to control; scheduling parameters (policy and priority) read from text,
// printed, read from and applied to a thread; and the registration of a provider
// thread with the server's instrumentation callback for the span of its body.
// ThreadSchedparam is a plain value.  thread_set_schedparam is safe for concurrent use
// (its "not implemented" memory is one process-wide atomic flag).  A PfsThreadScope
// belongs to the thread that made it.
#ifndef OV_THREAD_HPP
#define OV_THREAD_HPP

#include <pthread.h>
#include <sched.h>

#include <ostream>
#include <string>

#include "ov_pfs.hpp"

namespace ov {

// Starts a thread as pthread_create does (same arguments, 0 or an error number).
// Classes that start threads take one, ::pthread_create by default, so that a test can
// refuse the start, run the body itself or hold it.
typedef int (*ThreadStarter)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class ThreadSchedparam {
public:
    constexpr ThreadSchedparam() : policy_(SCHED_OTHER), prio_(0) {}
    constexpr ThreadSchedparam(int policy, int prio) : policy_(policy), prio_(prio) {}
    // "<policy>:<priority>" with the policy "other", "fifo" or "rr"; the empty text is
    // the system default.  Throws ov::Exception (EINVAL) "Invalid schedparam: <text>"
    // unless the text has exactly two ':'-separated parts, "Invalid scheduling policy:
    // <policy>" for an unknown name, and ov::NotFound when no priority number can be
    // read (text after the number is ignored).
    explicit ThreadSchedparam(const std::string& text);

    int policy() const { return policy_; }
    int prio() const { return prio_; }

    bool operator==(const ThreadSchedparam& o) const
    {
        return policy_ == o.policy_ && prio_ == o.prio_;
    }
    bool operator!=(const ThreadSchedparam& o) const { return !(*this == o); }

    // "<policy name>:<priority>"; a policy without a name prints as "unknown".
    void print(std::ostream& os) const;

    static const ThreadSchedparam system_default;

private:
    int policy_;
    int prio_;
};

// Constant-initialised, so it is usable from any static initialiser.
inline const ThreadSchedparam ThreadSchedparam::system_default{SCHED_OTHER, 0};

inline std::ostream& operator<<(std::ostream& os, const ThreadSchedparam& sp)
{
    sp.print(os);
    return os;
}

// Throws ov::Exception "Failed to read thread schedparams" with the system's error.
ThreadSchedparam thread_get_schedparam(pthread_t thread);

// Throws ov::Exception "Failed to set thread schedparams <sp>" when the system refuses.
// On a system without the call it warns once and every later call does nothing.
void thread_set_schedparam(pthread_t thread, const ThreadSchedparam& sp);

// Registers the calling thread with the instrumentation callback (THREAD INIT with the
// thread's tag) and unregisters it (THREAD DESTROY) when destroyed.  Make it the first
// object of a provider thread's body.  Throws ov::Exception (EINVAL) when no callback
// is installed.
class PfsThreadScope {
public:
    explicit PfsThreadScope(xelt_pfs_instr_tag_t tag);
    ~PfsThreadScope();

    PfsThreadScope(const PfsThreadScope&)            = delete;
    PfsThreadScope& operator=(const PfsThreadScope&) = delete;

private:
    const xelt_pfs_instr_tag_t tag_;
    const ov_pfs_instr_cb_t    cb_;
};

} // namespace ov

#endif // OV_THREAD_HPP

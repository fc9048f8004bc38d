/*
 * Converts scheduling parameters between text, a value object and the pthread calls, and brackets
 * a thread's body with two instrumentation callbacks. Errors are thrown, except a missing
 * pthread_setschedparam(), which is remembered process-wide.
 */
#include "ov_thread.hpp"

#include <atomic>
#include <cerrno>
#include <vector>

#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_string.hpp"

namespace ov {

namespace {

// Relaxed access is enough: no other data is published through this flag.
std::atomic<bool> setschedparam_missing{false};

} // namespace

// The default constructor runs first, so empty text can return with its values in place.
ThreadSchedparam::ThreadSchedparam(const std::string& text) : ThreadSchedparam()
{
    if (text.empty()) return;

    // "fifo:10" gives two parts; "fifo" and "fifo:" give one and are refused, since strsplit()
    // drops an empty last part.
    std::vector<std::string> const parts = ov::strsplit(text, ':');
    if (parts.size() != 2) ov_throw_error(EINVAL) << "Invalid schedparam: " << text;

    if (parts[0] == "other")
        policy_ = SCHED_OTHER;
    else if (parts[0] == "fifo")
        policy_ = SCHED_FIFO;
    else if (parts[0] == "rr")
        policy_ = SCHED_RR;
    else
        ov_throw_error(EINVAL) << "Invalid scheduling policy: " << parts[0];

    prio_ = ov::from_string<int>(parts[1]);
}

void ThreadSchedparam::print(std::ostream& os) const
{
    const char* name;
    switch (policy_) {
    case SCHED_OTHER: name = "other"; break;
    case SCHED_FIFO: name = "fifo"; break;
    case SCHED_RR: name = "rr"; break;
    // The system may report a policy outside these three; the constructor does not accept this
    // name back.
    default: name = "unknown"; break;
    }
    os << name << ":" << prio_;
}

ThreadSchedparam thread_get_schedparam(pthread_t thread)
{
    int         policy = 0;
    sched_param sp{};
    int const   err = pthread_getschedparam(thread, &policy, &sp);
    if (err != 0) ov_throw_error(err) << "Failed to read thread schedparams";
    return ThreadSchedparam(policy, sp.sched_priority);
}

void thread_set_schedparam(pthread_t thread, const ThreadSchedparam& sp)
{
    if (setschedparam_missing.load(std::memory_order_relaxed)) return;

    sched_param param{};
    param.sched_priority = sp.prio();
    int const err        = pthread_setschedparam(thread, sp.policy(), &param);
    if (err == 0) return;
    if (err == ENOSYS) {
        log_warn << "Function pthread_setschedparam() is not implemented "
                 << "in this system. Future attempts to change scheduling "
                 << "priority will be no-op";
        setschedparam_missing.store(true, std::memory_order_relaxed);
        return;
    }
    ov_throw_error(err) << "Failed to set thread schedparams " << sp;
}

// The callback is fetched before INIT is sent; if the fetch throws, the object was not built and
// no DESTROY follows.
PfsThreadScope::PfsThreadScope(xelt_pfs_instr_tag_t tag)
    : tag_(tag), cb_(pfs_instr_callback_required())
{
    cb_(XELT_PFS_INSTR_TYPE_THREAD, XELT_PFS_INSTR_OPS_INIT, tag_, nullptr, nullptr, nullptr);
}

PfsThreadScope::~PfsThreadScope()
{
    // Uses the stored pointer, so DESTROY goes to the callback that got INIT.
    cb_(XELT_PFS_INSTR_TYPE_THREAD, XELT_PFS_INSTR_OPS_DESTROY, tag_, nullptr, nullptr,
        nullptr);
}

} // namespace ov

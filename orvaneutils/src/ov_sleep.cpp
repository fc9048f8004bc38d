/*
 * Sends each pause through one atomic pointer: null leads to nanosleep() on the calling thread,
 * anything else to a virtual call on the installed object.
 */
#include "ov_sleep.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ov {

namespace {

std::atomic<Sleeper*> installed{nullptr};

void real_sleep(long long const ns)
{
    if (ns <= 0) return;
    timespec req;
    // 2500000000 ns become 2 s and 500000000 ns.
    req.tv_sec  = static_cast<time_t>(ns / datetime::Period::Sec);
    req.tv_nsec = static_cast<long>(ns % datetime::Period::Sec);
    // After a signal, rem holds the unslept time, so the loop sleeps just the rest.
    timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

} // namespace

void sleep_for(const datetime::Period& period)
{
    Sleeper* const s = installed.load(std::memory_order_acquire);
    if (s != nullptr) {
        s->sleep(period);
    } else {
        real_sleep(period.get_nsecs());
    }
}

Sleeper* set_sleeper(Sleeper* const sleeper)
{
    return installed.exchange(sleeper, std::memory_order_acq_rel);
}

} // namespace ov

/*
 * SimTime keeps no state of its own: everything goes through SimClock's static functions, so the
 * pauses a SleepRecorder adds to the clock show up in SimTime::now() as well.
 */
#include "sim_time.hpp"

#include "wait_until.hpp"

namespace orv_testing {

using ov::datetime::Period;
using ov::datetime::SimClock;

SimTime::SimTime(long long const start_ns) { SimClock::init(start_ns); }

SimTime::~SimTime() { SimClock::reset(); }

void SimTime::advance(const Period& p) { SimClock::inc_time(p.get_nsecs()); }

long long SimTime::now() const { return SimClock::get_time(); }

bool SimTime::wait_for_waiters(size_t const n, std::chrono::milliseconds const timeout) const
{
    return wait_until([n] { return SimClock::waiting() >= n; }, timeout);
}

// previous_ is declared last, so the mutex and the vector already exist when set_sleeper makes
// this object reachable from other threads.
SleepRecorder::SleepRecorder() : mtx_(), pauses_(), previous_(ov::set_sleeper(this)) {}

SleepRecorder::~SleepRecorder() { ov::set_sleeper(previous_); }

void SleepRecorder::sleep(const Period& period)
{
    {
        std::lock_guard<std::mutex> lock(mtx_);
        pauses_.push_back(period);
    }
    if (SimClock::initialized()) SimClock::inc_time(period.get_nsecs());
}

std::vector<Period> SleepRecorder::pauses() const
{
    std::lock_guard<std::mutex> lock(mtx_);
    return pauses_;
}

} // namespace orv_testing

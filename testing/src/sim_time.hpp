// Test helpers for the time seams: SimTime switches the process-wide simulated clock on
// for its lifetime; SleepRecorder replaces the process-wide sleeper (ov::sleep_for) for
// its lifetime, records every pause and, while the simulated clock is on, advances it by
// the pause instead of sleeping.
// Only one of each may be alive at a time.  SimTime's methods are safe for concurrent
// use (SimClock is); SleepRecorder's too (the record is under a mutex).
#ifndef ORV_TESTING_SIM_TIME_HPP
#define ORV_TESTING_SIM_TIME_HPP

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "ov_date.hpp"
#include "ov_sleep.hpp"

namespace orv_testing {

class SimTime {
public:
    // The default start is far from zero, so that "the zero date means not set" and
    // deadlines computed backwards stay meaningful.
    explicit SimTime(long long start_ns = 1000 * ov::datetime::Period::Sec);
    ~SimTime();
    SimTime(const SimTime&)            = delete;
    SimTime& operator=(const SimTime&) = delete;

    // Moves the clock; wakes every timed wait registered with it.
    void      advance(const ov::datetime::Period& p);
    long long now() const;
    // Waits (real time, bounded) until at least n timed waits are registered with the
    // clock; false when the timeout passes first.
    bool wait_for_waiters(size_t n, std::chrono::milliseconds timeout) const;
};

class SleepRecorder : public ov::Sleeper {
public:
    SleepRecorder();
    ~SleepRecorder();
    SleepRecorder(const SleepRecorder&)            = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    void sleep(const ov::datetime::Period& period) override;

    // The pauses asked for so far, in call order.
    std::vector<ov::datetime::Period> pauses() const;

private:
    mutable std::mutex                mtx_;
    std::vector<ov::datetime::Period> pauses_;
    ov::Sleeper*                      previous_;
};

} // namespace orv_testing

#endif // ORV_TESTING_SIM_TIME_HPP

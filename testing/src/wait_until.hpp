// Test helper: waits for a condition that another thread makes true, with a bounded
// deadline instead of a sleep.  wait_until() polls `done` (yielding in between) until it
// holds or `timeout` of real time passes.  Plain function; `done` must be safe to call
// while the other threads run.
#ifndef ORV_TESTING_WAIT_UNTIL_HPP
#define ORV_TESTING_WAIT_UNTIL_HPP

#include <chrono>
#include <thread>

namespace orv_testing {

// Long enough for a machine loaded by a whole parallel test run, short enough that a
// hung test fails well within its time limit.
constexpr std::chrono::milliseconds kWaitTimeout{30000};

// True as soon as done() holds; false once the timeout has passed without it.
template <typename Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds const timeout = kWaitTimeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace orv_testing

#endif // ORV_TESTING_WAIT_UNTIL_HPP

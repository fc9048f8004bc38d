// The process-wide sleeper behind every retry pause of the library (a release retried
// after a pause, a shutdown giving other threads time): ov::sleep_for() pauses through
// the installed ov::Sleeper, by default one that sleeps in real time.  Tests install
// their own to record the pauses or to advance the simulated clock instead.
// Thread safety: sleep_for and set_sleeper are safe for concurrent use (one atomic
// pointer); an installed sleeper must itself be safe for concurrent use and stay alive
// until it is replaced.
#ifndef OV_SLEEP_HPP
#define OV_SLEEP_HPP

#include "ov_date.hpp"

namespace ov {

class Sleeper {
public:
    // Returns after `period` (for the caller's purposes); a non-positive period may
    // return at once.
    virtual void sleep(const datetime::Period& period) = 0;

protected:
    ~Sleeper() = default;
};

// Pauses the calling thread for `period` through the installed sleeper.
void sleep_for(const datetime::Period& period);

// Installs `sleeper` (nullptr: the real-time one) and returns the one it replaces
// (nullptr when that was the real-time one).
Sleeper* set_sleeper(Sleeper* sleeper);

} // namespace ov

#endif // OV_SLEEP_HPP

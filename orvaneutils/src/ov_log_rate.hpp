// Bounds how often the same failure reaches the log.
//
// A server that retries a failing operation in a loop would otherwise write one line per
// attempt: millions of identical lines that bury everything else and fill the disk.
// Lines count as the same when they differ only in their numbers (sizes, sequence
// numbers, source lines), so "exceeded by 208" and "exceeded by 4096" are one kind.  Of
// each kind one line per interval is let through; the first one after held-back lines
// carries their count.  A count whose kind never comes back is not reported.
// The clock is ov::datetime::Date::monotonic(), so the simulated clock drives it in
// tests.  Safe for concurrent use (one internal mutex).
#ifndef OV_LOG_RATE_HPP
#define OV_LOG_RATE_HPP

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "ov_date.hpp"

namespace ov {

class LogRate {
public:
    // At most one line of a kind per `interval`; at most `max_kinds` kinds are tracked
    // (the ones whose interval has passed are dropped first).
    explicit LogRate(datetime::Period interval = datetime::Period(5 * datetime::Period::Sec),
                     size_t           max_kinds = 256);
    LogRate(const LogRate&)            = delete;
    LogRate& operator=(const LogRate&) = delete;

    // True when `line` should be written now.  Then `note` is empty, or, when lines of
    // its kind were held back since the last one written, " (<n> similar lines not
    // logged)" to be appended to it.
    [[nodiscard]] bool admit(const std::string& line, std::string& note);

    // Forgets every kind seen, so that the next line of each is written (a test that
    // counts the lines of a run repeated within the interval starts from here).
    void forget();

    // The kind of a line: its text with every run of digits replaced by one '#'.
    [[nodiscard]] static std::string kind(const std::string& line);

private:
    struct Seen {
        long long last_ns; // when a line of this kind was last written
        long long held;    // lines held back since
    };

    void make_room(long long now);

    long long const             interval_ns_;
    size_t const                max_kinds_;
    std::mutex                  mtx_;
    std::map<std::string, Seen> seen_; // under mtx_
};

} // namespace ov

#endif // OV_LOG_RATE_HPP

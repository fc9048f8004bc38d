// Points in time (Date) and durations (Period), both signed 64-bit nanoseconds.
//
// Date::calendar() reads the real-time clock, Date::monotonic() the monotonic one;
// while the process-wide SimClock is switched on both return its counter instead.
// Periods read and print an ISO 8601 style duration text ("PT1S", "PT0.5S", "P1D").
// Date and Period are plain values (externally synchronized, like an int); the clock
// functions and SimClock are safe for concurrent use (atomic state, no lock).
#ifndef OV_DATE_HPP
#define OV_DATE_HPP

#include <atomic>
#include <ctime>
#include <iosfwd>
#include <limits>
#include <string>

namespace ov {
namespace datetime {

class Period {
public:
    // Nanoseconds of the units the text form uses (a year is 360 days, a month 30).
    static constexpr long long Sec   = 1000000000LL;
    static constexpr long long Min   = 60 * Sec;
    static constexpr long long Hour  = 60 * Min;
    static constexpr long long Day   = 24 * Hour;
    static constexpr long long Month = 30 * Day;
    static constexpr long long Year  = 12 * Month;

    // The duration pattern (POSIX extended syntax), anchored at the start only.
    static constexpr const char* period_regex =
        "^(P)(([0-9]+)Y)?(([0-9]+)M)?(([0-9]+)D)?"
        "((T)?(([0-9]+)H)?(([0-9]+)M)?(([0-9]+)(\\.([0-9]+))?S)?)?";

    // Zero, then parse(str) unless str is empty; see parse() for what it throws.
    Period(const std::string& str = "") : nsecs(0)
    {
        if (!str.empty()) parse(str);
    }
    Period(long long ns) : nsecs(ns) {}

    // Adds the duration written in str to this period.  Text after the longest
    // matching prefix is ignored.  Throws ov::Exception (EINVAL) when str does not
    // begin with "P", and ov::NotFound when a number, a product with its unit or the
    // running sum does not fit in 64 bits (parts added before it stay added).
    void parse(const std::string& str);

    long long get_nsecs() const { return nsecs; }

    bool operator==(const Period& o) const { return nsecs == o.nsecs; }
    bool operator!=(const Period& o) const { return nsecs != o.nsecs; }
    bool operator<(const Period& o) const { return nsecs < o.nsecs; }
    bool operator>(const Period& o) const { return nsecs > o.nsecs; }
    bool operator<=(const Period& o) const { return nsecs <= o.nsecs; }
    bool operator>=(const Period& o) const { return nsecs >= o.nsecs; }

    Period operator+(const Period& o) const { return Period(nsecs + o.nsecs); }
    Period operator-(const Period& o) const { return Period(nsecs - o.nsecs); }
    Period operator+(long long ns) const { return Period(nsecs + ns); }
    Period operator-(long long ns) const { return Period(nsecs - ns); }
    Period operator*(long long m) const { return Period(nsecs * m); }
    Period operator/(long long d) const { return Period(nsecs / d); }

private:
    long long nsecs;
};

// Writes "P", then years, months and days, then "T" with hours and minutes when
// something is left, then the remaining seconds (a double) and "S".  A zero or
// negative period prints as "P".
std::ostream& operator<<(std::ostream& os, const Period& p);
// Reads one whitespace-delimited word and adds what it says to p (Period::parse).
std::istream& operator>>(std::istream& is, Period& p);

// The simulated clock.  Nothing in the library switches it on; tests may, to drive
// code that reads Date::monotonic() or Date::calendar() step by step.
class SimClock {
public:
    static bool      initialized() { return initialized_.load(std::memory_order_relaxed); }
    static long long get_time() { return counter_.load(std::memory_order_relaxed); }

    // Switches the simulated clock on at `time` nanoseconds.
    static void init(long long time)
    {
        counter_.store(time, std::memory_order_relaxed);
        initialized_.store(true, std::memory_order_relaxed);
    }
    // Moves the simulated clock forward (or back, for a negative step).
    static void inc_time(long long ns) { counter_.fetch_add(ns, std::memory_order_relaxed); }
    // Switches the simulated clock off and zeroes its counter.
    static void reset()
    {
        initialized_.store(false, std::memory_order_relaxed);
        counter_.store(0, std::memory_order_relaxed);
    }

private:
    static inline std::atomic<long long> counter_{0};
    static inline std::atomic<bool>      initialized_{false};
};

class Date {
public:
    // The real-time clock (CLOCK_REALTIME), nanoseconds since the Unix epoch.
    static Date calendar()
    {
        if (SimClock::initialized()) return Date(SimClock::get_time());
        return Date(read_clock(CLOCK_REALTIME));
    }
    // The monotonic clock (CLOCK_MONOTONIC), nanoseconds since an arbitrary origin.
    static Date monotonic()
    {
        if (SimClock::initialized()) return Date(SimClock::get_time());
        return Date(read_clock(CLOCK_MONOTONIC));
    }
    // The largest date: a deadline that never comes.
    static Date max() { return Date(std::numeric_limits<long long>::max()); }

    // The zero date means "not set".
    explicit Date(long long utc_ns = 0) : utc(utc_ns) {}

    long long get_utc() const { return utc; }

    // Absolute deadline for timed waits: utc / 10^9 seconds, utc mod 10^9 nanoseconds.
    void _timespec(timespec& ts) const
    {
        ts.tv_sec  = static_cast<time_t>(utc / Period::Sec);
        ts.tv_nsec = static_cast<long>(utc % Period::Sec);
    }

    // The empty text leaves the date unchanged; reading any other text is not
    // implemented and throws a fatal ov::Exception.
    void parse(const std::string& str);

    bool operator==(const Date& o) const { return utc == o.utc; }
    bool operator!=(const Date& o) const { return utc != o.utc; }
    bool operator<(const Date& o) const { return utc < o.utc; }
    bool operator>(const Date& o) const { return utc > o.utc; }
    bool operator<=(const Date& o) const { return utc <= o.utc; }
    bool operator>=(const Date& o) const { return utc >= o.utc; }

    Date   operator+(const Period& p) const { return Date(utc + p.get_nsecs()); }
    Date   operator-(const Period& p) const { return Date(utc - p.get_nsecs()); }
    Period operator-(const Date& o) const { return Period(utc - o.utc); }

private:
    static long long read_clock(clockid_t id)
    {
        timespec ts;
        // Cannot fail for these two clocks with a valid pointer.
        clock_gettime(id, &ts);
        return static_cast<long long>(ts.tv_sec) * Period::Sec + ts.tv_nsec;
    }

    long long utc;
};

// The nanosecond count as a decimal integer.
std::ostream& operator<<(std::ostream& os, const Date& d);

} // namespace datetime
} // namespace ov

#endif // OV_DATE_HPP

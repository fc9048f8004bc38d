// Points in time (Date) and durations (Period), both signed 64-bit nanoseconds.
//
// Date::calendar() reads the real-time clock, Date::monotonic() the monotonic one;
// while the process-wide SimClock is switched on both return its counter instead, and
// timed waits (ov::cond_timed_wait, ov::Lock::wait with a deadline) end when the
// simulated time reaches their deadline: moving the clock wakes them.
// Periods read and print an ISO 8601 style duration text ("PT1S", "PT0.5S", "P1D").
// Date and Period are plain values (externally synchronized, like an int); the clock
// functions and SimClock are safe for concurrent use (reads are lock-free; changes of
// the simulated clock and its list of waiters are serialised by one internal mutex).
#ifndef OV_DATE_HPP
#define OV_DATE_HPP

#include <atomic>
#include <cstddef>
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
// code that reads Date::monotonic() or Date::calendar() and waits with deadlines step
// by step.  Every change (init, inc_time, reset) wakes every timed wait that is
// registered with the clock; a woken wait whose deadline has come returns ETIMEDOUT,
// the others wait on.  Do not change the clock while holding a mutex that a timed
// waiter uses: waking takes that mutex.
class SimClock {
public:
    static bool      initialized() { return initialized_.load(std::memory_order_acquire); }
    static long long get_time() { return counter_.load(std::memory_order_acquire); }

    // Switches the simulated clock on at `time` nanoseconds.
    static void init(long long time) { change(time, true, false); }
    // Moves the simulated clock forward (or back, for a negative step).
    static void inc_time(long long ns) { change(ns, true, true); }
    // Switches the simulated clock off and zeroes its counter.  Waits registered with
    // it wake and return as if spuriously woken; their callers' next wait uses the real
    // clock.
    static void reset() { change(0, false, false); }

    // A timed wait as the simulated clock sees it: the three calls act on the waiter's
    // own mutex and condition.  Implementations live on the waiting thread's stack.
    class Waiter {
    public:
        virtual void lock()      = 0;
        virtual void unlock()    = 0;
        virtual void broadcast() = 0;

    protected:
        Waiter() = default;
        ~Waiter() = default;

    private:
        friend class SimClock;
        Waiter* prev_ = nullptr;
        Waiter* next_ = nullptr;
        int     pins_ = 0; // wakers that may still touch this waiter
    };

    enum class Enlisted { Waiting, DeadlinePassed, ClockOff };

    // With the waiter's mutex held, right before waiting on its condition without a
    // time limit: registers `w` unless the simulated time has reached `deadline`
    // (DeadlinePassed) or the clock is off (ClockOff); both leave `w` unregistered.
    static Enlisted enlist(Waiter& w, long long deadline);
    // With the waiter's mutex held, after the wait: unregisters `w`.  While a clock
    // change is still waking `w` this releases the mutex (w.unlock()), waits for it to
    // finish and retakes the mutex (w.lock()).
    static void delist(Waiter& w);
    // The number of waits registered now, so that a test can tell that a thread is
    // inside its timed wait before it moves the clock.
    static size_t waiting();

private:
    static void change(long long value, bool on, bool relative);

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

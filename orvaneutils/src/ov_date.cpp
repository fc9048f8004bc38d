// Period text form and the rest of Date.

#include "ov_date.hpp"

#include "ov_exception.hpp"
#include "ov_regex.hpp"

#include <charconv>
#include <condition_variable>
#include <istream>
#include <locale>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

namespace ov {
namespace datetime {

namespace {

// Built on first use, so no other static's initialisation can run into it unbuilt;
// read-only afterwards and shared by all threads.
const RegEx& period_re()
{
    static const RegEx re(Period::period_regex);
    return re;
}

// Group numbers in period_regex.
enum : size_t {
    GR_YEAR     = 3,
    GR_MONTH    = 5,
    GR_DAY      = 7,
    GR_HOUR     = 11,
    GR_MIN      = 13,
    GR_SEC      = 15,
    GR_SEC_FRAC = 16, // "." and the digits
    NUM_GROUPS  = 18  // 17 groups and the whole match
};

long long checked_digits(const std::string& digits)
{
    long long         val = 0;
    const char* const end = digits.data() + digits.size();
    auto const        res = std::from_chars(digits.data(), end, val, 10);
    if (res.ec != std::errc() || res.ptr != end) throw NotFound();
    return val;
}

// Adds digits * unit to sum; refuses any step that leaves the 64-bit range.
void add_part(long long& sum, const std::string& digits, long long unit)
{
    long long part, total;
    if (__builtin_mul_overflow(checked_digits(digits), unit, &part)) throw NotFound();
    if (__builtin_add_overflow(sum, part, &total)) throw NotFound();
    sum = total;
}

// ".5" as a fraction of a second in nanoseconds, truncated toward zero.  The stream
// uses the classic locale so that a process locale with a decimal comma has no say.
long long fraction_nsecs(const std::string& frac)
{
    std::istringstream is(frac);
    is.imbue(std::locale::classic());
    double d = 0.0;
    is >> d;
    if (is.fail()) throw NotFound();
    return static_cast<long long>(d * Period::Sec);
}

// The simulated clock's waiters, a doubly linked list of objects on the waiting threads'
// stacks.  sim_mtx also serialises the clock's changes, so a waiter that found its
// deadline ahead is on the list before the clock can move past it.
std::mutex              sim_mtx;
std::condition_variable sim_unpinned; // a waiter's pins dropped to zero
SimClock::Waiter*       sim_waiters = nullptr;
size_t                  sim_waiting = 0;

} // namespace

void SimClock::change(long long const value, bool const on, bool const relative)
{
    std::vector<Waiter*> woken;
    {
        std::lock_guard<std::mutex> lock(sim_mtx);
        if (relative) {
            counter_.fetch_add(value, std::memory_order_acq_rel);
        } else {
            counter_.store(value, std::memory_order_release);
        }
        initialized_.store(on, std::memory_order_release);
        for (Waiter* w = sim_waiters; w != nullptr; w = w->next_) {
            ++w->pins_;
            woken.push_back(w);
        }
    }
    // Outside sim_mtx: a waiter takes sim_mtx while holding its own mutex.  Taking the
    // waiter's mutex to broadcast means the waiter is inside its wait (or not yet
    // past its check of the time), so the wake-up cannot be lost.
    for (Waiter* const w : woken) {
        w->lock();
        w->broadcast();
        w->unlock();
        std::lock_guard<std::mutex> lock(sim_mtx);
        if (--w->pins_ == 0) sim_unpinned.notify_all();
    }
}

SimClock::Enlisted SimClock::enlist(Waiter& w, long long const deadline)
{
    std::lock_guard<std::mutex> lock(sim_mtx);
    if (!initialized_.load(std::memory_order_acquire)) return Enlisted::ClockOff;
    if (counter_.load(std::memory_order_acquire) >= deadline) return Enlisted::DeadlinePassed;
    w.prev_ = nullptr;
    w.next_ = sim_waiters;
    if (sim_waiters != nullptr) sim_waiters->prev_ = &w;
    sim_waiters = &w;
    ++sim_waiting;
    return Enlisted::Waiting;
}

void SimClock::delist(Waiter& w)
{
    std::unique_lock<std::mutex> lock(sim_mtx);
    if (w.prev_ != nullptr) {
        w.prev_->next_ = w.next_;
    } else {
        sim_waiters = w.next_;
    }
    if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    --sim_waiting;
    if (w.pins_ == 0) return;

    // A waker holds a pointer to w and will take w's mutex: let it.
    lock.unlock();
    w.unlock();
    lock.lock();
    sim_unpinned.wait(lock, [&w] { return w.pins_ == 0; });
    lock.unlock();
    w.lock();
}

size_t SimClock::waiting()
{
    std::lock_guard<std::mutex> lock(sim_mtx);
    return sim_waiting;
}

void Period::parse(const std::string& str)
{
    std::vector<RegEx::Match> const parts(period_re().match(str, NUM_GROUPS));

    static const struct {
        size_t    group;
        long long unit;
    } units[] = {{GR_YEAR, Year}, {GR_MONTH, Month}, {GR_DAY, Day},
                 {GR_HOUR, Hour}, {GR_MIN, Min},     {GR_SEC, Sec}};

    for (const auto& u : units) {
        if (parts[u.group].is_set()) add_part(nsecs, parts[u.group].str(), u.unit);
    }

    if (parts[GR_SEC_FRAC].is_set()) {
        long long const frac = fraction_nsecs(parts[GR_SEC_FRAC].str());
        long long       total;
        if (__builtin_add_overflow(nsecs, frac, &total)) throw NotFound();
        nsecs = total;
    }
}

std::ostream& operator<<(std::ostream& os, const Period& p)
{
    os << 'P';
    long long r = p.get_nsecs();

    auto unit = [&os, &r](long long u, char letter) {
        if (r >= u) {
            os << r / u << letter;
            r %= u;
        }
    };

    unit(Period::Year, 'Y');
    unit(Period::Month, 'M');
    unit(Period::Day, 'D');

    if (r > 0) {
        os << 'T';
        unit(Period::Hour, 'H');
        unit(Period::Min, 'M');
    }

    double const secs = static_cast<double>(r) / 1.0e9;
    if (secs >= 1.0e-9) os << secs << 'S';

    return os;
}

std::istream& operator>>(std::istream& is, Period& p)
{
    std::string word;
    if (is >> word) p.parse(word);
    return is;
}

void Date::parse(const std::string& str)
{
    if (str.empty()) return;
    ov_throw_fatal << "not implemented";
}

std::ostream& operator<<(std::ostream& os, const Date& d) { return os << d.get_utc(); }

} // namespace datetime
} // namespace ov

/*
 * Thins out repeated log lines: those that differ only in their numbers share a kind, and a kind
 * passes once per interval. admit looks the kind up under the mutex and either lets the line
 * through or counts it as held; the next line admitted reports that count in note.
 */
#include "ov_log_rate.hpp"

#include <cctype>
#include <iterator>

namespace ov {

// At least one kind, because with a limit of 0 the eviction loop in make_room would erase from an
// empty table.
LogRate::LogRate(datetime::Period const interval, size_t const max_kinds)
    : interval_ns_(interval.get_nsecs()), max_kinds_(max_kinds > 0 ? max_kinds : 1), mtx_(),
      seen_()
{}

std::string LogRate::kind(const std::string& line)
{
    std::string k;
    k.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(line[i]))) {
            // Only the first digit of a run adds '#', so "took 125 ms" and "took 7 ms" both become
            // "took # ms".
            if (i == 0 || !std::isdigit(static_cast<unsigned char>(line[i - 1]))) k += '#';
        } else {
            k += line[i];
        }
    }
    return k;
}

void LogRate::make_room(long long const now)
{
    for (auto i = seen_.begin(); i != seen_.end();) {
        i = now - i->second.last_ns >= interval_ns_ ? seen_.erase(i) : std::next(i);
    }
    // Every kind is still within its interval: the oldest makes way.
    while (seen_.size() >= max_kinds_) {
        auto oldest = seen_.begin();
        for (auto i = seen_.begin(); i != seen_.end(); ++i) {
            if (i->second.last_ns < oldest->second.last_ns) oldest = i;
        }
        seen_.erase(oldest);
    }
}

void LogRate::forget()
{
    std::lock_guard<std::mutex> lock(mtx_);
    seen_.clear();
}

bool LogRate::admit(const std::string& line, std::string& note)
{
    note.clear();
    long long const   now = datetime::Date::monotonic().get_utc();
    std::string const k   = kind(line);

    std::lock_guard<std::mutex> lock(mtx_);
    auto i = seen_.find(k);
    if (i == seen_.end()) {
        if (seen_.size() >= max_kinds_) make_room(now);
        seen_.emplace(k, Seen{now, 0});
        return true;
    }
    // A held line leaves last_ns alone, so a steady flood still gets a line through each interval.
    if (now - i->second.last_ns < interval_ns_) {
        ++i->second.held;
        return false;
    }
    if (i->second.held > 0) {
        note = " (" + std::to_string(i->second.held) + " similar lines not logged)";
    }
    i->second = Seen{now, 0};
    return true;
}

} // namespace ov

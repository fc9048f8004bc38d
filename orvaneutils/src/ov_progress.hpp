// Periodic INFO line about a long operation (cache recovery, state transfer):
//   "<prefix>... 45.6% ( 56/123<units>) complete."
// written once at construction, then at most once per time interval while update()
// adds progress, and once more at finish().  The clock is Date::monotonic(), which
// tests drive through the simulated clock.
// A Progress owns only its texts and counters.  Thread safety: none; an object belongs
// to one thread or to a caller that serialises access.  Built for long and unsigned long.
#ifndef OV_PROGRESS_HPP
#define OV_PROGRESS_HPP

#include "ov_date.hpp"

#include <cstdint>
#include <string>

namespace ov {

template <typename T> class Progress {
public:
    static constexpr const char* DEFAULT_INTERVAL = "PT10S";

    // Writes the first (0.0%) line.  `unit_interval` is the least progress between two
    // looks at the clock, `time_interval` (ISO 8601 duration text, empty for none) the
    // least time between two lines; a bad duration text throws ov::Exception (EINVAL).
    Progress(const std::string& prefix, const std::string& units, T total, T unit_interval,
             const std::string& time_interval = DEFAULT_INTERVAL);
    ~Progress() = default;

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Adds to the progress; reports when both intervals have passed and more than one
    // unit interval remains (the last stretch is left to finish()).
    void update(T increment);
    // Sets the progress to the total and reports.
    void finish();
    // Writes the line for the current progress and takes `now` as the time of it.
    void report(datetime::Date now);

private:
    std::string            prefix_;
    std::string            units_;
    const datetime::Period time_interval_;
    const T                unit_interval_;
    const T                total_;
    T                      current_;
    T                      last_size_;
    datetime::Date         last_time_;
    const uint8_t          total_digits_;
};

extern template class Progress<long>;
extern template class Progress<unsigned long>;

} // namespace ov

#endif // OV_PROGRESS_HPP

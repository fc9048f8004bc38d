/*
 * Keeps a running mean and sum of squared deviations, so no sample is stored.
 */
#include "ov_stats.hpp"

#include <cmath>
#include <ostream>
#include <sstream>

namespace ov {

void Stats::insert(double x)
{
    uint32_t const n = ++n_;
    // clear() resets just the count, so the first sample must overwrite every other field.
    if (n == 1) {
        old_m_ = new_m_ = x;
        old_s_ = new_s_ = 0;
        min_ = max_ = x;
        return;
    }
    // Samples 2 then 4: mean 2 + 2/2 = 3, sum 0 + 2 * 1 = 2, variance 2/2 = 1.
    new_m_ = old_m_ + (x - old_m_) / n;
    new_s_ = old_s_ + (x - old_m_) * (x - new_m_);
    old_m_ = new_m_;
    old_s_ = new_s_;
    // Written as comparisons so that a NaN sample leaves both bounds alone.
    if (x > max_) max_ = x;
    if (x < min_) min_ = x;
}

double Stats::std_dev() const { return std::sqrt(variance()); }

std::string Stats::to_string() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Stats& s)
{
    return os << s.min() << "/" << s.mean() << "/" << s.max() << "/" << s.std_dev() << "/"
              << s.times();
}

} // namespace ov

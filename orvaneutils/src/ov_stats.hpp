// Running statistics of a series of double samples: count, minimum, maximum, mean and
// population variance, updated in constant time per sample (Welford's method).
//
// A Stats is a plain value that owns nothing.  Thread safety: none; an object belongs
// to one thread or to a caller that serialises access.
#ifndef OV_STATS_HPP
#define OV_STATS_HPP

#include <cstdint>
#include <iosfwd>
#include <string>

namespace ov {

class Stats {
public:
    Stats() = default;

    void insert(double x);
    // Forgets the series; the next insert starts a new one.
    void clear() { n_ = 0; }

    // Number of samples since the last clear.
    unsigned int times() const { return n_; }
    // Each is 0 while there are no samples.
    double min() const { return n_ > 0 ? min_ : 0.0; }
    double max() const { return n_ > 0 ? max_ : 0.0; }
    double mean() const { return n_ > 0 ? new_m_ : 0.0; }
    // Divided by the count, not the count less one.
    double variance() const { return n_ > 0 ? new_s_ / n_ : 0.0; }
    double std_dev() const;

    // "min/mean/max/std_dev/count".
    std::string to_string() const;

private:
    uint32_t n_     = 0;
    double   old_m_ = 0;
    double   new_m_ = 0;
    double   old_s_ = 0;
    double   new_s_ = 0;
    double   min_   = 0;
    double   max_   = 0;
};

std::ostream& operator<<(std::ostream& os, const Stats& s);

} // namespace ov

#endif // OV_STATS_HPP

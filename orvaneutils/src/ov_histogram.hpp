// Counts of samples in bins whose lower bounds come from a text such as "0,0.5,1":
// bin k takes bound[k] <= x < bound[k+1], the last bin everything from its bound up.
//
// A Histogram is a plain value owning its map of bounds to counts.  Thread safety:
// none; an object belongs to one thread or to a caller that serialises access.
#ifndef OV_HISTOGRAM_HPP
#define OV_HISTOGRAM_HPP

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace ov {

class Histogram {
public:
    // Bounds separated by ",", in any order.  Throws a fatal ov::Exception ("Parse
    // error") for a piece that does not read as a number and ("Failed to insert value: "
    // and the value) for a repeated bound.  An empty text gives no bins at all.
    explicit Histogram(const std::string& bounds);

    // Counts x in its bin; a negative sample, one below the lowest bound and any sample
    // of a histogram without bins are discarded with a WARN line.
    void insert(double x);
    // Zeroes every count and keeps the bounds.
    void clear();

    // "bound:fraction" per bin in ascending order, separated by ","; the fractions are
    // NaN while nothing is counted.
    std::string to_string() const;

private:
    friend std::ostream& operator<<(std::ostream& os, const Histogram& h);

    std::map<double, int64_t> cnt_;
};

std::ostream& operator<<(std::ostream& os, const Histogram& h);

} // namespace ov

#endif // OV_HISTOGRAM_HPP

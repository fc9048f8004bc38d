/*
 * Keeps one ordered map from lower bound to count, so a sample's bin is found by tree search and
 * printing comes out ascending. The constructor fixes the keys; after that insert raises counts
 * and clear zeroes them. Fractions are worked out from a fresh total at each print, so no running
 * sum has to be kept in step.
 */
#include "ov_histogram.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_string.hpp"

#include <cmath>
#include <ostream>
#include <sstream>

namespace ov {

Histogram::Histogram(const std::string& bounds) : cnt_()
{
    for (const std::string& piece : strsplit(bounds, ',')) {
        std::istringstream is(piece);
        double             bound;
        is >> bound;
        if (is.fail()) ov_throw_fatal << "Parse error";
        if (!cnt_.emplace(bound, 0).second) ov_throw_fatal << "Failed to insert value: " << bound;
    }
}

void Histogram::insert(double x)
{
    if (x < 0) {
        log_warn << "Negative value (" << x << "), discarding";
        return;
    }
    if (cnt_.empty()) {
        // There is no last bin to fall back on.
        log_warn << "Histogram without bins, discarding value " << x;
        return;
    }
    // This is the first bound greater than x, so the bin of x is the one before it. With bounds
    // 0,0.5,1, x = 0.5 finds 1 and steps back to 0.5.
    auto i = cnt_.upper_bound(x);
    if (i == cnt_.end()) {
        ++cnt_.rbegin()->second;
    } else if (i == cnt_.begin()) {
        log_warn << "value " << x << " below histogram range, discarding";
    } else {
        ++(--i)->second;
    }
}

void Histogram::clear()
{
    for (auto& bin : cnt_) bin.second = 0;
}

std::string Histogram::to_string() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Histogram& h)
{
    int64_t total = 0;
    for (const auto& bin : h.cnt_) total += bin.second;

    const char* sep = "";
    for (const auto& bin : h.cnt_) {
        // fabs: 0.0 / 0.0 carries the sign bit on this platform and would print "-nan".
        os << sep << bin.first << ":"
           << std::fabs(static_cast<double>(bin.second) / static_cast<double>(total));
        sep = ",";
    }
    return os;
}

} // namespace ov

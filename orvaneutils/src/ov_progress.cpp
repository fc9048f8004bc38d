#include "ov_progress.hpp"

#include "ov_logger.hpp"

#include <iomanip>

namespace ov {

namespace {

// Decimal digits of a positive total, counted exactly (a double log10 loses the last
// unit of totals beyond 2^53); 0 for a total of 0 or less.
template <typename T> uint8_t digits(T total)
{
    uint8_t n = 0;
    for (; total > 0; total /= 10) ++n;
    return n;
}

} // namespace

template <typename T>
Progress<T>::Progress(const std::string& prefix, const std::string& units, T total,
                      T unit_interval, const std::string& time_interval)
    : prefix_(prefix),
      units_(units),
      time_interval_(time_interval),
      unit_interval_(unit_interval),
      total_(total),
      current_(0),
      last_size_(0),
      last_time_(),
      total_digits_(digits(total))
{
    report(datetime::Date::monotonic());
}

template <typename T> void Progress<T>::update(T increment)
{
    current_ += increment;
    // What is left, without wrapping an unsigned count that went past the total.
    T const remaining = current_ < total_ ? total_ - current_ : T(0);
    if (current_ - last_size_ >= unit_interval_ && unit_interval_ < remaining) {
        datetime::Date const now = datetime::Date::monotonic();
        if (now - last_time_ >= time_interval_) report(now);
        last_size_ = current_;
    }
}

template <typename T> void Progress<T>::finish()
{
    current_ = total_;
    report(datetime::Date::monotonic());
}

template <typename T> void Progress<T>::report(datetime::Date now)
{
    log_info << prefix_ << "..." << std::fixed << std::setprecision(1) << std::setw(5)
             << (static_cast<double>(current_) / static_cast<double>(total_) * 100) << "% ("
             << std::setw(total_digits_) << current_ << "/" << total_ << units_
             << ") complete.";
    last_time_ = now;
}

template class Progress<long>;
template class Progress<unsigned long>;

} // namespace ov

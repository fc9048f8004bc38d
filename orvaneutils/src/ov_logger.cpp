// Stream logger: line heads, the debug filter and the hex dump stream form.

#include "ov_logger.hpp"
#include "ov_date.hpp"
#include "ov_string.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <set>
#include <ctime>

namespace ov {

namespace {

// Function names admitted to DEBUG output; empty admits all.  Names are only ever
// added.  `empty_` lets the common case skip the lock.
class DebugFilter {
public:
    DebugFilter()
    {
        const char* const env = ::getenv("LOGGER_DEBUG_FILTER");
        if (env != nullptr) set_filter(env);
    }

    void set_filter(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Empty pieces name no function; keeping them would make an empty variable
        // suppress every debug line.
        for (std::string& piece : strsplit(text, ',')) {
            if (!piece.empty()) filter_.insert(std::move(piece));
        }
        empty_.store(filter_.empty(), std::memory_order_release);
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return filter_.size();
    }

    bool is_set(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return filter_.find(name) != filter_.end();
    }

    bool empty() const { return empty_.load(std::memory_order_acquire); }

private:
    mutable std::mutex    mutex_;
    std::set<std::string> filter_;
    std::atomic<bool>     empty_{true};
};

DebugFilter& debug_filter()
{
    static DebugFilter filter;
    return filter;
}

// Reads the environment while the library loads, as the filter promises.
struct DebugFilterInit {
    DebugFilterInit() { debug_filter(); }
} const debug_filter_init;

bool default_sink() { return ov_log_cb.load(std::memory_order_relaxed) == ov_log_cb_default; }

} // namespace

Logger::~Logger()
{
    ov_log_cb_t const cb = ov_log_cb.load(std::memory_order_relaxed);
    cb(level_, os_.str().c_str());
}

void Logger::prepare_default()
{
    if (ov_log_self_tstamp.load(std::memory_order_relaxed)) {
        long long const now  = ov::datetime::Date::calendar().get_utc();
        time_t const    secs = static_cast<time_t>(now / ov::datetime::Period::Sec);
        struct tm       date;
        localtime_r(&secs, &date);
        os_ << date.tm_year + 1900 << '-' << std::setfill('0') << std::setw(2)
            << date.tm_mon + 1 << '-' << std::setw(2) << date.tm_mday << ' ' << std::setw(2)
            << date.tm_hour << ':' << std::setw(2) << date.tm_min << ':' << std::setw(2)
            << date.tm_sec << '.' << std::setw(3) << now % ov::datetime::Period::Sec / 1000000 << ' '
            << std::setfill(' ');
    }
    int const lvl = (level_ >= LOG_FATAL && level_ <= LOG_MAX) ? level_ : LOG_MAX;
    os_ << ov_log_level_str[lvl];
}

std::ostringstream& Logger::get(const char* file, const char* func, int line)
{
    if (default_sink()) prepare_default();

    if (ov_log_level() == LOG_DEBUG) {
        // A missing name leaves the stream bad where the name would go: what came
        // before it stays, nothing after it is added.
        if (file == nullptr) {
            os_.setstate(std::ios::badbit);
        } else {
            os_ << file << ':';
        }
        if (func == nullptr) {
            os_.setstate(std::ios::badbit);
        } else {
            os_ << func;
        }
        os_ << "():" << line << ": ";
    }
    return os_;
}

bool Logger::no_debug(const std::string& /* file */, const std::string& func, int /* line */)
{
    DebugFilter& filter = debug_filter();
    if (filter.empty()) return false;
    if (filter.is_set(func)) return false;
    return !filter.is_set(func.substr(0, func.find(':')));
}

void Logger::set_debug_filter(const std::string& text) { debug_filter().set_filter(text); }

std::ostream& Hexdump::to_stream(std::ostream& os) const
{
    constexpr size_t chunk = 64;
    // 64 bytes need 128 digits, 15 separators and the NUL: a chunk is never cut.
    char str[145];
    size_t off = 0;
    while (off < size_) {
        size_t const n = std::min(chunk, size_ - off);
        ov_hexdump(buf_ + off, static_cast<ssize_t>(n), str, sizeof(str), alpha_);
        os << str;
        off += n;
        if (off < size_) os << '\n';
    }
    return os;
}

} // namespace ov

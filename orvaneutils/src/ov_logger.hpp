// Stream front end of the process-wide logger for class code.
//
//   log_info << "text " << value;      // emitted when the statement ends
//   log_debug << "...";                // only while debug is on and the filter admits it
//
// A Logger lives for one statement on the caller's stack; it hands the finished line
// to the installed callback in its destructor.  The debug filter is filled at load
// time from LOGGER_DEBUG_FILTER and by set_debug_filter(); it is meant to be set up
// before threads log (set_debug_filter takes an internal lock, lookups are lock-free
// only when the filter is empty).
#ifndef OV_LOGGER_HPP
#define OV_LOGGER_HPP

#include "ov_log.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace ov {

enum LogLevel {
    LOG_FATAL = OV_LOG_FATAL,
    LOG_ERROR = OV_LOG_ERROR,
    LOG_WARN  = OV_LOG_WARN,
    LOG_INFO  = OV_LOG_INFO,
    LOG_DEBUG = OV_LOG_DEBUG,
    LOG_MAX
};

class Logger {
public:
    explicit Logger(LogLevel level = LOG_INFO) : level_(level), os_() {}
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes the line head (timestamp and prefix for the default sink, location
    // while debug is on) and returns the stream for the message.
    std::ostringstream& get(const char* file, const char* func, int line);

    static bool no_log(LogLevel level) { return static_cast<int>(level) > ov_log_level(); }
    // True when the debug filter is set and excludes func.
    static bool no_debug(const std::string& file, const std::string& func, int line);
    // Adds comma-separated function names to the debug filter.
    static void set_debug_filter(const std::string& text);

private:
    void prepare_default();

    LogLevel           level_;
    std::ostringstream os_;
};

// Prints a byte range as hex: lines of 32 bytes, eight groups of eight digits.
class Hexdump {
public:
    Hexdump(const void* buf, size_t size, bool alpha = false)
        : buf_(static_cast<const uint8_t*>(buf)), size_(size), alpha_(alpha) {}
    std::ostream& to_stream(std::ostream& os) const;

private:
    const uint8_t* buf_;
    size_t         size_;
    bool           alpha_;
};

inline std::ostream& operator<<(std::ostream& os, const Hexdump& h) { return h.to_stream(os); }

} // namespace ov

// A one-pass loop rather than if/else, so an unbraced `if (c) log_warn << ...;` at a
// call site draws no dangling-else warning.
#define OV_LOG_STREAM(level)                                                  \
    for (bool ov_log_once_ = !ov::Logger::no_log(level); ov_log_once_;        \
         ov_log_once_ = false)                                                \
        ov::Logger(level).get(__FILE__, __func__, __LINE__)

#define log_fatal OV_LOG_STREAM(ov::LOG_FATAL)
#define log_error OV_LOG_STREAM(ov::LOG_ERROR)
#define log_warn  OV_LOG_STREAM(ov::LOG_WARN)
#define log_info  OV_LOG_STREAM(ov::LOG_INFO)
// The level is tested first: it is one relaxed load, while the filter test builds
// strings; the outcome is the same either way.
#define log_debug                                                              \
    for (bool ov_log_once_ = !ov::Logger::no_log(ov::LOG_DEBUG) &&             \
                             !ov::Logger::no_debug(__FILE__, __func__, __LINE__); \
         ov_log_once_; ov_log_once_ = false)                                   \
        ov::Logger(ov::LOG_DEBUG).get(__FILE__, __func__, __LINE__)

#endif // OV_LOGGER_HPP

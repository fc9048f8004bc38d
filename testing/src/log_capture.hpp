// Test helper: collects every log line while alive.
//
// Installs itself as the process-wide log callback in its constructor and restores the
// default sink in its destructor; only one may be alive at a time.  Safe to use while
// other threads log (lines are appended under a mutex).
#ifndef ORV_TESTING_LOG_CAPTURE_HPP
#define ORV_TESTING_LOG_CAPTURE_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orv_testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // (severity, message) in the order delivered.
    std::vector<std::pair<int, std::string>> lines() const;
    // True when any captured message contains `text`.
    bool contains(const std::string& text) const;
    // The number of lines of `severity` whose message contains `text`.
    size_t count(int severity, const std::string& text) const;
    void clear();
};

} // namespace orv_testing

#endif

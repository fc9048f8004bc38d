/*
 * Captured lines live in file-level state, because the logger calls a plain function that gets no
 * object pointer. The callback appends under the mutex, and the readers copy or scan under the
 * same one, so each result is a snapshot.
 */
#include "log_capture.hpp"

#include "ov_log.h"

#include <mutex>

namespace orv_testing {

namespace {

std::mutex                                mutex;
std::vector<std::pair<int, std::string>> captured;

void capture_cb(int severity, const char* msg)
{
    std::lock_guard<std::mutex> lock(mutex);
    captured.emplace_back(severity, msg);
}

} // namespace

LogCapture::LogCapture()
{
    // The destructor leaves old lines in place, so they go before the callback is installed;
    // clearing afterwards could drop a line just logged.
    clear();
    ov_conf_set_log_callback(capture_cb);
}

LogCapture::~LogCapture() { ov_conf_set_log_callback(nullptr); }

std::vector<std::pair<int, std::string>> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
}

bool LogCapture::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : captured) {
        if (l.second.find(text) != std::string::npos) return true;
    }
    return false;
}

size_t LogCapture::count(int severity, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& l : captured) {
        // An empty text matches every message, which makes this count all lines of the severity.
        if (l.first == severity && l.second.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
}

} // namespace orv_testing

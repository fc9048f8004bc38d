// The arbitrator's log sinks: a file that gets one flushed line per log line and is
// reopened on request (after SIGHUP, from the main loop), or the system log.
// Thread safety: the sinks are called from any logging thread; the file is under a
// mutex, reopen_logfile() takes the same mutex.
#include "velk_log.hpp"

#include "velk_config.hpp"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "ov_exception.hpp"
#include "ov_log.h"

namespace velk {

namespace {

std::mutex   g_file_mtx;
std::FILE*   g_file = nullptr;
std::string  g_path;
std::string  g_ident;

void file_sink(int, const char* msg)
{
    std::lock_guard<std::mutex> lock(g_file_mtx);
    if (g_file == nullptr) return;
    std::fputs(msg, g_file);
    std::fputc('\n', g_file);
    std::fflush(g_file);
}

void syslog_sink(int severity, const char* msg)
{
    ::syslog(syslog_priority(severity), "%s", msg);
}

} // namespace

int syslog_priority(int severity)
{
    switch (severity) {
    case OV_LOG_FATAL: return LOG_CRIT;
    case OV_LOG_ERROR: return LOG_ERR;
    case OV_LOG_WARN: return LOG_WARNING;
    case OV_LOG_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

void set_logfile(const std::string& path)
{
    std::FILE* const f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        int const err = errno;
        ov_throw_error(err) << "Failed to open log file '" << path << "'";
    }
    {
        std::lock_guard<std::mutex> lock(g_file_mtx);
        if (g_file != nullptr) std::fclose(g_file);
        g_file = f;
        g_path = path;
    }
    ov_conf_set_log_callback(file_sink);
}

bool reopen_logfile()
{
    std::lock_guard<std::mutex> lock(g_file_mtx);
    if (g_path.empty()) return false;
    std::FILE* const f = std::fopen(g_path.c_str(), "a");
    if (f == nullptr) return false; // keep writing where we were
    if (g_file != nullptr) std::fclose(g_file);
    g_file = f;
    return true;
}

void set_syslog() { ov_conf_set_log_callback(syslog_sink); }

void syslog_ident(const std::string& name)
{
    g_ident = name; // openlog keeps the pointer
    ::openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
}

} // namespace velk

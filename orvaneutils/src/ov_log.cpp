// Line assembly of the free-function logger and the logging switches.

#include "ov_log.h"

#include "ov_date.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int>         ov_log_max_level{OV_LOG_INFO};
std::atomic<bool>        ov_log_self_tstamp{false};
std::atomic<ov_log_cb_t> ov_log_cb{ov_log_cb_default};

const char* const ov_log_level_str[6] = {"FATAL: ", "ERROR: ", " WARN: ",
                                         " INFO: ", "DEBUG: ", "XXXXX: "};

namespace {

std::atomic<FILE*> log_file{nullptr};

bool debug_on() { return ov_log_max_level.load(std::memory_order_relaxed) == OV_LOG_DEBUG; }

// Writes "YYYY-MM-DD hh:mm:ss.mmm " at buf; returns the number of characters written
// (never more than len - 1).
int write_tstamp(char* buf, size_t len)
{
    // Both parts come from one reading of the clock, so the milliseconds belong to the printed
    // second: 12345678901 ns gives second 12 and 345678901 / 1000000 = 345.
    long long const now  = ov::datetime::Date::calendar().get_utc();
    time_t const    secs = static_cast<time_t>(now / ov::datetime::Period::Sec);
    struct tm       date;
    localtime_r(&secs, &date);
    int const n = snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                           date.tm_year + 1900, date.tm_mon + 1, date.tm_mday,
                           date.tm_hour, date.tm_min, date.tm_sec,
                           static_cast<int>(now % ov::datetime::Period::Sec / 1000000));
    if (n < 0) return 0;
    return n < static_cast<int>(len) ? n : static_cast<int>(len) - 1;
}

} // namespace

extern "C" {

int ov_log_level(void) { return ov_log_max_level.load(std::memory_order_relaxed); }

void ov_log_cb_default(int /* severity */, const char* msg)
{
    // Null means standard error, so ov_conf_set_log_file(nullptr) goes back to it. Flushing each
    // line gets it out of the stream's buffer before a caller that aborts next.
    FILE* const out = log_file.load(std::memory_order_relaxed);
    FILE* const f   = out ? out : stderr;
    fputs(msg, f);
    fputc('\n', f);
    fflush(f);
}

// Does no level filtering: the ov_debug macro tests the level before calling, while a direct call
// with OV_LOG_DEBUG reaches the sink whatever the level.
int ov_log(ov_log_severity_t severity, const char* file, const char* function, int line,
           const char* format, ...)
{
    constexpr size_t buf_len = 2048;
    char buf[buf_len];
    size_t len = 0;

    if (ov_log_self_tstamp.load(std::memory_order_relaxed)) {
        len += write_tstamp(buf, buf_len);
    }

    // Read once, so the prefix choice and the call below agree even if another thread swaps the
    // callback meanwhile.
    ov_log_cb_t const cb = ov_log_cb.load(std::memory_order_relaxed);
    // A severity outside 0 to 4 picks entry 5, which keeps the index inside the table; the
    // callback still receives the raw value.
    int const sev = (severity >= OV_LOG_FATAL && severity <= OV_LOG_DEBUG) ? severity : 5;
    const char* const prefix = (cb == ov_log_cb_default) ? ov_log_level_str[sev] : "";

    int head;
    if (debug_on() || severity == OV_LOG_FATAL || severity == OV_LOG_ERROR) {
        head = snprintf(buf + len, buf_len - len, "%s%s:%s():%d: ", prefix,
                        file ? file : "", function ? function : "", line);
    } else {
        head = snprintf(buf + len, buf_len - len, "%s", prefix);
    }
    if (head > 0) len += static_cast<size_t>(head);
    // head is the length the full text needs, so a long path can give 3000 where 2047 characters
    // were stored. The clamp restores the real length, and the test below then leaves out the
    // message, as only the terminator's place remains.
    if (len > buf_len - 1) len = buf_len - 1;

    if (len < buf_len - 1 && format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf + len, buf_len - len, format, ap);
        va_end(ap);
    }
    buf[buf_len - 1] = '\0';

    cb(severity, buf);
    return 0;
}

int ov_conf_set_log_file(FILE* file)
{
    // Logged before the store, so this line still goes to the previous file. The stream is
    // borrowed: nothing here closes it.
    if (debug_on()) ov_debug("Log file changed by application");
    log_file.store(file, std::memory_order_relaxed);
    return 0;
}

int ov_conf_self_tstamp_on(void)
{
    if (debug_on()) ov_debug("Turning self timestamping on");
    ov_log_self_tstamp.store(true, std::memory_order_relaxed);
    return 0;
}

int ov_conf_self_tstamp_off(void)
{
    if (debug_on()) ov_debug("Turning self timestamping off");
    ov_log_self_tstamp.store(false, std::memory_order_relaxed);
    return 0;
}

int ov_conf_debug_on(void)
{
    // Stored first, because ov_debug drops its line unless the level is already DEBUG;
    // ov_conf_debug_off logs before lowering it for the same reason.
    ov_log_max_level.store(OV_LOG_DEBUG, std::memory_order_relaxed);
    ov_debug("Turning debug logging on");
    return 0;
}

int ov_conf_debug_off(void)
{
    if (debug_on()) ov_debug("Turning debug logging off");
    ov_log_max_level.store(OV_LOG_INFO, std::memory_order_relaxed);
    return 0;
}

int ov_conf_set_log_callback(ov_log_cb_t callback)
{
    // Null is turned into the default sink rather than stored, since ov_log calls the pointer
    // unchecked.
    if (callback) {
        if (debug_on()) ov_debug("Logging function changed by application");
        ov_log_cb.store(callback, std::memory_order_relaxed);
    } else {
        if (debug_on()) ov_debug("Logging function restored to default");
        ov_log_cb.store(ov_log_cb_default, std::memory_order_relaxed);
    }
    return 0;
}

void ov_hexdump(const void* buf, ssize_t buf_size, char* str, ssize_t str_size, bool alpha)
{
    if (str_size < 1) return;
    const unsigned char* const bytes = static_cast<const unsigned char*>(buf);
    ssize_t room = str_size - 1;
    ssize_t i = 0;
    char* out = str;
    static const char digits[] = "0123456789abcdef";

    // Bytes go out as whole pairs, and room excludes the terminator: with str_size 10 and five
    // bytes, room is 9, four pairs and one space fill it, and the fifth byte is dropped.
    while (i < buf_size && room >= 2) {
        unsigned char const b = bytes[i];
        if (alpha && b >= 0x20 && b <= 0x7e) {
            out[0] = static_cast<char>(b);
            out[1] = '.';
        } else {
            out[0] = digits[b >> 4];
            out[1] = digits[b & 0x0f];
        }
        out += 2;
        room -= 2;
        ++i;
        if (i % 4 == 0 && i < buf_size && room > 0) {
            *out++ = (i % 32 == 0) ? '\n' : ' ';
            --room;
        }
    }
    *out = '\0';
}

} // extern "C"

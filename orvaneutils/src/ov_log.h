/*
 * Process-wide logging for the free-function units: one installed callback receives
 * every complete line.  The default sink writes to standard error (or the file set with
 * ov_conf_set_log_file) with a level prefix; a server-installed callback gets the bare
 * line.  The configuration globals are relaxed atomics, so switching debug logging at
 * run time is not a data race; each line is built in the caller's own stack buffer.
 */
#ifndef OV_LOG_H
#define OV_LOG_H

#include <stdbool.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

typedef enum ov_log_severity {
    OV_LOG_FATAL = 0,
    OV_LOG_ERROR = 1,
    OV_LOG_WARN  = 2,
    OV_LOG_INFO  = 3,
    OV_LOG_DEBUG = 4
} ov_log_severity_t;

typedef void (*ov_log_cb_t)(int severity, const char* msg);

#ifdef __cplusplus
} /* extern "C" */
/* Highest level produced: 3 (INFO) or 4 (DEBUG). */
extern std::atomic<int> ov_log_max_level;
/* Prepend a local-time stamp to each line. */
extern std::atomic<bool> ov_log_self_tstamp;
/* The installed sink, read once per line. */
extern std::atomic<ov_log_cb_t> ov_log_cb;
extern "C" {
#endif

/* Level prefixes, all seven characters: "FATAL: ", "ERROR: ", " WARN: ", " INFO: ",
 * "DEBUG: ", "XXXXX: ". */
extern const char* const ov_log_level_str[6];

int  ov_log(ov_log_severity_t severity, const char* file, const char* function, int line,
            const char* format, ...) __attribute__((format(printf, 5, 6)));
void ov_log_cb_default(int severity, const char* msg);

int ov_conf_set_log_file(FILE* file);
int ov_conf_self_tstamp_on(void);
int ov_conf_self_tstamp_off(void);
int ov_conf_debug_on(void);
int ov_conf_debug_off(void);
int ov_conf_set_log_callback(ov_log_cb_t callback);

/* Hex dump of buf into str (str_size >= 1, always NUL-terminated); with alpha set,
 * printable bytes appear as the character followed by '.'. */
void ov_hexdump(const void* buf, ssize_t buf_size, char* str, ssize_t str_size, bool alpha);

/* Current maximum level, read with relaxed ordering. */
int ov_log_level(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#define OV_LOG_AT(level, ...) ov_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define ov_fatal(...) OV_LOG_AT(OV_LOG_FATAL, __VA_ARGS__)
#define ov_error(...) OV_LOG_AT(OV_LOG_ERROR, __VA_ARGS__)
#define ov_warn(...)  OV_LOG_AT(OV_LOG_WARN, __VA_ARGS__)
#define ov_info(...)  OV_LOG_AT(OV_LOG_INFO, __VA_ARGS__)
#define ov_debug(...)                                                        \
    do {                                                                     \
        if (ov_log_level() == OV_LOG_DEBUG) OV_LOG_AT(OV_LOG_DEBUG, __VA_ARGS__); \
    } while (0)

#endif /* OV_LOG_H */

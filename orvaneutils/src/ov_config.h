/*
 * Free-function interface of the configuration registry (ov_config.hpp).
 *
 * ov_config_t is the registry itself: a pointer to ov::Config converts to a pointer to
 * ov_config_t and back (reinterpret_cast), so these functions work on a registry owned
 * elsewhere.  Only a registry from ov_config_create() may be passed to
 * ov_config_destroy().  Keys and values passed in are copied.
 * Not thread-safe: callers serialise access exactly as for ov::Config.
 */
#ifndef OV_CONFIG_H
#define OV_CONFIG_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include "ov_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ov_config ov_config_t;

/* A new empty registry, or NULL after an ERROR line. */
ov_config_t* ov_config_create(void);
void         ov_config_destroy(ov_config_t* cnf);

/* Bad arguments (NULL cnf or key, empty key) log FATAL and give false / -EINVAL. */
bool ov_config_has(ov_config_t* cnf, const char* key);
/* An unregistered key throws ov::NotFound to a C++ caller. */
bool ov_config_is_set(ov_config_t* cnf, const char* key);
/* Registers key (without value when val is NULL); an existing key is left as it is.
 * 0, -EINVAL on bad arguments, -1 on a caught failure. */
OV_NODISCARD int ov_config_add(ov_config_t* cnf, const char* key, const char* val);

/* Reads: 0 with *val filled; 1 when the key is absent or has no value (*val left
 * alone); -EINVAL on bad arguments or a value that does not convert (ERROR line).
 * The string of ov_config_get_string is the registry's own: do not free it; it stays
 * valid until the key's value changes or the registry is destroyed. */
OV_NODISCARD int ov_config_get_string(ov_config_t* cnf, const char* key, const char** val);
OV_NODISCARD int ov_config_get_int64(ov_config_t* cnf, const char* key, int64_t* val);
OV_NODISCARD int ov_config_get_double(ov_config_t* cnf, const char* key, double* val);
OV_NODISCARD int ov_config_get_ptr(ov_config_t* cnf, const char* key, void** val);
OV_NODISCARD int ov_config_get_bool(ov_config_t* cnf, const char* key, bool* val);

/* Writes: bad arguments log FATAL and abort the process; an unregistered key throws
 * ov::NotFound to a C++ caller.  A NULL val of ov_config_set_string throws
 * std::invalid_argument. */
void ov_config_set_string(ov_config_t* cnf, const char* key, const char* val);
void ov_config_set_int64(ov_config_t* cnf, const char* key, int64_t val);
void ov_config_set_double(ov_config_t* cnf, const char* key, double val);
void ov_config_set_ptr(ov_config_t* cnf, const char* key, const void* val);
void ov_config_set_bool(ov_config_t* cnf, const char* key, bool val);

/* Writes the set keys as "k = v; " into buf, cut to buf_len - 1 bytes and
 * NUL-terminated; returns the length of the whole text (which may exceed
 * buf_len - 1).  With buf_len < 1 or a NULL buf nothing is written; NULL cnf: -EINVAL. */
OV_NODISCARD ssize_t ov_config_print(ov_config_t* cnf, char* buf, ssize_t buf_len);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_CONFIG_H */

/*
 * The write-set cache's small C interface, used by the group communication service.
 *
 * trovel_t is the trovel::Trovel object itself (a trovel::Trovel* converts to a
 * trovel_t* and back); the replicator usually builds the object and passes its address.
 * Buffers from trovel_malloc belong to the caller until trovel_free.  Thread safety:
 * as trovel::Trovel, safe for concurrent use; these functions take no lock of their own.
 */
#ifndef TROVEL_H
#define TROVEL_H

#include <stdint.h>

#include "ov_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trovel_st trovel_t;

/* A cache on the registry `conf` (its "trovel." keys registered) and the data
 * directory, or NULL after an ERROR line when `conf` or `data_dir` is NULL or the
 * construction fails. */
trovel_t* trovel_create(ov_config_t* conf, const char* data_dir);
/* NULL does nothing. */
void      trovel_destroy(trovel_t* gc);

/* A payload pointer, or NULL when size <= 0 or no store can serve it. */
void*     trovel_malloc(trovel_t* gc, int size);
/* NULL logs a warning and does nothing. */
void      trovel_free(trovel_t* gc, const void* ptr);
/* As trovel::Trovel::realloc. */
void*     trovel_realloc(trovel_t* gc, void* ptr, int size);
/* The lowest cached seqno, -1 when nothing is cached. */
int64_t   trovel_seqno_min(trovel_t* gc);

#ifdef __cplusplus
}
#endif

#endif /* TROVEL_H */

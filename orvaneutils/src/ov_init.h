/*
 * Start-up of the utility library: installs the server's logger and instrumentation
 * callbacks process-wide, checks the page size and selects the CRC-32C routine.  The
 * replicator calls it first of all, once per process, before any instrumented object
 * exists.  Not thread-safe: it runs in the initialising thread before other provider
 * threads exist.
 */
#ifndef OV_INIT_H
#define OV_INIT_H

#include "ov_log.h"
#include "xelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* log_cb may be null (the default sink stays).  pfs_instr_cb is mandatory: a null one
 * is refused with an ERROR line and -EINVAL, and nothing but the log callback has been
 * installed then.  A page size that is not a power of 2 stops the process.  Returns 0
 * on success. */
int ov_init(ov_log_cb_t log_cb, xelt_pfs_instr_cb_t pfs_instr_cb)
    __attribute__((warn_unused_result));

#ifdef __cplusplus
}
#endif

#endif /* OV_INIT_H */

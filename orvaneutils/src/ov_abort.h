/*
 * The fatal stop and process queries.  ov_abort() logs "<program>: Terminated.", calls
 * the registered abort callback and aborts without writing a core file.  The page
 * queries cache the first non-zero answer of the system.  Safe to call from any thread.
 */
#ifndef OV_ABORT_H
#define OV_ABORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ov_abort_cb_t)(void);

void ov_abort(void) __attribute__((noreturn));
/* Registers the callback ov_abort calls just before aborting; null removes it. */
void ov_abort_register_cb(ov_abort_cb_t cb);

/* Symbolic frames of the calling thread: in *size the maximum, out the number found.
 * One block the caller frees; null on failure. */
char** ov_backtrace(int* size);

size_t ov_page_size(void);
size_t ov_phys_pages(void);
size_t ov_avphys_pages(void);

#ifdef __cplusplus
}
#endif

#endif /* OV_ABORT_H */

#include "ov_init.h"

#include <cerrno>

#include "ov_abort.h"
#include "ov_crc32c.hpp"
#include "ov_pfs.hpp"

extern "C" int ov_init(ov_log_cb_t log_cb, xelt_pfs_instr_cb_t pfs_instr_cb)
{
    // First, so that whatever goes wrong below reaches the server's log.
    ov_conf_set_log_callback(log_cb);

    // Every instrumented mutex, condition and thread calls it unchecked: refuse it here,
    // while the caller can still fail its own initialisation cleanly.
    if (pfs_instr_cb == nullptr) {
        ov_error("Null instrumentation callback: refusing to initialise the library.");
        return -EINVAL;
    }
    ov_conf_set_pfs_instr_callback(pfs_instr_cb);

    size_t const page_size = ov_page_size();
    if ((page_size & (page_size - 1)) != 0) {
        ov_fatal("OV_PAGE_SIZE(%zu) is not a power of 2", page_size);
        ov_abort();
    }

    ov_crc32c_configure();
    return 0;
}

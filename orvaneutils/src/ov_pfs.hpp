// The process-wide instrumentation callback: the server's function that performs every
// instrumented mutex, condition and thread event (see ov_mutex.hpp, ov_cond.hpp,
// ov_thread.hpp).  The pointer belongs to no object; it is installed once at start-up.
// Thread safety: the pointer is a relaxed atomic, safe to read and replace from any
// thread; objects keep the callback they were created with, so replacing it only
// affects objects created afterwards.
#ifndef OV_PFS_HPP
#define OV_PFS_HPP

#include <atomic>

#include "xelt.h"

typedef xelt_pfs_instr_cb_t ov_pfs_instr_cb_t;

// Null until start-up installs the server's callback.
extern std::atomic<ov_pfs_instr_cb_t> pfs_instr_callback;

extern "C" {
// Stores cb as given (null too); returns 0.
int ov_conf_set_pfs_instr_callback(ov_pfs_instr_cb_t cb);
}

namespace ov {

// The installed callback.  Throws ov::Exception with EINVAL when none is installed, so
// that an instrumented object is never built over a null callback.
ov_pfs_instr_cb_t pfs_instr_callback_required();

} // namespace ov

#endif // OV_PFS_HPP

#include "ov_pfs.hpp"

#include <cerrno>

#include "ov_exception.hpp"

std::atomic<ov_pfs_instr_cb_t> pfs_instr_callback{nullptr};

extern "C" int ov_conf_set_pfs_instr_callback(ov_pfs_instr_cb_t cb)
{
    pfs_instr_callback.store(cb, std::memory_order_relaxed);
    return 0;
}

namespace ov {

ov_pfs_instr_cb_t pfs_instr_callback_required()
{
    ov_pfs_instr_cb_t const cb = pfs_instr_callback.load(std::memory_order_relaxed);
    // A null callback would be called through at the first lock; refuse to build the
    // object instead, while the caller can still report it.
    if (cb == nullptr) ov_throw_error(EINVAL) << "instrumentation callback is not installed";
    return cb;
}

} // namespace ov

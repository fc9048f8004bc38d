// orvane::ApplyException: the server's apply (or rollback) callback failed.  Carries
// the callback's result as its error number; the applier catches it and decides
// whether to retry.  A plain value type; safe to copy between threads.
#ifndef ORVANE_APPLY_EXCEPTION_HPP
#define ORVANE_APPLY_EXCEPTION_HPP

#include <string>

#include "ov_exception.hpp"

namespace orvane {

class ApplyException : public ov::Exception {
public:
    // status: the callback's result (an xelt_cb_status_t value, or any non-zero
    // result the server returned).
    ApplyException(const std::string& msg, int status) : ov::Exception(msg, status) {}

    int status() const { return get_errno(); }
};

} // namespace orvane

#endif // ORVANE_APPLY_EXCEPTION_HPP

#include "monitor_orders.hpp"

#include <cerrno>

#include "ov_convert.hpp"
#include "ov_exception.hpp"

namespace orvane {

CommitOrder::Mode CommitOrder::from_string(const std::string& str)
{
    int const ret = ov::from_string<int>(str);
    // Compared as unsigned, so that negative values are refused as well.
    if (static_cast<unsigned int>(ret) > NO_OOOC) {
        ov_throw_error(EINVAL) << "invalid value " << str << " for commit order mode";
    }
    return static_cast<Mode>(ret);
}

bool CommitOrder::condition(xelt_seqno_t /* last_entered */, xelt_seqno_t last_left) const
{
    switch (mode_) {
    case BYPASS:
        ov_throw_fatal << "commit order condition called in bypass mode";
        break;
    case OOOC:
        return true;
    case LOCAL_OOOC:
        return trx_.is_local() || last_left + 1 == trx_.global_seqno();
    case NO_OOOC:
        return last_left + 1 == trx_.global_seqno();
    }
    ov_throw_fatal << "invalid commit mode value " << static_cast<int>(mode_);
    return false; // not reached: the statement above throws
}

} // namespace orvane

/*
 * Passes the registry through the C interface as an opaque pointer and folds any failure code into
 * 1.
 */
#include "replicator_seams.hpp"

#include "vexa_conn.hpp"

namespace orvane {
namespace seams {

int group_register_params(ov::Config& conf)
{
    return vexa_register_params(reinterpret_cast<ov_config_t*>(&conf)) != 0 ? 1 : 0;
}

} // namespace seams
} // namespace orvane

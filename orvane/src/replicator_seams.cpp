#include "replicator_seams.hpp"

namespace orvane {
namespace seams {

int group_register_params(ov::Config&)
{
    // The loop-back backend has no keys of its own.
    return 0;
}

} // namespace seams
} // namespace orvane

#include "replicator_seams.hpp"

#include <string>

namespace orvane {
namespace seams {

int group_register_params(ov::Config&)
{
    // The loop-back backend has no keys of its own.
    return 0;
}

void ist_register_params(ov::Config& conf)
{
    conf.add("ist.recv_addr");
    conf.add("ist.recv_bind");
    conf.add("ist.keep_keys");
}

} // namespace seams
} // namespace orvane

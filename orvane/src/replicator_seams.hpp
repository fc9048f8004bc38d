// What the replicator takes from subsystems that are reached through one narrow point
// each: the group service implementation it builds (the adapter over the group service
// connection; a node alone uses the service's "dummy://" backend) and the registration
// of the group service's keys.
// Thread safety: the key functions run during construction only.
#ifndef ORVANE_REPLICATOR_SEAMS_HPP
#define ORVANE_REPLICATOR_SEAMS_HPP

#include "ov_config.hpp"
#include "vexa_adapter.hpp"

namespace orvane {

// The group service the replicator builds and talks to; its constructor takes
// (config, cache, repl_proto_ver, appl_proto_ver, node_name, node_incoming).
typedef Vexa ReplicatorGroup;

namespace seams {

// Registers the group service's keys (with its backend and protocol layers) through
// vexa_register_params; non-zero when a registration failed.
[[nodiscard]] int group_register_params(ov::Config& conf);

} // namespace seams
} // namespace orvane

#endif // ORVANE_REPLICATOR_SEAMS_HPP

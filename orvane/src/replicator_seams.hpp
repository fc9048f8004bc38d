// What the replicator takes from subsystems that are reached through one narrow point
// each: the group service implementation it builds (the loop-back backend for a node
// alone), the registration of the group service's and the incremental-transfer keys,
// and the sleeper behind the replicator's short retries (tests replace it so they never
// sleep).
// Thread safety: the key functions run during construction only; the sleeper may be
// called from any thread, and replaced only while no replicator runs.
#ifndef ORVANE_REPLICATOR_SEAMS_HPP
#define ORVANE_REPLICATOR_SEAMS_HPP

#include <chrono>
#include <functional>

#include "ov_config.hpp"
#include "vexa_dummy.hpp"

namespace orvane {

// The group service the replicator builds and talks to; its constructor takes
// (config, cache, repl_proto_ver, appl_proto_ver, node_name, node_incoming).
typedef DummyVexa ReplicatorGroup;

namespace seams {

// Registers the group service's keys (with its backend and protocol layers); non-zero
// when a registration failed.
[[nodiscard]] int group_register_params(ov::Config& conf);

// The incremental-transfer keys, without values.
void ist_register_params(ov::Config& conf);

// Sleeps for `d` through the current sleeper (unless a test set one: the process-wide
// ov::sleep_for, which tests replace with an ov::Sleeper).
void retry_sleep(std::chrono::microseconds d);
// Replaces the sleeper; an empty function restores the real one.
void set_retry_sleeper(std::function<void(std::chrono::microseconds)> sleeper);

} // namespace seams
} // namespace orvane

#endif // ORVANE_REPLICATOR_SEAMS_HPP

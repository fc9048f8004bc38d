// What the replicator takes from subsystems that are reached through one narrow point
// each: the group service implementation it builds (the loop-back backend for a node
// alone), the incremental-transfer receiver and sender registry (of which a node alone
// never uses more than their shape) and the registration of the group service's and the
// incremental-transfer keys.
// Thread safety: the key functions run during construction only.
#ifndef ORVANE_REPLICATOR_SEAMS_HPP
#define ORVANE_REPLICATOR_SEAMS_HPP

#include <atomic>

#include "ov_config.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "vexa_dummy.hpp"
#include "xelt.h"

namespace orvane {

// The group service the replicator builds and talks to; its constructor takes
// (config, cache, repl_proto_ver, appl_proto_ver, node_name, node_incoming).
typedef DummyVexa ReplicatorGroup;

namespace seams {

// The joiner side of incremental state transfer as far as a node alone needs it: it is
// never prepared, so nothing is ever received.  Fields are read by the status
// variables without a lock.
class IstReceiver {
public:
    IstReceiver(ov::Config&, TrxHandle::SlavePool&, const char*) {}
    // Stops a prepared receiver; returns the last seqno received.
    xelt_seqno_t finished() { return last_seqno_; }

    std::atomic<bool>         running_{false};
    std::atomic<xelt_seqno_t> first_seqno_{-1};
    std::atomic<xelt_seqno_t> current_seqno_{-1};
    std::atomic<xelt_seqno_t> last_seqno_{-1};
};

// The donor side: no sender is ever started by a node alone.
class IstSenders {
public:
    explicit IstSenders(trovel::Trovel&) {}
    void cancel() {}
};

// Registers the group service's keys (with its backend and protocol layers); non-zero
// when a registration failed.
[[nodiscard]] int group_register_params(ov::Config& conf);

// The incremental-transfer keys, without values.
void ist_register_params(ov::Config& conf);

} // namespace seams
} // namespace orvane

#endif // ORVANE_REPLICATOR_SEAMS_HPP

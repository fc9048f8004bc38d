// The status variables the server reads: the fixed table of names and types, the
// texts of the replicator's state, and the packing of one array into a single heap
// block that the server gives back with one free().
//
// A packed block owns copies of all its texts: it stays valid and unchanged until it
// is freed, whatever the replicator or other callers do meanwhile.
// Thread safety: pure functions over caller-owned values.
#ifndef ORVANE_STATS_VARS_HPP
#define ORVANE_STATS_VARS_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "xelt.h"

namespace orvane {
namespace stats {

// Positions of the fixed records.
enum Index {
    LOCAL_STATE_UUID = 0,
    PROTOCOL_VERSION,
    LAST_APPLIED,
    LAST_COMMITTED,
    REPLICATED,
    REPLICATED_BYTES,
    REPL_KEYS,
    REPL_KEYS_BYTES,
    REPL_DATA_BYTES,
    REPL_OTHER_BYTES,
    RECEIVED,
    RECEIVED_BYTES,
    LOCAL_COMMITS,
    LOCAL_CERT_FAILURES,
    LOCAL_REPLAYS,
    LOCAL_SEND_QUEUE,
    LOCAL_SEND_QUEUE_MAX,
    LOCAL_SEND_QUEUE_MIN,
    LOCAL_SEND_QUEUE_AVG,
    LOCAL_RECV_QUEUE,
    LOCAL_RECV_QUEUE_MAX,
    LOCAL_RECV_QUEUE_MIN,
    LOCAL_RECV_QUEUE_AVG,
    LOCAL_CACHED_DOWNTO,
    FC_PAUSED_NS,
    FC_PAUSED,
    FC_SENT,
    FC_RECV,
    FC_INTERVAL,
    FC_INTERVAL_LOW,
    FC_INTERVAL_HIGH,
    FC_STATUS,
    FC_ACTIVE,
    FC_REQUESTED,
    CERT_DEPS_DISTANCE,
    APPLY_OOOE,
    APPLY_OOOL,
    APPLY_WINDOW,
    COMMIT_OOOE,
    COMMIT_OOOL,
    COMMIT_WINDOW,
    LOCAL_STATE,
    LOCAL_STATE_COMMENT,
    CERT_INDEX_SIZE,
    CERT_BUCKET_COUNT,
    TROVEL_POOL_SIZE,
    CAUSAL_READS,
    CERT_INTERVAL,
    OPEN_TRANSACTIONS,
    OPEN_CONNECTIONS,
    IST_RECEIVE_STATUS,
    IST_RECEIVE_SEQNO_START,
    IST_RECEIVE_SEQNO_CURRENT,
    IST_RECEIVE_SEQNO_END,
    INCOMING_ADDRESSES,
    MAX // the closing record
};

// The 56 records, the closing one included, with their initial values.
[[nodiscard]] const std::vector<xelt_stats_var>& table();

// "local_state" and "local_state_comment" of a replicator state (Replicator::State) and
// a state-transfer state (ReplicatorSMM::SstState), both as plain numbers.
[[nodiscard]] std::pair<int64_t, const char*> state2stats(int state, int sst_state);

// "<pct>% complete, received seqno <cur-1> of <first>-<last>".
[[nodiscard]] std::string ist_progress(int64_t first, int64_t cur, int64_t last);

// Packs `vars` (closed by their last record, whose name is null) followed by the
// `extra` pairs as string records into one block from `alloc`, copying every name of
// an extra pair and every string value into the block.  Returns null when alloc fails.
[[nodiscard]] xelt_stats_var* pack(const std::vector<xelt_stats_var>&                  vars,
                                   const std::vector<std::pair<std::string, std::string>>& extra,
                                   void* (*alloc)(size_t), size_t* size_out = nullptr);

} // namespace stats
} // namespace orvane

#endif // ORVANE_STATS_VARS_HPP

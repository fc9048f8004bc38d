// Status variables of the replicator: each group of values is read under its own lock,
// one after the other, and the result is packed into one block the server frees.
#include "replicator_smm.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "ov_lock.hpp"
#include "ov_status.hpp"
#include "stats_vars.hpp"

namespace orvane {

// Appends one entry per table row after whatever out already holds, without clearing it first.
void ReplicatorSMM::build_stats_vars(std::vector<xelt_stats_var>& out)
{
    const auto& t = stats::table();
    out.insert(out.end(), t.begin(), t.end());
}

// The block comes from malloc because stats_free() hands it to free(); the two must stay paired.
const xelt_stats_var* ReplicatorSMM::stats_get() { return stats_get_with(&std::malloc); }

// Fills a private vector first and turns it into the returned block only at the end, through
// alloc. A null result means either that the replicator is destroyed, which is not logged, or that
// packing gave no block, which is. A block made with an allocator other than malloc must not go to
// stats_free().
xelt_stats_var* ReplicatorSMM::stats_get_with(void* (*alloc)(size_t))
{
    using namespace stats;
    if (state() == S_DESTROYED) return nullptr;

    std::vector<xelt_stats_var> v(xelt_stats_);
    // The indexed writes below need one entry per table row, so a template of any other size is
    // replaced by the table itself.
    if (v.size() != table().size()) v = table();
    // Texts that live only for this call: the block takes copies.
    std::string const uuid(state_uuid_str_, ::strnlen(state_uuid_str_, sizeof(state_uuid_str_)));
    v[LOCAL_STATE_UUID].value._string   = uuid.c_str();
    v[PROTOCOL_VERSION].value._int64    = protocol_version_.load();
    v[LAST_APPLIED].value._int64        = apply_monitor_.last_left();
    v[LAST_COMMITTED].value._int64      = commit_monitor_.last_left();
    v[REPLICATED].value._int64          = replicated_();
    v[REPLICATED_BYTES].value._int64    = replicated_bytes_();
    v[REPL_KEYS].value._int64           = keys_count_();
    v[REPL_KEYS_BYTES].value._int64     = keys_bytes_();
    v[REPL_DATA_BYTES].value._int64     = data_bytes_();
    v[REPL_OTHER_BYTES].value._int64    = unrd_bytes_();
    v[RECEIVED].value._int64            = vexa_as_.received();
    v[RECEIVED_BYTES].value._int64      = vexa_as_.received_bytes();
    v[LOCAL_COMMITS].value._int64       = local_commits_();
    v[LOCAL_CERT_FAILURES].value._int64 = local_cert_failures_();
    v[LOCAL_REPLAYS].value._int64       = local_replays_();

    // Zeroed first, so a field that the group service leaves unset is reported as 0.
    vexa_stats g{};
    vexa_.get_stats(&g);
    v[LOCAL_SEND_QUEUE].value._int64      = g.send_q_len;
    v[LOCAL_SEND_QUEUE_MAX].value._int64  = g.send_q_len_max;
    v[LOCAL_SEND_QUEUE_MIN].value._int64  = g.send_q_len_min;
    v[LOCAL_SEND_QUEUE_AVG].value._double = g.send_q_len_avg;
    v[LOCAL_RECV_QUEUE].value._int64      = g.recv_q_len;
    v[LOCAL_RECV_QUEUE_MAX].value._int64  = g.recv_q_len_max;
    v[LOCAL_RECV_QUEUE_MIN].value._int64  = g.recv_q_len_min;
    v[LOCAL_RECV_QUEUE_AVG].value._double = g.recv_q_len_avg;
    int64_t const downto                  = trovel_.seqno_min();
    // A negative lowest seqno is shown as 0, so -1 becomes 0 while 0 and above pass unchanged.
    v[LOCAL_CACHED_DOWNTO].value._int64   = downto < 0 ? 0 : downto;
    v[FC_PAUSED_NS].value._int64          = g.fc_paused_ns;
    v[FC_PAUSED].value._double            = g.fc_paused_avg;
    v[FC_SENT].value._int64               = g.fc_ssent;
    v[FC_RECV].value._int64               = g.fc_received;
    // Two 64-bit numbers take at most 20 characters each and the punctuation 6, so 47 bytes with
    // the terminator always fit. The array has function scope because v keeps a pointer to it
    // until pack() runs.
    char interval[64];
    std::snprintf(interval, sizeof(interval), "[ %" PRId64 ", %" PRId64 " ]", g.fc_lower_limit,
                  g.fc_upper_limit);
    v[FC_INTERVAL].value._string       = interval;
    v[FC_INTERVAL_LOW].value._int64    = g.fc_lower_limit;
    v[FC_INTERVAL_HIGH].value._int64   = g.fc_upper_limit;
    v[FC_STATUS].value._string         = g.fc_status != 0 ? "ON" : "OFF";
    v[FC_ACTIVE].value._string         = g.fc_active ? "true" : "false";
    v[FC_REQUESTED].value._string      = g.fc_requested ? "true" : "false";

    double cert_interval = 0, deps_dist = 0;
    size_t index_size    = 0;
    cert_.stats_get(cert_interval, deps_dist, index_size);
    v[CERT_DEPS_DISTANCE].value._double = deps_dist;
    v[CERT_INDEX_SIZE].value._int64     = int64_t(index_size);
    v[CERT_BUCKET_COUNT].value._int64   = int64_t(cert_.bucket_count());
    v[TROVEL_POOL_SIZE].value._int64    = int64_t(trovel_.allocated_pool_size());
    v[CERT_INTERVAL].value._double      = cert_interval;

    apply_monitor_.get_stats(&v[APPLY_OOOE].value._double, &v[APPLY_OOOL].value._double,
                             &v[APPLY_WINDOW].value._double);
    commit_monitor_.get_stats(&v[COMMIT_OOOE].value._double, &v[COMMIT_OOOL].value._double,
                              &v[COMMIT_WINDOW].value._double);

    // The state is read afresh here and may differ from the one tested at the top.
    auto const st = state2stats(int(state()), int(sst_state()));
    v[LOCAL_STATE].value._int64          = st.first;
    v[LOCAL_STATE_COMMENT].value._string = st.second;
    v[CAUSAL_READS].value._int64         = causal_reads_();
    v[OPEN_TRANSACTIONS].value._int64    = int64_t(wsdb_.trx_map_size());
    v[OPEN_CONNECTIONS].value._int64     = int64_t(wsdb_.conn_map_size());

    // Declared outside the branch so that the pointer stored in v stays valid until pack(); it
    // stays empty when no receiver is running.
    std::string ist;
    if (ist_receiver_.running()) {
        // Each position is read once into a local, so the progress text and the three numbers
        // describe the same values.
        int64_t const first = ist_receiver_.first_seqno();
        int64_t const cur   = ist_receiver_.current_seqno();
        int64_t const last  = ist_receiver_.last_seqno();
        ist                 = ist_progress(first, cur, last);
        v[IST_RECEIVE_SEQNO_START].value._int64   = first;
        // Shows one less than the receiver's current position: with first 100 and cur 151 it reads
        // 150, and with cur still 100 it reads 99, just below the start. The progress text gets
        // cur itself.
        v[IST_RECEIVE_SEQNO_CURRENT].value._int64 = cur - 1;
        v[IST_RECEIVE_SEQNO_END].value._int64     = last;
    } else {
        v[IST_RECEIVE_SEQNO_START].value._int64   = 0;
        v[IST_RECEIVE_SEQNO_CURRENT].value._int64 = 0;
        v[IST_RECEIVE_SEQNO_END].value._int64     = 0;
    }
    v[IST_RECEIVE_STATUS].value._string = ist.c_str();

    ov::Status status;
    vexa_.get_status(status);
    std::vector<std::pair<std::string, std::string>> pairs(status.begin(), status.end());

    // Held until return, because v points straight into incoming_list_ and pack() must copy the
    // text before another thread can change it. Taking it this late keeps the group, monitor and
    // certification calls above outside the lock.
    ov::Lock lock(incoming_mutex_);
    v[INCOMING_ADDRESSES].value._string = incoming_list_.c_str();
    size_t                size  = 0;
    xelt_stats_var* const block = stats::pack(v, pairs, alloc, &size);
    if (block == nullptr)
        log_warn << "Failed to allocate stats vars buffer to " << size
                 << " bytes. System is running out of memory.";
    return block;
}

// One free() is enough, since the texts lie in the same block; null is accepted and ignored.
void ReplicatorSMM::stats_free(xelt_stats_var* const block) { std::free(block); }

// Passes the reset on to the group service, both monitors and certification. The replicator's own
// counters, such as local_commits_ and replicated_, are not touched here.
void ReplicatorSMM::stats_reset()
{
    if (state() == S_DESTROYED) return;
    vexa_.flush_stats();
    apply_monitor_.flush_stats();
    commit_monitor_.flush_stats();
    cert_.stats_reset();
}

namespace {

// A group service that can describe its members fills the records; the loop-back
// backend has none to describe.
template <typename G>
auto fetch_members(G& group, xelt_node_info_t* nodes, uint32_t size, int)
    -> decltype(group.fetch_pfs_info(nodes, size), void())
{
    group.fetch_pfs_info(nodes, size);
}

// Chosen only when G has no usable fetch_pfs_info(): the overload above then drops out of
// resolution. The records are left as the caller passed them.
template <typename G> void fetch_members(G&, xelt_node_info_t*, uint32_t, long) {}

} // namespace

void ReplicatorSMM::fetch_pfs_info(xelt_node_info_t* const nodes, uint32_t const size)
{
    // The literal 0 is an int, so the first overload is the exact match whenever it is viable, and
    // the long one needs a conversion. Passing 0L would reverse the preference and pick the empty
    // fallback for every group type.
    fetch_members(vexa_, nodes, size, 0);
}

} // namespace orvane

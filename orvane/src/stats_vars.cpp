/*
 * Builds the status records handed to the server and packs them into one memory block. The static
 * table fixes the names, types and start values, and its order has to match the positions in the
 * Index enumeration, because records are reached by number and nothing checks the pairing. Two
 * helpers turn state numbers and receive progress into text. The packing step then takes an array
 * closed by a nameless record, appends name and text pairs, and moves the string values behind the
 * records. Apart from the table, which is built once, nothing here keeps state between calls.
 */
#include "stats_vars.hpp"

#include <cstdio>
#include <cstring>

namespace orvane {
namespace stats {

namespace {

xelt_stats_var var(const char* name, xelt_var_type_t type)
{
    xelt_stats_var v{};
    v.name = name;
    v.type = type;
    // A string record starts with a real empty text, so code that reads the value before it is
    // filled in does not meet a null pointer.
    if (type == XELT_VAR_STRING) v.value._string = "";
    return v;
}

} // namespace

const std::vector<xelt_stats_var>& table()
{
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive together. The table is const afterwards, so current values have to go
    // into a copy.
    static const std::vector<xelt_stats_var> t = [] {
        const xelt_var_type_t I = XELT_VAR_INT64, D = XELT_VAR_DOUBLE, S = XELT_VAR_STRING;
        std::vector<xelt_stats_var> v{
            var("local_state_uuid", S),        var("protocol_version", I),
            var("last_applied", I),            var("last_committed", I),
            var("replicated", I),              var("replicated_bytes", I),
            var("repl_keys", I),               var("repl_keys_bytes", I),
            var("repl_data_bytes", I),         var("repl_other_bytes", I),
            var("received", I),                var("received_bytes", I),
            var("local_commits", I),           var("local_cert_failures", I),
            var("local_replays", I),           var("local_send_queue", I),
            var("local_send_queue_max", I),    var("local_send_queue_min", I),
            var("local_send_queue_avg", D),    var("local_recv_queue", I),
            var("local_recv_queue_max", I),    var("local_recv_queue_min", I),
            var("local_recv_queue_avg", D),    var("local_cached_downto", I),
            var("flow_control_paused_ns", I),  var("flow_control_paused", D),
            var("flow_control_sent", I),       var("flow_control_recv", I),
            var("flow_control_interval", S),   var("flow_control_interval_low", I),
            var("flow_control_interval_high", I), var("flow_control_status", S),
            var("flow_control_active", S),     var("flow_control_requested", S),
            var("cert_deps_distance", D),      var("apply_oooe", D),
            var("apply_oool", D),              var("apply_window", D),
            var("commit_oooe", D),             var("commit_oool", D),
            var("commit_window", D),           var("local_state", I),
            var("local_state_comment", S),     var("cert_index_size", I),
            var("cert_bucket_count", I),       var("trovel_pool_size", I),
            var("causal_reads", I),            var("cert_interval", D),
            var("open_transactions", I),       var("open_connections", I),
            var("ist_receive_status", S),      var("ist_receive_seqno_start", I),
            var("ist_receive_seqno_current", I), var("ist_receive_seqno_end", I),
            var("incoming_addresses", S),
        };
        // The closing record is recognised by its null name. It is pushed last, so it lands at
        // position MAX, and pack() relies on it being there.
        xelt_stats_var end{};
        end.name = nullptr;
        end.type = XELT_VAR_STRING;
        end.value._int64 = 0;
        v.push_back(end);
        v[LAST_APPLIED].value._int64   = -1;
        v[LAST_COMMITTED].value._int64 = -1;
        return v;
    }();
    return t;
}

std::pair<int64_t, const char*> state2stats(int const state, int const sst_state)
{
    // Replicator::State and ReplicatorSMM::SstState numbers.
    enum { S_DESTROYED, S_CLOSED, S_CLOSING, S_CONNECTED, S_JOINING, S_JOINED, S_SYNCED, S_DONOR };
    // These numbers are local copies. If either enumeration is reordered or extended, the lists
    // here have to follow, or states will be reported under the wrong text.
    enum { SST_NONE, SST_WAIT, SST_JOIN_SENT, SST_REQ_FAILED, SST_CANCELED, SST_FAILED };
    // Member status codes of "local_state".
    enum { MEMBER_JOINER = 1, MEMBER_DONOR = 2, MEMBER_JOINED = 3, MEMBER_SYNCED = 4 };
    // The returned code is not the replicator's own number: state 7 (donor) gives 2 and state 6
    // (synced) gives 4. A transfer failure is reported only while the node is closed, closing or
    // connected, so state 3 with transfer state 3 gives 0 and "Joining: State Transfer request
    // failed".
    switch (state) {
    case S_DESTROYED: return {0, "Destroyed"};
    case S_CLOSED:
    case S_CLOSING:
    case S_CONNECTED:
        if (sst_state == SST_REQ_FAILED) return {0, "Joining: State Transfer request failed"};
        if (sst_state == SST_FAILED) return {0, "Joining: State Transfer failed"};
        return {0, "Initialized"};
    case S_JOINING:
        return {MEMBER_JOINER,
                sst_state == SST_WAIT ? "Joining: receiving State Transfer" : "Joining"};
    case S_JOINED: return {MEMBER_JOINED, "Joined"};
    case S_SYNCED: return {MEMBER_SYNCED, "Synced"};
    case S_DONOR: return {MEMBER_DONOR, "Donor/Desynced"};
    default: return {0, "Unknown"};
    }
}

std::string ist_progress(int64_t const first, int64_t const cur, int64_t const last)
{
    int64_t pct = 100;
    // `cur` is the next seqno expected, so the last one received is cur - 1. With first 100, cur
    // 151 and last 200, done is 50 and total 100, which gives 50%. A range of one seqno or none
    // skips the division and counts as complete.
    if (first < last) {
        float const done  = float(cur - 1 - first);
        float const total = float(last - first);
        pct               = int64_t(100 * done / total);
        // Before anything has arrived cur equals first and done is -1, which over a short range
        // would print a negative percentage.
        if (pct < 0) pct = 0;
        if (pct > 100) pct = 100;
    }
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%lld%% complete, received seqno %lld of %lld-%lld",
                  static_cast<long long>(pct), static_cast<long long>(cur - 1),
                  static_cast<long long>(first), static_cast<long long>(last));
    return buf;
}

xelt_stats_var* pack(const std::vector<xelt_stats_var>&                      vars,
                     const std::vector<std::pair<std::string, std::string>>& extra,
                     void* (*alloc)(size_t), size_t* size_out)
{
    // Records: every one of vars but the closing one, the extra pairs, a closing one.
    size_t const fixed = vars.empty() ? 0 : vars.size() - 1;
    // The size is computed in full before allocating. One string record "ab" plus its closing
    // record, with the extra pair "k" and "xyz", gives fixed 1, n 3 and 3 + 2 + 4 = 9 text bytes.
    // The texts must not change between this pass and the copying below, or the block would be
    // overrun.
    size_t const n     = fixed + extra.size() + 1;
    size_t       text  = 0;
    for (size_t i = 0; i < fixed; ++i)
        if (vars[i].type == XELT_VAR_STRING)
            text += std::strlen(vars[i].value._string ? vars[i].value._string : "") + 1;
    for (const auto& p : extra) text += p.first.size() + 1 + p.second.size() + 1;
    size_t const size = n * sizeof(xelt_stats_var) + text;
    if (size_out != nullptr) *size_out = size;

    void* const block = alloc(size);
    if (block == nullptr) return nullptr;
    auto* const out = static_cast<xelt_stats_var*>(block);
    // Records come first because they need alignment; the texts need none and follow directly
    // after the last record.
    char*       pos = reinterpret_cast<char*>(out + n);
    auto        put = [&pos](const char* s, size_t len) {
        std::memcpy(pos, s, len);
        pos[len]        = '\0';
        const char* at  = pos;
        pos            += len + 1;
        return at;
    };
    for (size_t i = 0; i < fixed; ++i) {
        // The plain copy keeps the name pointer, so names from `vars` must outlive the block;
        // those of table() are string literals and do.
        out[i] = vars[i];
        if (vars[i].type == XELT_VAR_STRING) {
            const char* const s = vars[i].value._string ? vars[i].value._string : "";
            out[i].value._string = put(s, std::strlen(s));
        }
    }
    for (size_t k = 0; k < extra.size(); ++k) {
        xelt_stats_var& v = out[fixed + k];
        v.name            = put(extra[k].first.data(), extra[k].first.size());
        v.type            = XELT_VAR_STRING;
        v.value._string   = put(extra[k].second.data(), extra[k].second.size());
    }
    xelt_stats_var& end = out[n - 1];
    std::memset(&end, 0, sizeof(end));
    return out;
}

} // namespace stats
} // namespace orvane

// The provider's side of the interface table (xelt.h): the static table orvane_str that
// xelt_loader copies, and the entry functions it points to.  An entry finds the
// replicator in the table's ctx (set by init, cleared by free), does its work and turns
// every exception into one log line and a status: no exception leaves an entry.
//
// Filling in an entry: its body runs inside entry::run(), which refuses a table without
// a replicator and translates exceptions; a body that maps some errors differently
// catches ov::Exception itself and lets the rest reach run().
//
// Thread safety: the table is read-only; init and free run while no other entry does,
// every other entry may be called from many server threads at once.
#ifndef ORVANE_XELT_PROVIDER_HPP
#define ORVANE_XELT_PROVIDER_HPP

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "ov_c_boundary.hpp"
#include "ov_exception.hpp"
#include "ov_log_rate.hpp"
#include "ov_logger.hpp"
#include "xelt.h"

namespace orvane {

class Replicator; // the provider context that init creates

// The table every loaded copy starts from.
extern const xelt_t orvane_str;

namespace entry {

// The replicator of an initialised table copy, or null.
inline Replicator* replicator(const xelt_t* gh)
{
    return gh != nullptr ? static_cast<Replicator*>(gh->ctx) : nullptr;
}

// One log line at a level chosen at run time; a failure to log is dropped.
inline void log_line(ov::LogLevel level, const std::string& msg) noexcept
{
    try {
        OV_LOG_STREAM(level) << msg;
    }
    catch (...) {
    }
}

// The bound on entries' failure lines, one for the process: a server that retries a
// failing call in a loop must not bury the log under copies of one line.
inline ov::LogRate& failure_rate()
{
    static ov::LogRate rate;
    return rate;
}

// An entry's failure line, at the bounded rate.
inline void log_failure(ov::LogLevel level, const std::string& msg) noexcept
{
    try {
        std::string note;
        if (failure_rate().admit(msg, note)) log_line(level, msg + note);
    }
    catch (...) {
    }
}

// Calls body() and turns what it throws into a result, with one log line: any
// std::exception (ov::Exception included) is logged at `level` with its message and
// gives `failed`; anything else (the ov::NotFound and ov::NotSet markers too) is logged
// at FATAL "non-standard exception" and gives `fatal`.
template <typename R, typename Body>
R guard(Body&& body, ov::LogLevel level, R failed, R fatal) noexcept
{
    return ov::c_boundary(std::forward<Body>(body), [&](const ov::CaughtException& e) -> R {
        if (ov::is_std_exception(e)) {
            log_line(level, e.what);
            return failed;
        }
        log_line(ov::LOG_FATAL, "non-standard exception");
        return fatal;
    });
}

// The three classes of an entry's failures, as a c_boundary handler: an ov::Exception
// (logged with `ov_prefix`; EMSGSIZE gives `msgsize` when that is set) and any other
// standard exception are logged at `level`, at a bounded rate (log_failure), and give
// `failed`; anything else is FATAL "non-standard exception" and XELT_FATAL.
struct Classes {
    ov::LogLevel  level;
    xelt_status_t failed;
    xelt_status_t msgsize   = XELT_OK;
    const char*   ov_prefix = "";

    xelt_status_t operator()(const ov::CaughtException& e) const noexcept
    {
        if (!ov::is_std_exception(e)) {
            log_line(ov::LOG_FATAL, "non-standard exception");
            return XELT_FATAL;
        }
        if (e.kind == ov::CaughtException::OV_EXCEPTION) {
            log_failure(level, std::string(ov_prefix) + e.what);
            if (msgsize != XELT_OK && e.err == EMSGSIZE) return msgsize;
            return failed;
        }
        log_failure(level, e.what);
        return failed;
    }
};

// The frame of an entry that needs the replicator: without one (before init, after
// free) it logs "<name>: provider is not initialised" and returns `failed`; otherwise
// body(replicator) runs under guard() with ERROR lines.
template <typename R, typename Body>
R run(const xelt_t* gh, const char* name, R failed, R fatal, Body&& body) noexcept
{
    Replicator* const repl = replicator(gh);
    if (repl == nullptr) {
        try {
            log_error << name << ": provider is not initialised";
        }
        catch (...) {
        }
        return failed;
    }
    return guard<R>([&]() -> R { return body(*repl); }, ov::LOG_ERROR, failed, fatal);
}

// The common case: a status entry, XELT_FATAL for exceptions of unknown type.
template <typename Body>
xelt_status_t run_status(const xelt_t* gh, const char* name, xelt_status_t failed,
                         Body&& body) noexcept
{
    return run<xelt_status_t>(gh, name, failed, XELT_FATAL, std::forward<Body>(body));
}

// A void entry: a missing replicator or an exception only logs.
template <typename Body>
void run_void(const xelt_t* gh, const char* name, Body&& body) noexcept
{
    (void)run<int>(gh, name, 0, 0, [&](Replicator& r) -> int {
        body(r);
        return 0;
    });
}

} // namespace entry
} // namespace orvane

// The entries, in table order.  Each takes the server's table copy first.
extern "C" {
xelt_status_t orvane_init(xelt_t* gh, const xelt_init_args* args);
uint64_t      orvane_capabilities(xelt_t* gh);
xelt_status_t orvane_parameters_set(xelt_t* gh, const char* params);
char*         orvane_parameters_get(xelt_t* gh);
xelt_status_t orvane_connect(xelt_t* gh, const char* cluster_name, const char* cluster_url,
                             const char* state_donor, xelt_bool_t bootstrap);
xelt_status_t orvane_disconnect(xelt_t* gh);
xelt_status_t orvane_recv(xelt_t* gh, void* recv_ctx);
xelt_status_t orvane_replicate(xelt_t* gh, xelt_conn_id_t conn_id, xelt_ws_handle_t* trx_handle,
                               uint32_t flags, xelt_trx_meta_t* meta);
xelt_status_t orvane_pre_commit(xelt_t* gh, xelt_conn_id_t conn_id,
                                xelt_ws_handle_t* trx_handle, uint32_t flags,
                                xelt_trx_meta_t* meta);
xelt_status_t orvane_replicate_pre_commit(xelt_t* gh, xelt_conn_id_t conn_id,
                                          xelt_ws_handle_t* trx_handle, uint32_t flags,
                                          xelt_trx_meta_t* meta);
xelt_status_t orvane_interim_commit(xelt_t* gh, xelt_ws_handle_t* ws_handle);
xelt_status_t orvane_post_commit(xelt_t* gh, xelt_ws_handle_t* ws_handle);
xelt_status_t orvane_applier_pre_commit(xelt_t* gh, void* trx_handle);
xelt_status_t orvane_applier_interim_commit(xelt_t* gh, void* trx_handle);
xelt_status_t orvane_applier_post_commit(xelt_t* gh, void* trx_handle);
xelt_status_t orvane_post_rollback(xelt_t* gh, xelt_ws_handle_t* ws_handle);
xelt_status_t orvane_replay_trx(xelt_t* gh, xelt_ws_handle_t* trx_handle, void* recv_ctx);
xelt_status_t orvane_abort_pre_commit(xelt_t* gh, xelt_seqno_t bf_seqno,
                                      xelt_trx_id_t victim_trx);
xelt_status_t orvane_append_key(xelt_t* gh, xelt_ws_handle_t* trx_handle, const xelt_key_t* keys,
                                size_t keys_num, xelt_key_type_t key_type, xelt_bool_t copy);
xelt_status_t orvane_append_data(xelt_t* gh, xelt_ws_handle_t* trx_handle,
                                 const xelt_buf_t* data, size_t count, xelt_data_type_t type,
                                 xelt_bool_t copy);
xelt_status_t orvane_causal_read(xelt_t* gh, xelt_gtid_t* gtid);
xelt_status_t orvane_free_connection(xelt_t* gh, xelt_conn_id_t conn_id);
xelt_status_t orvane_to_execute_start(xelt_t* gh, xelt_conn_id_t conn_id, const xelt_key_t* keys,
                                      size_t keys_num, const xelt_buf_t* data, size_t count,
                                      xelt_trx_meta_t* meta);
xelt_status_t orvane_to_execute_end(xelt_t* gh, xelt_conn_id_t conn_id);
xelt_status_t orvane_preordered_collect(xelt_t* gh, xelt_po_handle_t* handle,
                                        const xelt_buf_t* data, size_t count, xelt_bool_t copy);
xelt_status_t orvane_preordered_commit(xelt_t* gh, xelt_po_handle_t* handle,
                                       const xelt_uuid_t* source_id, uint32_t flags, int pa_range,
                                       xelt_bool_t commit);
xelt_status_t orvane_sst_sent(xelt_t* gh, const xelt_gtid_t* state_id, int rcode);
xelt_status_t orvane_sst_received(xelt_t* gh, const xelt_gtid_t* state_id, const void* state,
                                  size_t state_len, int rcode);
xelt_status_t   orvane_snapshot(xelt_t* gh, const void* msg, size_t msg_len,
                                const char* donor_spec);
xelt_stats_var* orvane_stats_get(xelt_t* gh);
void            orvane_stats_free(xelt_t* gh, xelt_stats_var* stats);
void            orvane_stats_reset(xelt_t* gh);
void            orvane_fetch_pfs_info(xelt_t* gh, xelt_node_info_t* nodes, uint32_t size);
xelt_seqno_t    orvane_pause(xelt_t* gh);
xelt_status_t   orvane_resume(xelt_t* gh);
xelt_status_t   orvane_desync(xelt_t* gh);
xelt_status_t   orvane_resync(xelt_t* gh);
xelt_status_t   orvane_lock(xelt_t* gh, const char* name, xelt_bool_t shared, uint64_t owner,
                            int64_t timeout);
xelt_status_t   orvane_unlock(xelt_t* gh, const char* name, uint64_t owner);
xelt_bool_t orvane_is_locked(xelt_t* gh, const char* name, uint64_t* owner, xelt_uuid_t* node);
void        orvane_tear_down(xelt_t* gh);
}

#endif // ORVANE_XELT_PROVIDER_HPP

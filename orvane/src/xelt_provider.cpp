#include "xelt_provider.hpp"

#include "replicator_smm.hpp"
#include "xelt_params.hpp"

#include <cerrno>
#include <cstring>

#include "replicator.hpp"

using orvane::Replicator;
namespace entry = orvane::entry;

#ifndef ORV_SOURCE_REVISION
#define ORV_SOURCE_REVISION "unknown"
#endif

// The interface is C: every entry returns to the server, whatever happens inside.
// Entries marked "replicator" still answer as an uninitialised provider until the
// replicator exists: run() refuses them while ctx is null, and ctx stays null until
// init builds one.

// ---- initialisation and tear-down ------------------------------------------------

xelt_status_t orvane_init(xelt_t* gh, const xelt_init_args* args)
{
    return ov::c_boundary(
        [&]() -> xelt_status_t {
            if (gh == nullptr || args == nullptr) return XELT_NODE_FAIL;
            gh->ctx = new orvane::ReplicatorSMM(args);
            return XELT_OK;
        },
        [](const ov::CaughtException& e) -> xelt_status_t {
            // A key that does not read has been named by the registry already.
            if (e.kind == ov::CaughtException::NOT_FOUND) return XELT_NODE_FAIL;
            entry::log_line(ov::is_std_exception(e) ? ov::LOG_ERROR : ov::LOG_FATAL,
                            ov::is_std_exception(e) ? e.what : "non-standard exception");
            return XELT_NODE_FAIL;
        });
}

uint64_t orvane_capabilities(xelt_t* gh)
{
    return entry::run<uint64_t>(gh, "capabilities", 0, 0, [&](Replicator& r) -> uint64_t {
        return r.repl_proto_ver() >= 5 ? 0x517F : 0x7F;
    });
}

void orvane_tear_down(xelt_t* gh)
{
    Replicator* const repl = entry::replicator(gh);
    if (repl == nullptr) return;
    gh->ctx = nullptr;
    delete repl; // destructors do not throw: the replicator stops its parts itself
}

// ---- option strings -------------------------------------------------------------

xelt_status_t orvane_parameters_set(xelt_t* gh, const char* params)
{
    Replicator* const repl = entry::replicator(gh);
    if (repl == nullptr) {
        entry::log_line(ov::LOG_ERROR, "options_set: provider is not initialised");
        return XELT_NODE_FAIL;
    }
    // The WARN line of the failing pair has named it already: the message goes at DEBUG.
    return entry::guard<xelt_status_t>(
        [&]() -> xelt_status_t {
            xelt_set_params(*repl, params);
            return XELT_OK;
        },
        ov::LOG_DEBUG, XELT_NODE_FAIL, XELT_FATAL);
}

char* orvane_parameters_get(xelt_t* gh)
{
    return entry::run<char*>(gh, "options_get", nullptr, nullptr,
                             [&](Replicator& r) -> char* { return xelt_get_params(r); });
}

// ---- connection and the receive loop ---------------------------------------------

xelt_status_t orvane_connect(xelt_t* gh, const char* cluster_name, const char* cluster_url,
                             const char* state_donor, xelt_bool_t bootstrap)
{
    return entry::run_status(gh, "connect", XELT_NODE_FAIL, [&](Replicator& r) {
        try {
            return r.connect(cluster_name ? cluster_name : "", cluster_url ? cluster_url : "",
                             state_donor ? state_donor : "", bootstrap);
        } catch (const ov::Exception& e) {
            entry::log_line(ov::LOG_ERROR,
                            std::string("Failed to connect to cluster: ") + e.what());
            return XELT_NODE_FAIL;
        }
    });
}

xelt_status_t orvane_disconnect(xelt_t* gh)
{
    return entry::run_status(gh, "disconnect", XELT_NODE_FAIL,
                             [&](Replicator& r) { return r.close(); });
}

xelt_status_t orvane_recv(xelt_t* gh, void* recv_ctx)
{
    return entry::run_status(gh, "recv", XELT_FATAL, [&](Replicator& r) {
        try {
            return r.async_recv(recv_ctx);
        } catch (const ov::Exception& e) {
            entry::log_line(ov::LOG_ERROR, e.what());
            return e.get_errno() == ENOTRECOVERABLE ? XELT_FATAL : XELT_NODE_FAIL;
        }
    });
}

// ---- local transactions ---------------------------------------------------------

xelt_status_t orvane_replicate(xelt_t* gh, xelt_conn_id_t /* conn_id */,
                               xelt_ws_handle_t* /* trx_handle */, uint32_t /* flags */,
                               xelt_trx_meta_t* /* meta */)
{
    return entry::run_status(gh, "replicate", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_pre_commit(xelt_t* gh, xelt_conn_id_t /* conn_id */,
                                xelt_ws_handle_t* /* trx_handle */, uint32_t /* flags */,
                                xelt_trx_meta_t* /* meta */)
{
    return entry::run_status(gh, "pre_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_replicate_pre_commit(xelt_t* gh, xelt_conn_id_t /* conn_id */,
                                          xelt_ws_handle_t* /* trx_handle */,
                                          uint32_t /* flags */, xelt_trx_meta_t* /* meta */)
{
    return entry::run_status(gh, "replicate_pre_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_interim_commit(xelt_t* gh, xelt_ws_handle_t* /* ws_handle */)
{
    return entry::run_status(gh, "interim_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_post_commit(xelt_t* gh, xelt_ws_handle_t* /* ws_handle */)
{
    return entry::run_status(gh, "post_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_post_rollback(xelt_t* gh, xelt_ws_handle_t* /* ws_handle */)
{
    return entry::run_status(gh, "post_rollback", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_replay_trx(xelt_t* gh, xelt_ws_handle_t* /* trx_handle */,
                                void* /* recv_ctx */)
{
    return entry::run_status(gh, "replay_trx", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_abort_pre_commit(xelt_t* gh, xelt_seqno_t /* bf_seqno */,
                                      xelt_trx_id_t /* victim_trx */)
{
    return entry::run_status(gh, "abort_pre_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_append_key(xelt_t* gh, xelt_ws_handle_t* /* trx_handle */,
                                const xelt_key_t* /* keys */, size_t /* keys_num */,
                                xelt_key_type_t /* key_type */, xelt_bool_t /* copy */)
{
    return entry::run_status(gh, "append_key", XELT_CONN_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_append_data(xelt_t* gh, xelt_ws_handle_t* /* trx_handle */,
                                 const xelt_buf_t* /* data */, size_t /* count */,
                                 xelt_data_type_t /* type */, xelt_bool_t /* copy */)
{
    return entry::run_status(gh, "append_data", XELT_CONN_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_causal_read(xelt_t* gh, xelt_gtid_t* /* gtid */)
{
    return entry::run_status(gh, "causal_read", XELT_CONN_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_free_connection(xelt_t* /* gh */, xelt_conn_id_t /* conn_id */)
{
    return XELT_OK;
}

// ---- applier commit order -------------------------------------------------------

xelt_status_t orvane_applier_pre_commit(xelt_t* gh, void* /* trx_handle */)
{
    return entry::run_status(gh, "applier_pre_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_applier_interim_commit(xelt_t* gh, void* /* trx_handle */)
{
    return entry::run_status(gh, "applier_interim_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_applier_post_commit(xelt_t* gh, void* /* trx_handle */)
{
    return entry::run_status(gh, "applier_post_commit", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

// ---- total-order isolation and preordered write sets ------------------------------

xelt_status_t orvane_to_execute_start(xelt_t* gh, xelt_conn_id_t /* conn_id */,
                                      const xelt_key_t* /* keys */, size_t /* keys_num */,
                                      const xelt_buf_t* /* data */, size_t /* count */,
                                      xelt_trx_meta_t* /* meta */)
{
    return entry::run_status(gh, "to_execute_start", XELT_CONN_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_to_execute_end(xelt_t* gh, xelt_conn_id_t /* conn_id */)
{
    return entry::run_status(gh, "to_execute_end", XELT_CONN_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_preordered_collect(xelt_t* gh, xelt_po_handle_t* /* handle */,
                                        const xelt_buf_t* /* data */, size_t /* count */,
                                        xelt_bool_t /* copy */)
{
    return entry::run_status(gh, "preordered_collect", XELT_TRX_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_preordered_commit(xelt_t* gh, xelt_po_handle_t* /* handle */,
                                       const xelt_uuid_t* /* source_id */, uint32_t /* flags */,
                                       int /* pa_range */, xelt_bool_t /* commit */)
{
    return entry::run_status(gh, "preordered_commit", XELT_TRX_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

// ---- state transfer -------------------------------------------------------------

xelt_status_t orvane_sst_sent(xelt_t* gh, const xelt_gtid_t* /* state_id */, int /* rcode */)
{
    return entry::run_status(gh, "sst_sent", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_sst_received(xelt_t* gh, const xelt_gtid_t* /* state_id */,
                                  const void* /* state */, size_t /* state_len */,
                                  int /* rcode */)
{
    return entry::run_status(gh, "sst_received", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_snapshot(xelt_t* /* gh */, const void* /* msg */, size_t /* msg_len */,
                              const char* /* donor_spec */)
{
    return XELT_NOT_IMPLEMENTED;
}

// ---- status ---------------------------------------------------------------------

xelt_stats_var* orvane_stats_get(xelt_t* gh)
{
    return entry::run<xelt_stats_var*>(gh, "stats_get", nullptr, nullptr,
                                       [&](Replicator&) -> xelt_stats_var* { return nullptr; });
}

void orvane_stats_free(xelt_t* gh, xelt_stats_var* /* stats */)
{
    entry::run_void(gh, "stats_free", [&](Replicator&) {});
}

void orvane_stats_reset(xelt_t* gh)
{
    entry::run_void(gh, "stats_reset", [&](Replicator&) {});
}

void orvane_fetch_pfs_info(xelt_t* gh, xelt_node_info_t* /* nodes */, uint32_t /* size */)
{
    entry::run_void(gh, "fetch_pfs_info", [&](Replicator&) {});
}

// ---- flow of the node -----------------------------------------------------------

xelt_seqno_t orvane_pause(xelt_t* gh)
{
    // A failure is a negated error number in place of the paused position.
    return entry::run<xelt_seqno_t>(gh, "pause", -EBADFD, -ENOTRECOVERABLE,
                                    [&](Replicator&) -> xelt_seqno_t { return -ENOSYS; });
}

xelt_status_t orvane_resume(xelt_t* gh)
{
    return entry::run_status(gh, "resume", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_desync(xelt_t* gh)
{
    return entry::run_status(gh, "desync", XELT_TRX_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

xelt_status_t orvane_resync(xelt_t* gh)
{
    return entry::run_status(gh, "resync", XELT_NODE_FAIL,
                             [&](Replicator&) { return XELT_NOT_IMPLEMENTED; });
}

// ---- group-wide locks: not provided ---------------------------------------------

xelt_status_t orvane_lock(xelt_t* /* gh */, const char* /* name */, xelt_bool_t /* shared */,
                          uint64_t /* owner */, int64_t /* timeout */)
{
    return XELT_NOT_IMPLEMENTED;
}

xelt_status_t orvane_unlock(xelt_t* /* gh */, const char* /* name */, uint64_t /* owner */)
{
    return XELT_OK;
}

xelt_bool_t orvane_is_locked(xelt_t* /* gh */, const char* /* name */, uint64_t* /* owner */,
                             xelt_uuid_t* /* node */)
{
    return false;
}

// ---- the table and the loader ---------------------------------------------------

namespace orvane {

const xelt_t orvane_str = {
    XELT_INTERFACE_VERSION,
    &orvane_init,
    &orvane_capabilities,
    &orvane_parameters_set,
    &orvane_parameters_get,
    &orvane_connect,
    &orvane_disconnect,
    &orvane_recv,
    &orvane_replicate,
    &orvane_pre_commit,
    &orvane_replicate_pre_commit,
    &orvane_interim_commit,
    &orvane_post_commit,
    &orvane_applier_pre_commit,
    &orvane_applier_interim_commit,
    &orvane_applier_post_commit,
    &orvane_post_rollback,
    &orvane_replay_trx,
    &orvane_abort_pre_commit,
    &orvane_append_key,
    &orvane_append_data,
    &orvane_causal_read,
    &orvane_free_connection,
    &orvane_to_execute_start,
    &orvane_to_execute_end,
    &orvane_preordered_collect,
    &orvane_preordered_commit,
    &orvane_sst_sent,
    &orvane_sst_received,
    &orvane_snapshot,
    &orvane_stats_get,
    &orvane_stats_free,
    &orvane_stats_reset,
    &orvane_fetch_pfs_info,
    &orvane_pause,
    &orvane_resume,
    &orvane_desync,
    &orvane_resync,
    &orvane_lock,
    &orvane_unlock,
    &orvane_is_locked,
    "Orvane",
    "1.0.0(r" ORV_SOURCE_REVISION ")",
    "Orvane project",
    &orvane_tear_down,
    nullptr, // dlh: the server's
    nullptr, // ctx: set by init
};

} // namespace orvane

extern "C" int xelt_loader(xelt_t* hptr)
{
    if (hptr == nullptr) return EINVAL;
    *hptr = orvane::orvane_str;
    return 0;
}

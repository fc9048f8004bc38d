// Operations of the replicator that a node alone on the loop-back backend does not
// reach yet: local transactions, received write sets, status variables and the state
// transfer flows.  Each refuses clearly (ENOSYS) or does the least that keeps the
// node's ordering intact, until its phase is built.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace orvane {

using detail::to_ov;
using detail::uuid_equal;

namespace {

[[noreturn]] void not_built(const char* what)
{
    ov_throw_error(ENOSYS) << what << " is not supported by this build";
    throw; // not reached
}


} // namespace

TrxHandle* ReplicatorSMM::get_local_trx(xelt_trx_id_t, bool) { not_built("get_local_trx"); }
void       ReplicatorSMM::unref_local_trx(TrxHandle* trx) { trx->unref(); }
void       ReplicatorSMM::discard_local_trx(TrxHandle*) { not_built("discard_local_trx"); }
TrxHandle* ReplicatorSMM::local_conn_trx(xelt_conn_id_t, bool) { not_built("local_conn_trx"); }
void ReplicatorSMM::discard_local_conn_trx(xelt_conn_id_t) { not_built("discard_local_conn_trx"); }

xelt_status_t ReplicatorSMM::replicate(TrxHandle*, xelt_trx_meta_t*) { not_built("replicate"); }
xelt_status_t ReplicatorSMM::pre_commit(TrxHandle*, xelt_trx_meta_t*) { not_built("pre_commit"); }
xelt_status_t ReplicatorSMM::interim_commit(TrxHandle*) { not_built("interim_commit"); }
xelt_status_t ReplicatorSMM::post_commit(TrxHandle*) { not_built("post_commit"); }
xelt_status_t ReplicatorSMM::post_rollback(TrxHandle*) { not_built("post_rollback"); }
xelt_status_t ReplicatorSMM::replay_trx(TrxHandle*, void*) { not_built("replay_trx"); }
void          ReplicatorSMM::abort_trx(TrxHandle*) { not_built("abort_trx"); }
xelt_status_t ReplicatorSMM::causal_read(xelt_gtid_t*) { not_built("causal_read"); }
xelt_status_t ReplicatorSMM::to_isolation_begin(TrxHandle*, xelt_trx_meta_t*)
{
    not_built("to_isolation_begin");
}
xelt_status_t ReplicatorSMM::to_isolation_end(TrxHandle*) { not_built("to_isolation_end"); }
xelt_status_t ReplicatorSMM::preordered_collect(xelt_po_handle_t&, const xelt_buf*, size_t,
                                                bool)
{
    not_built("preordered_collect");
}
xelt_status_t ReplicatorSMM::preordered_commit(xelt_po_handle_t&, const xelt_uuid_t&,
                                               uint64_t, int, bool)
{
    not_built("preordered_commit");
}

void ReplicatorSMM::process_trx(void*, TrxHandle* trx)
{
    // The write set's slot must not hold back the actions after it.
    local_monitor_.self_cancel(LocalOrder(trx->local_seqno()));
    not_built("applying received write sets");
}

void ReplicatorSMM::process_commit_cut(xelt_seqno_t const seq, xelt_seqno_t const seqno_l)
{
    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();
    if (seq >= cc_seqno_) cert_.purge_trxs_upto(seq, true);
    slot.leave();
    log_debug << "Got commit cut from VEXA: " << seq;
}

const xelt_stats_var* ReplicatorSMM::stats_get()
{
    static const xelt_stats_var none = {nullptr, XELT_VAR_STRING, {0}};
    return &none;
}

void ReplicatorSMM::stats_reset() {}

void ReplicatorSMM::fetch_pfs_info(xelt_node_info_t*, uint32_t) {}

bool ReplicatorSMM::state_transfer_required(const xelt_view_info_t& view_info) const
{
    if (!view_info.state_gap) return false;
    if (!uuid_equal(view_info.state_id.uuid, state_uuid_)) return true;
    return apply_monitor_.last_left() < view_info.state_id.seqno;
}

long ReplicatorSMM::request_state_transfer(void*, const xelt_uuid_t&, xelt_seqno_t,
                                           const void* const sst_req,
                                           ssize_t const sst_req_len)
{
    sst_state_ = SST_WAIT;
    vexa_seqno_t  seqno_l = -1;
    ssize_t const ret     = vexa_.request_state_transfer(
        str_proto_ver(), sst_req, sst_req_len, sst_donor_, OV_UUID_NIL, -1, &seqno_l);
    sst_state_ = SST_REQ_FAILED;
    st_.set(state_uuid_, apply_monitor_.last_left(), safe_to_bootstrap_);
    // This node cannot receive a transfer, and one that needs it cannot go on running.
    log_fatal << "State transfer request failed unrecoverably: " << (ret < 0 ? -ret : ENOSYS)
              << " (" << ::strerror(int(ret < 0 ? -ret : ENOSYS)) << "). Restart required.";
    abort();
}

void ReplicatorSMM::recv_IST(void*)
{
    // Nothing is ever prepared, so no transfer runs.
}

void ReplicatorSMM::process_state_req(void*, const void*, size_t, xelt_seqno_t const seqno_l,
                                      xelt_seqno_t)
{
    log_error << "Ignoring state transfer request: this node cannot donate";
    local_monitor_.self_cancel(LocalOrder(seqno_l));
}

xelt_status_t ReplicatorSMM::sst_received(const xelt_gtid_t& state_id, const void*, size_t,
                                          int const rcode)
{
    ov::Lock lock(sst_mutex_);
    if (rcode == -ECANCELED) {
        log_info << "SST request was cancelled";
        sst_state_ = SST_CANCELED;
    } else if (rcode < 0) {
        sst_state_ = SST_FAILED;
    }
    sst_uuid_  = state_id.uuid;
    sst_seqno_ = rcode < 0 ? xelt_seqno_t(rcode) : state_id.seqno;
    sst_cond_.signal();
    return XELT_OK;
}

} // namespace orvane

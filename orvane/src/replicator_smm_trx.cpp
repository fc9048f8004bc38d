// Operations of the replicator that a node alone on the loop-back backend does not
// reach yet: the state transfer flows.  Each does the least that
// keeps the node's ordering intact, until its phase is built.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace orvane {

using detail::to_ov;
using detail::uuid_equal;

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

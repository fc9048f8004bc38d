// Received write sets: certification in delivery order, applying through the server's
// callbacks with retries under the apply monitor, commit in order, and the road of a
// write set that cannot be applied.  Commit cuts purge certification.
#include "replicator_smm.hpp"

#include <sstream>

#include "apply_exception.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {

namespace {

const int kApplyAttempts = 4;

} // namespace

// Applies the write set's data through apply_cb, at most four times, rolling back each
// failed attempt through commit_cb.  Throws ApplyException when every attempt failed.
void apply_trx_ws(void* const recv_ctx, xelt_apply_cb_t const apply_cb,
                  xelt_commit_cb_t const commit_cb, TrxHandle& trx,
                  const xelt_trx_meta_t& meta)
{
    uint32_t const flags = TrxHandle::trx_flags_to_xelt_flags(trx.flags());
    int            attempts = 1;
    for (;;) {
        try {
            trx.apply(recv_ctx, apply_cb, meta);
            return;
        } catch (const ApplyException& e) {
            if (trx.is_toi()) {
                log_warn << "Ignoring error for TO isolated action: " << trx;
                return;
            }
            if (e.status() <= 0) throw;

            xelt_bool_t unused = false;
            if (commit_cb(recv_ctx, nullptr, flags, &meta, &unused, false) !=
                XELT_CB_SUCCESS) {
                ov_throw_fatal << "Rollback failed. Trx: " << trx;
            }

            ++attempts;
            if (attempts > kApplyAttempts) {
                std::ostringstream msg;
                msg << "Failed to apply trx " << trx.global_seqno() << " " << kApplyAttempts
                    << " times";
                throw ApplyException(msg.str(), XELT_CB_FAILURE);
            }
            log_warn << e.what() << "\nRetrying " << attempts << "th time";
        }
    }
}

void ReplicatorSMM::apply_failed(const char* const what, const char* const last,
                                 const TrxHandle& trx, const std::exception& e)
{
    try {
        st_.mark_corrupt();
    } catch (const std::exception& c) {
        log_error << "Failed to mark the saved state corrupt: " << c.what();
    }
    log_fatal << what << trx;
    log_fatal << e.what();
    log_fatal << last;
    isolate_and_abort();
}

void ReplicatorSMM::isolate_and_abort()
{
    try {
        param_set("plenk.isolate", "1");
    } catch (const std::exception& i) {
        log_error << "Failed to isolate the node: " << i.what();
    } catch (...) {
        log_error << "Failed to isolate the node: no component takes plenk.isolate";
    }
    abort();
}

void ReplicatorSMM::unreadable_write_set(const vexa_action& act, const std::exception& e)
{
    // Every other member applies this write set; this one cannot even read it.  Giving
    // its numbers up would let the write sets after it commit here without it, and
    // keeping them would hold every later commit for ever.
    try {
        st_.mark_corrupt();
    } catch (const std::exception& c) {
        log_error << "Failed to mark the saved state corrupt: " << c.what();
    }
    log_fatal << "Failed to read write set " << act.seqno_g << " (local " << act.seqno_l
              << ", " << act.size << " bytes): " << e.what();
    log_fatal << "Node consistency compromised, aborting...";
    isolate_and_abort();
}

void ReplicatorSMM::process_trx(void* const recv_ctx, TrxHandle* const trx)
{
    SstState const sst = sst_state();
    if (sst == SST_CANCELED || sst == SST_FAILED) {
        log_info << "Ignorng trx(" << trx->global_seqno() << ") due to SST failure";
        // No snapshot was installed to apply it on.  The write set's numbers are given
        // up in order, and its buffer, which no index will own, goes back to the cache.
        LocalSlot slot(local_monitor_, trx->local_seqno());
        slot.enter();
        if (trx->global_seqno() > apply_monitor_.last_left()) cancel_apply_commit(trx);
        drop_buffer(trx);
        slot.leave();
        return;
    }

    xelt_status_t const rc = cert_and_catch(trx);
    switch (rc) {
    case XELT_OK:
        try {
            apply_trx(recv_ctx, trx);
        } catch (const std::exception& e) {
            apply_failed("Failed to apply trx: ", "Node consistency compromised, aborting...",
                         *trx, e);
        }
        return;
    case XELT_TRX_FAIL:
        // Nothing is applied; cert_and_catch has released the apply and commit numbers.
        if (trx->state() != TrxHandle::S_MUST_ABORT) trx->shift_to(TrxHandle::S_MUST_ABORT);
        trx->shift_to(TrxHandle::S_ABORTING);
        trx->shift_to(TrxHandle::S_ROLLED_BACK);
        return;
    default: break;
    }
    ov_throw_error(EINVAL) << "unrecognized retval for remote trx certification: " << rc
                           << " trx: " << *trx;
}

void ReplicatorSMM::apply_trx(void* const recv_ctx, TrxHandle* const trx)
{
    ApplyOrder const ao(*trx);
    apply_monitor_.enter(ao);

    trx->shift_to(TrxHandle::S_APPLYING);

    xelt_trx_meta_t meta;
    meta.gtid.uuid  = state_uuid_;
    meta.gtid.seqno = trx->global_seqno();
    meta.depends_on = trx->depends_seqno();

    bool const toi = trx->is_toi();
    if (toi) {
        log_debug << "Executing TO isolated action: " << *trx;
        st_.mark_unsafe();
    }

    apply_trx_ws(recv_ctx, apply_cb_, commit_cb_, *trx, meta);

    // The server orders its commits itself through the applier commit entries, except
    // for total-order-isolated actions, which are ordered here.
    bool const        own_commit = toi && co_mode_ != CommitOrder::BYPASS;
    CommitOrder const co(*trx, co_mode_);
    if (own_commit) commit_monitor_.enter(co);

    trx->shift_to(TrxHandle::S_COMMITTING);

    xelt_bool_t exit_loop = false;
    if (commit_cb_(recv_ctx, own_commit ? nullptr : trx,
                   TrxHandle::trx_flags_to_xelt_flags(trx->flags()), &meta, &exit_loop,
                   true) != XELT_CB_SUCCESS) {
        ov_throw_fatal << "Commit failed. Trx: " << static_cast<const void*>(trx);
    }

    if (own_commit) commit_monitor_.leave(co);

    trx->shift_to(TrxHandle::S_COMMITTED);

    // A write set of an incremental transfer has no local number and no place in
    // certification.
    if (trx->local_seqno() != -1) report_committed(trx);

    trx->unordered(recv_ctx, unordered_cb_);

    apply_monitor_.leave(ao);

    if (toi) {
        log_debug << "Done executing TO isolated action: " << trx->global_seqno();
        st_.mark_safe();
    }

    trx->set_exit_loop(exit_loop);
}

void ReplicatorSMM::process_commit_cut(xelt_seqno_t const seq, xelt_seqno_t const seqno_l)
{
    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();
    // Cuts older than the last configuration change are stale.
    if (seq >= cc_seqno_) cert_.purge_trxs_upto(seq, true);
    slot.leave();
    log_debug << "Got commit cut from VEXA: " << seq;
}

} // namespace orvane

// Brute-force abort of a local transaction, its replay, statements in total-order
// isolation, preordered write sets and causal reads.
#include "replicator_smm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "ov_thread_annotations.hpp"

namespace orvane {

namespace {

const ov::datetime::Period kRetry(1000 * 1000); // 1 ms

// Runs f with the handle's mutex released, so that no monitor mutex is waited for
// while the victim's is held.  The caller holds it, which the analysis cannot see here.
template <typename F> OV_NO_THREAD_SAFETY_ANALYSIS void unlocked(TrxHandle& trx, F f)
{
    trx.unlock();
    try {
        f();
    } catch (...) {
        trx.lock();
        throw;
    }
    trx.lock();
}

} // namespace

void ReplicatorSMM::abort_trx(TrxHandle* const trx)
{
    log_debug << "aborting trx " << *trx << " " << static_cast<const void*>(trx);

    switch (trx->state()) {
    case TrxHandle::S_MUST_ABORT:
    case TrxHandle::S_ABORTING: return; // already on its way out
    case TrxHandle::S_EXECUTING: trx->shift_to(TrxHandle::S_MUST_ABORT); return;
    case TrxHandle::S_REPLICATING: {
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        int64_t const place = trx->vexa_handle();
        if (place > 0) {
            ssize_t const rc = group_->interrupt(ssize_t(place));
            if (rc != 0) {
                log_debug << "vexa_interrupt(): handle " << place << " trx id "
                          << trx->trx_id() << ": " << ::strerror(int(-rc));
            }
        }
        return;
    }
    case TrxHandle::S_CERTIFYING: {
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        LocalOrder const lo(*trx);
        unlocked(*trx, [&] { local_monitor_.interrupt(lo); });
        return;
    }
    case TrxHandle::S_APPLYING: {
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        ApplyOrder const ao(*trx);
        unlocked(*trx, [&] { apply_monitor_.interrupt(ao); });
        return;
    }
    case TrxHandle::S_COMMITTING: {
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        if (co_mode_ != CommitOrder::BYPASS) {
            CommitOrder const co(*trx, co_mode_);
            unlocked(*trx, [&] { commit_monitor_.interrupt(co); });
        }
        return;
    }
    default: break;
    }
    ov_throw_fatal << "invalid state " << trx->state();
}

xelt_status_t ReplicatorSMM::replay_trx(TrxHandle* const trx, void* const trx_ctx)
{
    switch (trx->state()) {
    case TrxHandle::S_MUST_CERT_AND_REPLAY: {
        xelt_status_t const rc = cert_and_catch(trx);
        if (rc == XELT_BF_ABORT && trx->state() == TrxHandle::S_MUST_CERT_AND_REPLAY) {
            // Aborted again before it was certified: the server replays it again.
            log_debug << "replaying failed for trx " << *trx;
            return rc;
        }
        if (rc != XELT_OK && !(rc == XELT_BF_ABORT &&
                               trx->state() == TrxHandle::S_MUST_REPLAY_AM)) {
            log_debug << "replaying failed for trx " << *trx;
            trx->shift_to(TrxHandle::S_ABORTING);
            return rc;
        }
        // Certified (an abort during certification changes nothing: this is the replay).
        if (trx->state() != TrxHandle::S_MUST_REPLAY_AM) {
            trx->shift_to(TrxHandle::S_MUST_REPLAY_AM);
        }
    }
    // fall through
    case TrxHandle::S_MUST_REPLAY_AM: {
        // The replay applies only after every earlier write set has been applied.  A
        // local handle passes the apply order at once, so the wait is made here.
        trx->set_depends_seqno(trx->global_seqno() - 1);
        xelt_seqno_t const before = trx->global_seqno() - 1;
        unlocked(*trx, [&] { apply_monitor_.wait(before, ov::datetime::Date::max()); });
        apply_monitor_.enter(ApplyOrder(*trx));
        trx->shift_to(TrxHandle::S_MUST_REPLAY_CM);
    }
    // fall through
    case TrxHandle::S_MUST_REPLAY_CM:
        if (co_mode_ != CommitOrder::BYPASS) commit_monitor_.enter(CommitOrder(*trx, co_mode_));
        trx->shift_to(TrxHandle::S_MUST_REPLAY);
    // fall through
    case TrxHandle::S_MUST_REPLAY: {
        ++local_replays_;
        trx->shift_to(TrxHandle::S_REPLAYING);

        xelt_trx_meta_t meta;
        meta.gtid.uuid  = state_uuid_;
        meta.gtid.seqno = trx->global_seqno();
        meta.depends_on = trx->depends_seqno();
        try {
            apply_trx_ws(trx_ctx, apply_cb_, commit_cb_, *trx, meta);
            xelt_bool_t unused = false;
            if (commit_cb_(trx_ctx, nullptr, TrxHandle::trx_flags_to_xelt_flags(trx->flags()),
                           &meta, &unused, true) != XELT_CB_SUCCESS) {
                ov_throw_fatal << "Commit failed. Trx: " << static_cast<const void*>(trx);
            }
        } catch (const ov::Exception& e) {
            apply_failed("Failed to re-apply trx: ", "Node consistency compromized, aborting...",
                         *trx, e);
        }
        // The apply and commit numbers stay entered until post-commit.
        return XELT_OK;
    }
    default: break;
    }
    ov_throw_fatal << "Invalid state in replay for trx " << *trx;
    return XELT_FATAL; // not reached
}

xelt_status_t ReplicatorSMM::to_isolation_begin(TrxHandle* const trx, xelt_trx_meta_t* const meta)
{
    if (meta != nullptr) {
        meta->gtid.uuid  = state_uuid_;
        meta->gtid.seqno = trx->global_seqno();
        meta->depends_on = trx->depends_seqno();
    }

    xelt_status_t const rc = cert_and_catch(trx);
    switch (rc) {
    case XELT_OK:
        apply_monitor_.enter(ApplyOrder(*trx));
        if (co_mode_ != CommitOrder::BYPASS) {
            try {
                commit_monitor_.enter(CommitOrder(*trx, co_mode_));
            } catch (...) {
                ov_throw_fatal << "unable to enter commit monitor: " << *trx;
            }
        }
        trx->shift_to(TrxHandle::S_APPLYING);
        log_debug << "Executing TO isolated action: " << *trx;
        try {
            st_.mark_unsafe();
        } catch (const std::exception& e) {
            // The statement is ordered and the others execute it: this node may neither
            // skip it nor run it with a saved state that could claim a position its data
            // no longer match.  It stops before running it.
            apply_failed("Could not begin TO isolated action: ",
                         "The statement is not executed on this node, aborting...", *trx, e);
        }
        return XELT_OK;
    case XELT_TRX_FAIL: trx->shift_to(TrxHandle::S_ABORTING); return XELT_TRX_FAIL;
    default: break;
    }
    log_error << "unrecognized retval " << rc << " for to isolation certification for " << *trx;
    return XELT_FATAL;
}

xelt_status_t ReplicatorSMM::to_isolation_end(TrxHandle* const trx)
{
    log_debug << "Done executing TO isolated action: " << *trx;
    if (co_mode_ != CommitOrder::BYPASS) commit_monitor_.leave(CommitOrder(*trx, co_mode_));
    report_committed(trx);
    apply_monitor_.leave(ApplyOrder(*trx));
    st_.mark_safe();
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::preordered_collect(xelt_po_handle_t& handle,
                                                const xelt_buf* const data,
                                                size_t const count, bool const copy)
{
    if (trx_proto_ver() < 3) return XELT_NOT_IMPLEMENTED;

    WriteSetOut& ws = writeset_from_handle(handle, local_trx_params());
    for (size_t i = 0; i < count; ++i) ws.append_data(data[i].ptr, data[i].len, copy);
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::preordered_commit(xelt_po_handle_t& handle,
                                               const xelt_uuid_t& source, uint64_t const flags,
                                               int const pa_range, bool const commit)
{
    if (trx_proto_ver() < 3) return XELT_NOT_IMPLEMENTED;

    WriteSetOut& ws = writeset_from_handle(handle, local_trx_params());

    if (commit) {
        ws.set_flags(uint16_t(flags));
        xelt_trx_id_t const id = xelt_trx_id_t(++preordered_id_);

        VexaI::WriteSetVector actv;
        size_t const          size = ws.gather(source, 0, id, actv);

        // The header's range field is range + 2, kept within 1 .. 65535: 0 would not
        // read as preordered at all, and a wrapped value as some other range.
        int64_t const field =
            std::min<int64_t>(std::max<int64_t>(int64_t(pa_range) + 2, 1),
                              WriteSetNG::MAX_PA_RANGE);
        ws.set_preordered(ssize_t(field - 2));

        ssize_t rc;
        while ((rc = group_->sendv(actv, size, VEXA_ACT_TORDERED, false)) == -EAGAIN) {
            ov::sleep_for(kRetry);
        }
        if (rc < 0) {
            ov_throw_error(int(-rc)) << "Replication of preordered writeset failed.";
        }
    }

    delete &ws;
    handle.opaque = nullptr;
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::causal_read(xelt_gtid_t* const gtid)
{
    ov::datetime::Date deadline(ov::datetime::Date::calendar() + causal_read_timeout());

    vexa_seqno_t seqno = -1;
    try {
        group_->caused(seqno, deadline);
    } catch (const ov::Exception& e) {
        log_warn << "vexa_caused() returned " << -e.get_errno() << " ("
                 << ::strerror(e.get_errno()) << ")";
        return XELT_TRX_FAIL;
    }

    try {
        apply_monitor_.wait(seqno, deadline);
    } catch (const ov::Exception& e) {
        log_info << "monitor wait failed for causal read (repl.causal_read_timeout): "
                 << e.what();
        return XELT_TRX_FAIL;
    }

    if (gtid != nullptr) {
        gtid->uuid  = state_uuid_;
        gtid->seqno = seqno;
    }
    ++causal_reads_;
    return XELT_OK;
}

} // namespace orvane

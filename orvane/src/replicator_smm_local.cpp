// Local transactions: the registry accessors, replication of a write set, certification
// in local order (shared with received write sets, replays and total-order isolation),
// and the commit and rollback steps through the apply and commit monitors.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "ov_thread_annotations.hpp"

namespace orvane {

namespace {

const ov::datetime::Period kReplRetry(1000 * 1000); // 1 ms between -EAGAIN retries

bool same_params(const TrxHandle::Params& a, const TrxHandle::Params& b)
{
    return a.working_dir_ == b.working_dir_ && a.version_ == b.version_ &&
           a.key_format_ == b.key_format_ && a.record_set_ver_ == b.record_set_ver_ &&
           a.max_write_set_size_ == b.max_write_set_size_;
}

void fill_meta(xelt_trx_meta_t* const meta, const xelt_uuid_t& state_uuid,
               const TrxHandle& trx)
{
    if (meta == nullptr) return;
    meta->gtid.uuid   = state_uuid;
    meta->gtid.seqno  = trx.global_seqno();
    meta->depends_on  = trx.depends_seqno();
}

} // namespace

// ------------------------------------------------------------------ registry accessors

const TrxHandle::Params& ReplicatorSMM::local_trx_params()
{
    TrxHandle::Params const now = fields_.trx_params();
    std::lock_guard<std::mutex> lock(local_params_mutex_);
    // One entry per change of the parameters: handles made with an older one keep
    // borrowing it.
    if (local_params_.empty() || !same_params(local_params_.back(), now)) {
        local_params_.push_back(now);
    }
    return local_params_.back();
}

TrxHandle* ReplicatorSMM::get_local_trx(xelt_trx_id_t const trx_id, bool const create)
{
    return wsdb_.get_trx(local_trx_params(), uuid_, trx_id, create);
}

void ReplicatorSMM::unref_local_trx(TrxHandle* const trx) { trx->unref(); }

void ReplicatorSMM::discard_local_trx(TrxHandle* const trx)
{
    if (trx->new_version()) trx->release_write_set_out();
    wsdb_.discard_trx(trx->trx_id());
}

TrxHandle* ReplicatorSMM::local_conn_trx(xelt_conn_id_t const conn_id, bool const create)
{
    return wsdb_.get_conn_query(local_trx_params(), uuid_, conn_id, create);
}

void ReplicatorSMM::discard_local_conn_trx(xelt_conn_id_t const conn_id)
{
    wsdb_.discard_conn_query(conn_id);
}

// ------------------------------------------------------------------------- helpers

xelt_seqno_t ReplicatorSMM::last_committed() const
{
    return co_mode_ != CommitOrder::BYPASS ? commit_monitor_.last_left()
                                           : apply_monitor_.last_left();
}

void ReplicatorSMM::report_committed(TrxHandle* const trx)
{
    xelt_seqno_t const safe = cert_.set_trx_committed(trx);
    if (safe != -1) service_thd_.report_last_committed(safe);
}

void ReplicatorSMM::drop_buffer(TrxHandle* const trx)
{
    // A large write set's payload may still be checked in the background: the buffer
    // goes only after that check, whose verdict no longer matters.
    try {
        trx->verify_checksum();
    } catch (const ov::Exception&) {
    }
    trovel_.free(trx->action());
}

void ReplicatorSMM::cancel_apply_commit(TrxHandle* const trx)
{
    apply_monitor_.self_cancel(ApplyOrder(*trx));
    if (co_mode_ != CommitOrder::BYPASS) {
        commit_monitor_.self_cancel(CommitOrder(*trx, co_mode_));
    }
}

// ------------------------------------------------------------------------ replicate

// Entered with the handle's mutex held by the caller and releases it around the group
// call, which the analysis cannot see from here.
OV_NO_THREAD_SAFETY_ANALYSIS
xelt_status_t ReplicatorSMM::replicate(TrxHandle* const trx, xelt_trx_meta_t* const meta)
{
    if (state() < S_JOINED) return XELT_TRX_FAIL;

    if (trx->state() == TrxHandle::S_MUST_ABORT) {
        trx->shift_to(TrxHandle::S_ABORTING);
        return XELT_TRX_FAIL;
    }

    // A write set that does not commit could never leave the apply order it would
    // enter: refuse it before anything is sent.
    if (!(trx->flags() & TrxHandle::F_COMMIT)) {
        log_warn << "Refusing to replicate a write set without the commit flag: " << *trx;
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        trx->shift_to(TrxHandle::S_ABORTING);
        return XELT_TRX_FAIL;
    }

    bool const         ng = trx->new_version();
    VexaI::WriteSetVector actv;
    vexa_action        act = {nullptr, 0, -1, -1, VEXA_ACT_TORDERED};

    if (ng) {
        // EMSGSIZE leaves from here with the handle still executing.
        act.size = ssize_t(trx->write_set_out().gather(trx->source_id(), trx->conn_id(),
                                                       trx->trx_id(), actv));
    } else {
        trx->set_last_seen_seqno(last_committed());
        trx->flush(0);
        const MappedBuffer& wsc = trx->write_set_collection();
        act.buf                 = wsc.data();
        act.size                = ssize_t(wsc.size());
    }

    trx->shift_to(TrxHandle::S_REPLICATING);

    xelt_status_t retval = XELT_TRX_FAIL;
    ssize_t       rc;
    for (;;) {
        ssize_t const place = group_->schedule();
        if (place < 0) {
            log_debug << "vexa schedule " << ::strerror(int(-place));
            trx->shift_to(TrxHandle::S_MUST_ABORT);
            rc = place;
            break;
        }
        trx->set_vexa_handle(place);
        if (ng) trx->set_last_seen_seqno(last_committed());

        trx->unlock();
        try {
            rc = ng ? group_->replv(actv, act, true) : group_->repl(act, true);
        } catch (...) {
            trx->lock();
            throw;
        }
        trx->lock();

        if (rc == -EAGAIN && trx->state() != TrxHandle::S_MUST_ABORT) {
            ov::sleep_for(kReplRetry);
            continue;
        }

        if (rc < 0) {
            if (rc != -EINTR) {
                log_debug << "vexa_repl() failed with " << ::strerror(int(-rc)) << " for trx "
                          << *trx;
            }
            if (trx->state() != TrxHandle::S_MUST_ABORT) {
                trx->shift_to(TrxHandle::S_MUST_ABORT);
            }
            trx->set_vexa_handle(-1);
        }
        break;
    }

    if (rc >= 0) {
        ++replicated_;
        replicated_bytes_ += rc;
        trx->set_vexa_handle(-1);

        if (ng) {
            trx->unserialize(static_cast<const ov::byte_t*>(act.buf), size_t(act.size), 0);
            trx->update_stats(keys_count_, keys_bytes_, data_bytes_, unrd_bytes_);
        }
        trx->set_received(act.buf, act.seqno_l, act.seqno_g);

        if (trx->state() != TrxHandle::S_MUST_ABORT) {
            fill_meta(meta, state_uuid_, *trx);
            return XELT_OK;
        }

        // Aborted after the action was ordered.
        retval = cert_for_aborted(trx);
        if (retval == XELT_BF_ABORT) {
            fill_meta(meta, state_uuid_, *trx);
        } else {
            local_monitor_.self_cancel(LocalOrder(*trx));
            cancel_apply_commit(trx);
        }
        if (trx->state() != TrxHandle::S_MUST_ABORT) return retval;
    }

    trx->shift_to(TrxHandle::S_ABORTING);
    return retval;
}

// --------------------------------------------------------------------- certification

xelt_status_t ReplicatorSMM::cert_for_aborted(TrxHandle* const trx)
{
    Certification::TestResult const res = cert_.test(trx, false);
    switch (res) {
    case Certification::TEST_OK:
        trx->shift_to(TrxHandle::S_MUST_CERT_AND_REPLAY);
        return XELT_BF_ABORT;
    case Certification::TEST_FAILED:
        if (trx->state() != TrxHandle::S_MUST_ABORT) trx->shift_to(TrxHandle::S_MUST_ABORT);
        trx->verify_checksum();
        trovel_.seqno_assign(trx->action(), trx->global_seqno(), -1);
        return XELT_TRX_FAIL;
    }
    log_fatal << "Unexpected return value from Certification::test(): " << int(res);
    abort();
}

// The owner of the next local number sleeps in its slot: the leaver takes its handle's
// mutex, if free, and certifies the write set as the owner would after entering.  A
// brute-force abort that comes meanwhile waits for the mutex and then finds the write
// set certified, as after an ordinary leave; one that came first has either cancelled
// the slot or left the handle aborted, and then the owner is woken as usual.
class ReplicatorSMM::LocalServer {
public:
    explicit LocalServer(ReplicatorSMM& r) : r_(r) {}

    // Under the local monitor's mutex: never waits.
    bool try_take(const LocalOrder& o) OV_NO_THREAD_SAFETY_ANALYSIS
    {
        TrxHandle* const trx = o.trx();
        if (!r_.serve_local_ || trx == nullptr || !trx->try_lock()) return false;
        if (trx->is_local() && trx->state() == TrxHandle::S_CERTIFYING) return true;
        trx->unlock_tried();
        return false;
    }
    // With the mutex taken in try_take.
    void serve(const LocalOrder& o) OV_NO_THREAD_SAFETY_ANALYSIS
    {
        o.served() = r_.certify_entered(o.trx());
    }
    void release(const LocalOrder& o) OV_NO_THREAD_SAFETY_ANALYSIS { o.trx()->unlock_tried(); }

private:
    ReplicatorSMM& r_;
};

LocalOrder::Served ReplicatorSMM::certify_entered(TrxHandle* const trx)
{
    if (trx->global_seqno() <= apply_monitor_.last_left()) {
        // The apply order has already passed this write set's place.
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        drop_buffer(trx);
        return {XELT_TRX_FAIL, false};
    }

    xelt_status_t retval = XELT_OK;
    switch (cert_.append_trx(trx)) {
    case Certification::TEST_OK:
        if (trx->state() == TrxHandle::S_MUST_ABORT) {
            trx->shift_to(TrxHandle::S_MUST_REPLAY_AM);
            retval = XELT_BF_ABORT;
        }
        break;
    case Certification::TEST_FAILED:
        if (trx->is_toi()) {
            log_info << "Certification failed for TO isolated action: " << *trx;
        } else {
            log_debug << "Certification failed for replicated action: " << *trx;
        }
        local_cert_failures_ += trx->is_local() ? 1 : 0;
        trx->shift_to(TrxHandle::S_MUST_ABORT);
        report_committed(trx);
        retval = XELT_TRX_FAIL;
        break;
    }
    // Inside the local order, so that the cache indexes in delivery order.
    trx->verify_checksum();
    trovel_.seqno_assign(trx->action(), trx->global_seqno(), trx->depends_seqno());
    return {retval, retval == XELT_TRX_FAIL};
}

xelt_status_t ReplicatorSMM::after_served(TrxHandle* const trx,
                                          const LocalOrder::Served& served)
{
    if (served.cancel_pending) cancel_apply_commit(trx);
    // Aborted between the leaver's certification and here: as after an abort inside.
    if (served.rc == XELT_OK && trx->state() == TrxHandle::S_MUST_ABORT) {
        trx->shift_to(TrxHandle::S_MUST_REPLAY_AM);
        return XELT_BF_ABORT;
    }
    return served.rc;
}

xelt_status_t ReplicatorSMM::cert_and_catch(TrxHandle* const trx)
{
    try {
        trx->shift_to(TrxHandle::S_CERTIFYING);
        LocalOrder const lo(*trx);

        bool interrupted = false;
        try {
            if (local_monitor_.enter_servable(lo)) return after_served(trx, lo.served());
        } catch (const ov::Exception& e) {
            if (e.get_errno() != EINTR) throw;
            interrupted = true;
        }

        if (!interrupted) {
            LocalOrder::Served const res = certify_entered(trx);
            if (trx->is_local()) {
                LocalServer server(*this);
                local_monitor_.leave_serving(lo, server);
            }
            else {
                // An applier goes on at once: its write set is still to be applied, and
                // the commit order waits for it.
                local_monitor_.leave(lo);
            }
            if (res.cancel_pending) cancel_apply_commit(trx);
            return res.rc;
        }

        if (trx->global_seqno() <= apply_monitor_.last_left()) {
            // The apply order has already passed this write set's place.
            trx->shift_to(TrxHandle::S_MUST_ABORT);
            drop_buffer(trx);
            local_monitor_.self_cancel(lo);
            return XELT_TRX_FAIL;
        }
        xelt_status_t const retval = cert_for_aborted(trx);
        // On a pass the local number stays with the replay, which enters it again.
        if (retval == XELT_BF_ABORT) return retval;
        local_monitor_.self_cancel(lo);
        cancel_apply_commit(trx);
        return retval;
    } catch (const std::exception& e) {
        log_fatal << "Certification exception: " << e.what();
    } catch (...) {
        log_fatal << "Unknown certification exception";
    }
    abort();
}

// ------------------------------------------------------------------- commit, rollback

xelt_status_t ReplicatorSMM::pre_commit(TrxHandle* const trx, xelt_trx_meta_t* const meta)
{
    if (trx->state() == TrxHandle::S_MUST_ABORT) {
        // Aborted between replication and here.
        xelt_status_t const retval = cert_for_aborted(trx);
        if (retval == XELT_BF_ABORT) {
            fill_meta(meta, state_uuid_, *trx);
        } else {
            local_monitor_.self_cancel(LocalOrder(*trx));
            cancel_apply_commit(trx);
        }
        if (trx->state() == TrxHandle::S_MUST_ABORT) trx->shift_to(TrxHandle::S_ABORTING);
        return retval;
    }

    xelt_status_t const retval = cert_and_catch(trx);
    if (retval != XELT_OK) {
        if (trx->state() == TrxHandle::S_MUST_ABORT) trx->shift_to(TrxHandle::S_ABORTING);
        return retval;
    }

    trx->shift_to(TrxHandle::S_APPLYING);
    try {
        apply_monitor_.enter(ApplyOrder(*trx));
    } catch (const ov::Exception& e) {
        if (e.get_errno() != EINTR) throw;
        trx->shift_to(TrxHandle::S_MUST_REPLAY_AM);
        return XELT_BF_ABORT;
    }
    if (trx->state() == TrxHandle::S_MUST_ABORT) {
        trx->shift_to(TrxHandle::S_MUST_REPLAY_CM);
        return XELT_BF_ABORT;
    }

    trx->shift_to(TrxHandle::S_COMMITTING);
    if (co_mode_ != CommitOrder::BYPASS) {
        try {
            commit_monitor_.enter(CommitOrder(*trx, co_mode_));
        } catch (const ov::Exception& e) {
            if (e.get_errno() != EINTR) throw;
            trx->shift_to(TrxHandle::S_MUST_REPLAY_CM);
            return XELT_BF_ABORT;
        }
        if (trx->state() == TrxHandle::S_MUST_ABORT) {
            trx->shift_to(TrxHandle::S_MUST_REPLAY);
            return XELT_BF_ABORT;
        }
    }
    return XELT_OK;
}

namespace {

// A transaction aborted while it committed: it commits all the same, as a replay.
void commit_despite_abort(TrxHandle& trx)
{
    if (trx.state() != TrxHandle::S_MUST_ABORT) return;
    log_debug << "trx was BF aborted during commit: " << trx;
    trx.shift_to(TrxHandle::S_MUST_REPLAY);
    trx.shift_to(TrxHandle::S_REPLAYING);
}

} // namespace

xelt_status_t ReplicatorSMM::interim_commit(TrxHandle* const trx)
{
    commit_despite_abort(*trx);
    if (co_mode_ != CommitOrder::BYPASS) commit_monitor_.leave(CommitOrder(*trx, co_mode_));
    trx->mark_interim_committed(true);
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::post_commit(TrxHandle* const trx)
{
    commit_despite_abort(*trx);
    if (!trx->is_interim_committed() && co_mode_ != CommitOrder::BYPASS) {
        commit_monitor_.leave(CommitOrder(*trx, co_mode_));
    }
    trx->mark_interim_committed(false);
    report_committed(trx);
    apply_monitor_.leave(ApplyOrder(*trx));
    trx->shift_to(TrxHandle::S_COMMITTED);
    ++local_commits_;
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::post_rollback(TrxHandle* const trx)
{
    if (trx->state() == TrxHandle::S_MUST_ABORT) trx->shift_to(TrxHandle::S_ABORTING);
    trx->shift_to(TrxHandle::S_ROLLED_BACK);
    ++local_rollbacks_;
    return XELT_OK;
}

// ----------------------------------------------------------------- preordered writer

WriteSetOut& ReplicatorSMM::writeset_from_handle(xelt_po_handle_t& handle,
                                                 const TrxHandle::Params& params)
{
    if (handle.opaque != nullptr) return *static_cast<WriteSetOut*>(handle.opaque);

    int const kver = int(params.key_format_);
    if (kver < 1 || kver > 4) KeySet::throw_version(kver);

    try {
        WriteSetOut* const ws = new WriteSetOut(
            params.working_dir_, uint64_t(reinterpret_cast<uintptr_t>(&handle)),
            KeySet::Version(kver), nullptr, 0, 0, params.record_set_ver_,
            WriteSetNG::MAX_VERSION, DataSet::MAX_VERSION, DataSet::MAX_VERSION,
            size_t(params.max_write_set_size_));
        handle.opaque = ws;
        return *ws;
    } catch (const std::bad_alloc&) {
        ov_throw_error(ENOMEM) << "Could not create WriteSetOut";
        throw; // not reached
    }
}

} // namespace orvane

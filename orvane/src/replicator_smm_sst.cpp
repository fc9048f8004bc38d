// State transfer in the replicator: the joiner's flow (the request, the wait for the
// server's snapshot, the incremental transfer applied through the monitors) and the
// donor's (a quiet point, then nothing, a snapshot, IST, or IST with a bypass
// snapshot, and the JOIN that ends the donation).
//
// The joiner runs in the receive-loop thread of the configuration change, holding
// sst_mutex_ from before the request goes out until it returns; sst_received runs in a
// server thread and stores its result under the same mutex, so neither the result nor
// the wake-up can be lost.  The donor runs in the receive-loop thread that took the
// request action.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "ov_uuid.hpp"

namespace orvane {

using detail::to_ov;
using detail::uuid_equal;

namespace {

// The server needs no data: the snapshot counts as arrived at the group position.
bool trivial_sst(const void* const req, ssize_t const len)
{
    const std::string& t    = Replicator::TRIVIAL_SST;
    size_t const       tlen = t.size() + 1; // with its NUL
    return req != nullptr && len >= ssize_t(tlen) && std::memcmp(req, t.c_str(), tlen) == 0;
}

// The snapshot part as text: up to the first NUL, at most its length.
std::string sst_text(const StateRequest& r)
{
    if (r.sst_len() <= 0) return std::string();
    const char* const p = static_cast<const char*>(r.sst_req());
    size_t const      n = size_t(r.sst_len());
    const void* const z = std::memchr(p, '\0', n);
    return std::string(p, z ? size_t(static_cast<const char*>(z) - p) : n);
}

} // namespace

bool ReplicatorSMM::state_transfer_required(const xelt_view_info_t& view_info) const
{
    if (!view_info.state_gap) return false;
    if (!uuid_equal(view_info.state_id.uuid, state_uuid_)) return true;
    return apply_monitor_.last_left() < view_info.state_id.seqno;
}

void ReplicatorSMM::clear_saved_seqno()
{
    xelt_uuid_t  uuid;
    xelt_seqno_t seqno;
    bool         stb;
    st_.get(uuid, seqno, stb);
    if (seqno != -1) st_.set(uuid, -1, stb);
}

void ReplicatorSMM::finish_ist_receiver()
{
    if (!ist_prepared_) return;
    ist_prepared_ = false;
    (void)ist_receiver_.finished();
}

std::string ReplicatorSMM::prepare_for_IST(const xelt_uuid_t& group_uuid,
                                           xelt_seqno_t const group_seqno)
{
    if (!uuid_equal(state_uuid_, group_uuid)) {
        log_info << "Local UUID: " << to_ov(state_uuid_) << " != Group UUID: " << to_ov(group_uuid);
        ov_throw_error(EPERM) << "Local state UUID (" << to_ov(state_uuid_)
                              << ") does not match group state UUID (" << to_ov(group_uuid)
                              << ")";
    }
    xelt_seqno_t const local_seqno = apply_monitor_.last_left();
    if (local_seqno < 0) {
        log_info << "Local state seqno is undefined (-1)";
        ov_throw_error(EPERM) << "Local state seqno is undefined";
    }

    std::string const recv_addr =
        ist_receiver_.prepare(local_seqno + 1, group_seqno, protocol_version_.load());
    ist_prepared_ = true;

    IST_request istr;
    istr.peer_         = recv_addr;
    istr.uuid_         = state_uuid_;
    istr.last_applied_ = local_seqno;
    istr.group_seqno_  = group_seqno;
    std::ostringstream os;
    os << istr;
    return os.str();
}

StateRequest* ReplicatorSMM::prepare_state_request(const void* const sst_req,
                                                   ssize_t const sst_req_len,
                                                   const xelt_uuid_t& group_uuid,
                                                   xelt_seqno_t const group_seqno)
{
    try {
        int const ver = str_proto_ver();
        std::string ist_text;
        if (state_request_form(ver) == 1) {
            log_info << "Check if state gap can be serviced using IST";
            try {
                ist_text = prepare_for_IST(group_uuid, group_seqno);
            } catch (const ov::Exception& e) {
                log_info << "State gap can't be serviced using IST. Switching to SST";
                log_info << "Failed to prepare for incremental state transfer: " << e.what()
                         << ". IST will be unavailable.";
            }
            if (!ist_text.empty()) {
                log_info << "State gap can be likely serviced using IST."
                         << " SST request though present would be void.";
            }
        }
        return make_state_request(ver, sst_req, sst_req_len, ist_text).release();
    } catch (const std::exception& e) {
        log_fatal << "State request preparation failed, aborting: " << e.what();
    } catch (...) {
        log_fatal << "State request preparation failed, aborting: unknown exception";
    }
    abort();
}

long ReplicatorSMM::send_state_request(std::unique_ptr<StateRequest>& req, bool const unsafe,
                                       const std::function<StateRequest*()>& renew)
{
    long         ret;
    long         tries   = 0;
    vexa_seqno_t seqno_l = -1;
    for (;;) {
        ++tries;
        if (tries > 1 && ist_prepared_) {
            // The group reports a request as failed when this node has left the
            // primary component before it came back, yet the members that stayed may
            // have ordered it and chosen a donor, whose stream would end at their
            // position then, short of what this node misses by now.  Each attempt
            // has a receiver and a token of its own: the donor of an earlier one is
            // refused, only the donor granted to this attempt is taken.
            if (ist_receiver_.accepted()) {
                log_info << "An earlier state request reached a donor although the group "
                            "reported it failed; preparing the IST receiver again";
            }
            finish_ist_receiver();
            req.reset(renew());
        }
        ov_uuid_t    ist_uuid  = OV_UUID_NIL;
        vexa_seqno_t ist_seqno = -1;
        if (req->ist_len() > 0) {
            IST_request istr;
            get_ist_request(req.get(), &istr);
            std::memcpy(ist_uuid.data, istr.uuid_.data, sizeof(ist_uuid.data));
            ist_seqno = istr.last_applied_;
        }
        seqno_l = -1;
        ret = long(group_->request_state_transfer(str_proto_ver(), req->req(),
                                                  ssize_t(req->len()), sst_donor_, ist_uuid,
                                                  ist_seqno, &seqno_l));
        if (ret == -ENODATA) {
            if (unsafe) st_.mark_safe();
            log_fatal << "State transfer request failed unrecoverably because the donor "
                         "seqno had gone forward during IST, but SST request was not "
                         "prepared from our side due to selected state transfer method "
                         "(which do not supports SST during node operation). Restart "
                         "required.";
            abort();
        }
        bool const retry = ret == -EAGAIN || ret == -ENOTCONN;
        if (retry) {
            if (tries == 1) {
                log_info << "Requesting state transfer failed: " << ret << "("
                         << ::strerror(int(-ret)) << "). " << "Will keep retrying every "
                         << sst_retry_sec_ << " second(s)";
            }
        } else if (ret < 0) {
            log_error << "Requesting state transfer failed: " << ret << "("
                      << ::strerror(int(-ret)) << ")";
        }

        if (seqno_l != -1) {
            // The request's own slot comes after the configuration change this thread
            // holds, so it can never be entered: it is given up instead.
            if (local_monitor_.would_block(seqno_l)) {
                log_error << "Slave queue grew too long while trying to "
                          << "request state transfer " << tries << " time(s). "
                          << "Please make sure that there is "
                          << "at least one fully synced member in the group. "
                          << "Application must be restarted.";
                ret = -EDEADLK;
                break;
            }
            local_monitor_.self_cancel(LocalOrder(seqno_l));
        }
        if (!retry) break;
        ov::sleep_for(ov::datetime::Period(sst_retry_sec_ * ov::datetime::Period::Sec));
    }

    if (ret >= 0) {
        sst_req_seqno_l_ = seqno_l;
        if (tries == 1) {
            log_info << "Requesting state transfer: success, donor: " << ret;
        } else {
            log_info << "Requesting state transfer: success after " << tries
                     << " tries, donor: " << ret;
        }
        return ret;
    }

    sst_state_ = SST_REQ_FAILED;
    st_.set(state_uuid_, apply_monitor_.last_left(), safe_to_bootstrap_);
    if (state() <= S_CLOSING) {
        if (unsafe) st_.mark_safe();
        return ret;
    }
    if (!unsafe) st_.mark_unsafe();
    log_fatal << "State transfer request failed unrecoverably: " << -ret << " ("
              << ::strerror(int(-ret)) << "). Most likely "
              << "it is due to inability to communicate with the "
              << "cluster primary component. Restart required.";
    abort();
}

long ReplicatorSMM::request_state_transfer(void* const recv_ctx, const xelt_uuid_t& group_uuid,
                                           xelt_seqno_t const group_seqno,
                                           const void* const sst_req,
                                           ssize_t const sst_req_len)
{
    std::unique_ptr<StateRequest> req(
        prepare_state_request(sst_req, sst_req_len, group_uuid, group_seqno));
    // "none" asks for no data either: the group's position is this node's at once, and
    // the donor answers it with a JOIN and nothing else.
    bool const trivial = trivial_sst(sst_req, sst_req_len) ||
                         (sst_req_len == 5 && std::memcmp(sst_req, "none", 5) == 0);

    ov::Lock lock(sst_mutex_);

    // A failed snapshot's mark still stands: this transfer takes it over, so that it is
    // lifted once, when a state is installed.
    bool unsafe      = sst_unsafe_held_;
    sst_unsafe_held_ = false;
    if (!unsafe && !trivial && sst_req_len > 0) {
        st_.mark_unsafe();
        unsafe = true;
    }
    sst_state_  = SST_WAIT;
    sst_stored_ = false;

    long const ret = send_state_request(req, unsafe, [&] {
        return prepare_state_request(sst_req, sst_req_len, group_uuid, group_seqno);
    });
    if (ret < 0) {
        finish_ist_receiver();
        return ret;
    }

    shift_to(S_JOINING);
    trovel_.seqno_reset(to_ov(group_uuid), group_seqno);

    if (sst_req_len > 0) {
        if (trivial) {
            sst_uuid_  = group_uuid;
            sst_seqno_ = group_seqno;
        } else {
            while (!sst_stored_) lock.wait(sst_cond_);
        }

        if (sst_state_ == SST_CANCELED) {
            if (!unsafe) st_.mark_unsafe();
            close();
            return -ECANCELED;
        }

        if (sst_state_ == SST_FAILED) {
            // The server did not install a state: nothing can be applied on top of it.
            // The saved state stays unsafe and the group learns of the failure.  The
            // node holds no state until a later transfer brings one: its monitors stand
            // at the group position, so that the write sets that follow are given up in
            // order and nothing waits on the gap below it, and the next primary view
            // asks for a whole snapshot again.
            int const rcode = sst_rcode_ < 0 ? sst_rcode_ : -EREMCHG;
            log_error << "State transfer failed: " << rcode << " (" << ::strerror(-rcode)
                      << "), incremental transfer skipped";
            finish_ist_receiver();
            update_state_uuid(XELT_UUID_UNDEFINED, -1);
            apply_monitor_.set_initial_position(-1);
            apply_monitor_.set_initial_position(group_seqno);
            if (co_mode_ != CommitOrder::BYPASS) {
                commit_monitor_.set_initial_position(-1);
                commit_monitor_.set_initial_position(group_seqno);
            }
            sst_unsafe_held_ = unsafe;
            try {
                group_->join(rcode);
            } catch (const ov::Exception& e) {
                log_error << "Failed to JOIN the cluster after SST: " << e.what();
            }
            return rcode;
        }

        if (!uuid_equal(sst_uuid_, group_uuid)) {
            log_fatal << "Application received wrong state: " << "\n\tReceived: "
                      << to_ov(sst_uuid_) << "\n\tRequired: " << to_ov(group_uuid);
            sst_state_ = SST_FAILED;
            log_fatal << "Application state transfer failed. This is "
                      << "unrecoverable condition, restart required.";
            st_.set(sst_uuid_, sst_seqno_, safe_to_bootstrap_);
            if (unsafe) st_.mark_safe();
            abort();
        }

        // A server that kept its own state names its last commit; write sets after it
        // that committed nothing (refused by certification) have passed this node all
        // the same, and the incremental transfer starts after them.  The monitors
        // cannot go back below them: they would wait for numbers long given up.
        xelt_seqno_t const held = apply_monitor_.last_left();
        if (uuid_equal(sst_uuid_, state_uuid_) && sst_seqno_ < held) {
            log_info << "The server kept its state at " << sst_seqno_
                     << ", below this node's position " << held << ", which stays";
            sst_seqno_ = held;
        }

        update_state_uuid(sst_uuid_, sst_seqno_);
        apply_monitor_.set_initial_position(-1);
        apply_monitor_.set_initial_position(sst_seqno_);
        if (co_mode_ != CommitOrder::BYPASS) {
            commit_monitor_.set_initial_position(-1);
            commit_monitor_.set_initial_position(sst_seqno_);
        }
        log_debug << "Installed new state: " << state_uuid_str_ << ":" << sst_seqno_;
    }

    if (unsafe) st_.mark_safe();

    if (req->ist_len() > 0) {
        xelt_seqno_t const last_left = apply_monitor_.last_left();
        if (sst_state_ > SST_JOIN_SENT || state() != S_JOINING || group_seqno <= last_left) {
            finish_ist_receiver();
        } else if (ist_prepared_ && ist_receiver_.first_seqno() <= last_left) {
            // The server kept a state beyond the position this node asked the stream
            // from: the saved position was behind the data.  The write sets up to the
            // server's position would wait in the monitors for numbers long left.
            xelt_seqno_t const asked = ist_receiver_.first_seqno() - 1;
            finish_ist_receiver();
            st_.set(state_uuid_, last_left, safe_to_bootstrap_);
            log_fatal << "The server's state is at " << last_left << ", beyond the position "
                      << asked << " this node asked the incremental transfer from (its "
                      << "saved position was behind its data). The server's position is "
                      << "saved; restart required.";
            abort();
        } else {
            log_info << "Receiving IST: " << (group_seqno - last_left) << " writesets, seqnos "
                     << last_left << "-" << group_seqno;
            ist_receiver_.ready();
            recv_IST(recv_ctx);
            if (ist_prepared_) {
                ist_prepared_ = false;
                sst_seqno_    = ist_receiver_.finished();
            }
            apply_monitor_.drain(sst_seqno_);
            log_info << "IST received: " << state_uuid_str_ << ":" << sst_seqno_;
        }
    }

    clear_saved_seqno();
    return 0;
}

void ReplicatorSMM::recv_IST(void* const recv_ctx)
{
    TrxHandle* trx   = nullptr;
    bool       first = true;
    try {
        for (;;) {
            trx = nullptr;
            if (ist_receiver_.recv(&trx) != 0) return;
            if (trx->global_seqno() <= apply_monitor_.last_left()) {
                // It would wait in the monitors for ever.
                ov_throw_error(EINVAL) << "write set " << trx->global_seqno()
                                       << " is at or below this node's position "
                                       << apply_monitor_.last_left();
            }

            if (first) {
                // From here on the saved position no longer describes the data.
                first = false;
                clear_saved_seqno();
            }

            {
                TrxHandleLock lock(*trx);
                trx->verify_checksum();
                if (trx->depends_seqno() == -1) {
                    apply_monitor_.self_cancel(ApplyOrder(*trx));
                    if (co_mode_ != CommitOrder::BYPASS) {
                        commit_monitor_.self_cancel(CommitOrder(*trx, co_mode_));
                    }
                } else {
                    trx->shift_to(TrxHandle::S_REPLICATING);
                    trx->shift_to(TrxHandle::S_CERTIFYING);
                    apply_trx(recv_ctx, trx);
                }
            }
            trx->unref();
        }
    } catch (const ov::Exception& e) {
        log_fatal << "receiving IST failed, node restart required: " << e.what();
        if (trx != nullptr) log_fatal << "failed trx: " << *trx;
        if (ist_receiver_.current_seqno() == ist_receiver_.first_seqno()) {
            // Nothing of the stream arrived, so none of it was applied by any loop: the
            // state is whole at its position, from which a restart asks again.
            st_.set(state_uuid_, apply_monitor_.last_left(), safe_to_bootstrap_);
        } else {
            st_.mark_corrupt();
        }
        abort();
    }
}

xelt_status_t ReplicatorSMM::sst_received(const xelt_gtid_t& state_id, const void*, size_t,
                                          int const rcode)
{
    if (rcode == -ECANCELED) {
        log_info << "SST request was cancelled";
    } else {
        log_info << "SST received: " << to_ov(state_id.uuid) << ":" << state_id.seqno;
    }

    ov::Lock lock(sst_mutex_);
    if (rcode == -ECANCELED) {
        sst_state_ = SST_CANCELED;
    } else if (rcode < 0) {
        sst_state_ = SST_FAILED;
    }
    sst_uuid_   = state_id.uuid;
    sst_seqno_  = rcode == 0 ? state_id.seqno : xelt_seqno_t(-1);
    sst_rcode_  = rcode;
    sst_stored_ = true;
    sst_cond_.signal();

    State const s = state();
    if (s != S_CONNECTED && s != S_JOINING) {
        log_error << "not JOINING when sst_received() called, state: " << s;
        return XELT_CONN_FAIL;
    }
    return XELT_OK;
}

// ------------------------------------------------------------------------ the donor

xelt_seqno_t ReplicatorSMM::donate_sst(void* const recv_ctx, const StateRequest& streq,
                                       const xelt_gtid_t& state_id, bool const bypass)
{
    int const err = sst_donate_cb_(app_ctx_, recv_ctx, streq.sst_req(), size_t(streq.sst_len()),
                                   &state_id, nullptr, 0, bypass);
    xelt_seqno_t const ret = err != 0 ? xelt_seqno_t(-ECANCELED) : state_id.seqno;
    if (ret < 0) {
        log_error << "SST " << (bypass ? "bypass " : "") << "failed: " << err;
    }
    return ret;
}

void ReplicatorSMM::process_state_req(void* const recv_ctx, const void* const req,
                                      size_t const req_size, xelt_seqno_t const seqno_l,
                                      xelt_seqno_t const donor_seq)
{
    // Leaves the slot on every way out, an unreadable request's included.
    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();

    drain_monitors(donor_seq);
    shift_to(S_DONOR);

    xelt_seqno_t rcode    = 0;
    bool         join_now = true;

    try {
        std::unique_ptr<StateRequest> streq;
        if (is_state_request_v1(req, int64_t(req_size))) {
            streq.reset(new StateRequest_v1(req, int64_t(req_size)));
        } else {
            streq.reset(new StateRequest_v0(req, int64_t(req_size)));
        }

        std::string const req_str = sst_text(*streq);
        bool const        skip    = trivial_sst(streq->sst_req(), ssize_t(streq->sst_len())) ||
                          req_str == "none";
        bool const has_sst = streq->sst_len() > 0;

        IST_request istr;
        bool        ist = false;
        if (!skip && streq->ist_len() > 0) {
            get_ist_request(streq.get(), &istr);
            ist = true;
        }
        if (!skip) {
            log_info << "Serving state request: snapshot method '" << req_str
                     << "', joiner " << (ist ? ist::hide_token(istr.peer_) : std::string("unknown"));
        }

        bool fall_back = !skip;
        if (!skip && ist && uuid_equal(istr.uuid_, state_uuid_)) {
            {
                std::ostringstream text;
                text << istr;
                log_info << "IST request: " << ist::hide_token(text.str());
            }
            // The position comes from the network: one past the last seqno there is
            // or below the first is no request.
            if (istr.last_applied_ < -1 || istr.last_applied_ == INT64_MAX) {
                ov_throw_error(EINVAL) << "IST request with an impossible last applied seqno "
                                       << istr.last_applied_;
            }
            xelt_seqno_t const first = istr.last_applied_ + 1;
            // Released on every way out unless a sender took it.
            struct Pin {
                trovel::Trovel& cache;
                bool            held;
                ~Pin()
                {
                    if (held) cache.seqno_unlock();
                }
            } pin{trovel_, false};
            try {
                trovel_.seqno_lock(first);
                pin.held = true;
            } catch (const ov::NotFound&) {
                log_info << "IST first seqno " << first
                         << " not found from cache, falling back to SST";
                if (!has_sst) {
                    log_info << "IST canceled because the donor seqno had moved forward, "
                                "but the SST request was not prepared by the joiner node.";
                    rcode     = -ENODATA;
                    fall_back = false;
                }
            }
            if (pin.held) {
                fall_back = false;
                if (has_sst) {
                    xelt_gtid_t const sid = {istr.uuid_, istr.last_applied_};
                    rcode                 = donate_sst(recv_ctx, *streq, sid, true);
                    join_now              = false;
                }
                if (rcode >= 0) {
                    try {
                        // Returns at once: the sender connects to the joiner in its own
                        // thread, so this ordered handling never waits on the joiner.
                        ist_senders_.run(config_, istr.peer_, first, cc_seqno_,
                                         protocol_version_.load());
                        pin.held = false; // the sender's now
                    } catch (const ov::Exception& e) {
                        // The pin stays with this flow when the sender did not start.
                        log_error << "IST failed: " << e.what();
                        rcode = -xelt_seqno_t(e.get_errno() ? e.get_errno() : EIO);
                    }
                } else {
                    log_error << "Failed to bypass SST";
                }
            }
        }

        if (fall_back) {
            if (has_sst) {
                xelt_gtid_t const sid = {state_uuid_, donor_seq};
                rcode                 = donate_sst(recv_ctx, *streq, sid, false);
                join_now              = false;
            } else {
                log_warn << "SST request is null, SST canceled.";
                rcode = -ECANCELED;
            }
        }
    } catch (const ov::Exception& e) {
        // A request that does not read cannot be served; the joiner learns of it by
        // the JOIN and this node goes on.
        log_error << "Failed to read state transfer request: " << e.what();
        rcode    = -xelt_seqno_t(e.get_errno() ? e.get_errno() : EINVAL);
        join_now = true;
    } catch (const std::exception& e) {
        log_error << "Failed to serve state transfer request: " << e.what();
        rcode    = -EINVAL;
        join_now = true;
    } catch (...) {
        // A failed lookup in a value from the network (ov::NotSet, ov::NotFound).
        log_error << "Failed to serve state transfer request: a part of it is missing";
        rcode    = -EINVAL;
        join_now = true;
    }

    slot.leave();

    if (rcode < 0 || join_now) {
        xelt_seqno_t const seqno = rcode < 0 ? rcode : donor_seq;
        group_->join(seqno);
    }
}

} // namespace orvane

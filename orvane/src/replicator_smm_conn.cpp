// Connection, the receive loop and the group's control actions: configuration changes,
// JOIN, SYNC, pause and resume, desync and resync, the end of a donated snapshot.
#include "replicator_smm.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane_info.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "ov_uuid.hpp"

namespace orvane {

using detail::to_ov;
using detail::uuid_equal;

namespace {



} // namespace

xelt_status_t ReplicatorSMM::connect(const std::string& cluster_name,
                                     const std::string& cluster_url,
                                     const std::string& state_donor, bool const bootstrap)
{
    sst_donor_ = state_donor;
    service_thd_.reset();
    sst_req_seqno_l_ = -1; // local seqnos count within one connection

    xelt_seqno_t const seqno = apply_monitor_.last_left();
    xelt_uuid_t const  uuid  = seqno >= 0 ? state_uuid_ : XELT_UUID_UNDEFINED;

    log_info << "Setting initial position to " << to_ov(uuid) << ':' << seqno;

    if ((bootstrap || cluster_url == "tessel://") && !safe_to_bootstrap_) {
        log_error << "It may not be safe to bootstrap the cluster from this node. "
                  << "It was not the last one to leave the cluster and may "
                  << "not contain all the updates. To force cluster bootstrap "
                  << "with this node, edit the orvstate.dat file manually and "
                  << "set safe_to_bootstrap to 1 .";
        return XELT_NODE_FAIL;
    }

    ssize_t ret = vexa_.set_initial_position(uuid, seqno);
    if (ret != 0) {
        log_error << "vexa init failed:" << ::strerror(int(-ret));
        return XELT_NODE_FAIL;
    }

    ret = vexa_.connect(cluster_name, cluster_url, bootstrap);
    if (ret != 0) {
        log_error << "vexa connect failed: " << ::strerror(int(-ret));
        return XELT_NODE_FAIL;
    }

    shift_to(S_CONNECTED);
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::close()
{
    if (ist_prepared_) {
        ist_prepared_ = false;
        sst_seqno_    = ist_receiver_.finished();
    }
    if (state() != S_CLOSED) group_->close();
    return XELT_OK;
}

xelt_status_t ReplicatorSMM::async_recv(void* const recv_ctx)
{
    if (state() == S_CLOSED || state() == S_CLOSING) {
        log_error << "async recv cannot start, provider in closed/closing state";
        return XELT_FATAL;
    }

    ++receivers_;
    ActionSource* none = nullptr;
    as_.compare_exchange_strong(none, &vexa_as_); // every loop reads the same source
    ActionSource* const source = as_.load();

    bool          exit_loop = false;
    xelt_status_t retval    = XELT_OK;

    try {
        while (state() != S_CLOSING) {
            ssize_t rc;
            while ((rc = source->process(recv_ctx, exit_loop)) == -ECANCELED) {
                recv_IST(recv_ctx);
                ov::sleep_for(ov::datetime::Period(10 * 1000 * 1000)); // 10 ms
            }

            if (rc <= 0) {
                retval = XELT_CONN_FAIL;
                if (rc == -ENOTRECOVERABLE) {
                    st_.mark_corrupt();
                    retval = XELT_FATAL;
                }
                break;
            }

            if (exit_loop) {
                if (--receivers_ > 0) {
                    log_info << "Slave thread exiting on request.";
                    log_debug << "Slave thread exit. Return code: " << XELT_OK;
                    return XELT_OK; // this loop's count is already dropped
                }
                ++receivers_;
                log_warn << "Refusing exit for the last slave thread.";
            }
        }
    } catch (...) {
        // The loop's count must drop whatever ended it, or the last loop would never
        // close the replicator.
        receive_loop_ended(recv_ctx, XELT_CONN_FAIL);
        throw;
    }

    receive_loop_ended(recv_ctx, retval);
    log_debug << "Slave thread exit. Return code: " << retval;
    return retval;
}

void ReplicatorSMM::receive_loop_ended(void* const recv_ctx, xelt_status_t const retval)
{
    if (--receivers_ > 0) return;

    if (state() != S_CLOSING) {
        if (retval != XELT_OK) {
            xelt_view_info_t* const view = orvane_view_info_create(nullptr, false);
            if (view != nullptr) {
                void*  req     = nullptr;
                size_t req_len = 0;
                (void)view_cb_(app_ctx_, recv_ctx, view, nullptr, 0, &req, &req_len);
                std::free(req);
                std::free(view);
            }
        } else {
            log_warn << "Broken shutdown sequence, provider state: " << state()
                     << ", retval: " << retval;
        }
        shift_to(S_CLOSING);
    }
    shift_to(S_CLOSED);
}

void ReplicatorSMM::cancel_action(xelt_seqno_t const seqno_l, bool const conf)
{
    if (seqno_l > 0) {
        try {
            local_monitor_.self_cancel(LocalOrder(seqno_l));
        } catch (const std::exception& e) {
            log_error << "Failed to cancel local slot " << seqno_l << ": " << e.what();
        }
    }
    if (conf) (void)group_->resume_recv();
}

void ReplicatorSMM::drain_monitors(xelt_seqno_t const upto)
{
    apply_monitor_.drain(upto);
    if (co_mode_ != CommitOrder::BYPASS) commit_monitor_.drain(upto);
}

void ReplicatorSMM::place_monitors(xelt_seqno_t const seqno)
{
    // On a monitor already positioned, set_initial_position waits for seqno to leave:
    // a position this node never applied up to would be waited for for ever, and one
    // below its own would not be taken.  Everything ordered before has left (drained).
    if (apply_monitor_.last_left() != seqno) apply_monitor_.set_initial_position(-1);
    apply_monitor_.set_initial_position(seqno);
    if (co_mode_ == CommitOrder::BYPASS) return;
    if (commit_monitor_.last_left() != seqno) commit_monitor_.set_initial_position(-1);
    commit_monitor_.set_initial_position(seqno);
}

void ReplicatorSMM::update_incoming_list(const xelt_view_info_t& view)
{
    size_t len = view.memb_num > 0 ? size_t(view.memb_num - 1) : 0;
    for (int i = 0; i < view.memb_num; ++i) len += std::strlen(view.members[i].incoming);

    ov::Lock lock(incoming_mutex_);
    incoming_list_.clear();
    incoming_list_.reserve(len);
    for (int i = 0; i < view.memb_num; ++i) {
        if (i > 0) incoming_list_ += ',';
        incoming_list_ += view.members[i].incoming;
    }
}

std::string ReplicatorSMM::incoming_list() const
{
    ov::Lock lock(incoming_mutex_);
    return incoming_list_;
}

void ReplicatorSMM::establish_protocol_versions(int const proto_ver)
{
    struct Versions {
        int trx, str, rs;
    };
    static const Versions table[] = {
        {1, 0, 1}, {1, 1, 1}, {2, 1, 1}, {2, 1, 1}, {3, 1, 1},
        {3, 2, 1}, {3, 2, 1}, {3, 2, 2}, {4, 2, 2},
    };
    if (proto_ver < 1 || proto_ver > MAX_PROTO_VER) {
        log_fatal << "Configuration change resulted in an unsupported protocol version: "
                  << proto_ver << ". Can't continue.";
        abort();
    }
    const Versions& v = table[proto_ver - 1];
    fields_.set_protocol(v.trx, v.rs);
    str_proto_ver_    = v.str;
    protocol_version_ = proto_ver;
    log_info << "REPL Protocols: " << proto_ver << " (" << v.trx << ", " << v.str << ")";
}

void ReplicatorSMM::process_conf_change(void* const recv_ctx, const xelt_view_info_t& view_in,
                                        int const repl_proto, State const next_state,
                                        xelt_seqno_t const seqno_l)
{
    update_incoming_list(view_in);

    if (sst_state() == SST_CANCELED) {
        // A cancelled transfer skips configuration changes; its slot is not ours to
        // hold back.
        LocalSlot skipped(local_monitor_, seqno_l);
        (void)group_->resume_recv();
        return;
    }

    // Delivery resumes on every way out, the failing ones included.
    struct Resume {
        VexaI& v;
        ~Resume() { (void)v.resume_recv(); }
    } resume{*group_};

    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();

    xelt_seqno_t const upto = cert_.position();
    if (view_in.status == XELT_VIEW_PRIMARY) safe_to_bootstrap_ = (view_in.memb_num == 1);

    drain_monitors(upto);

    if (view_in.my_idx >= 0 && view_in.my_idx < view_in.memb_num) {
        uuid_ = view_in.members[view_in.my_idx].id;
    }

    const xelt_uuid_t& group_uuid  = view_in.state_id.uuid;
    xelt_seqno_t const group_seqno = view_in.state_id.seqno;

    bool const st_required = state_transfer_required(view_in);
    if (st_required) {
        log_info << "State transfer required: " << "\n\tGroup state: " << to_ov(group_uuid)
                 << ":" << group_seqno << "\n\tLocal state: " << to_ov(state_uuid_) << ":"
                 << apply_monitor_.last_left();
        if (state() != S_CONNECTED) shift_to(S_CONNECTED);
    }

    if (view_in.view >= 0) establish_protocol_versions(repl_proto);

    // The server sees this node's own conclusion.
    xelt_view_info_t& view = const_cast<xelt_view_info_t&>(view_in);
    view.state_gap         = st_required;

    void*  app_req     = nullptr;
    size_t app_req_len = 0;
    struct FreeReq {
        void*& p;
        ~FreeReq() { std::free(p); }
    } free_req{app_req};

    if (view_cb_(app_ctx_, recv_ctx, &view, nullptr, 0, &app_req, &app_req_len) !=
        XELT_CB_SUCCESS) {
        log_fatal << "View callback failed. This is unrecoverable, "
                  << "restart required.";
        slot.leave();
        abort();
    }

    if (st_required && app_req_len == 0 && !uuid_equal(state_uuid_, group_uuid)) {
        log_fatal << "Local state UUID " << to_ov(state_uuid_)
                  << " is different from group state UUID " << to_ov(group_uuid)
                  << ", and SST request is null: restart required.";
        slot.leave();
        abort();
    }

    if (view.view >= 0) {
        cert_.assign_initial_position(group_seqno, fields_.trx_version());

        xelt_seqno_t const last_left = apply_monitor_.last_left();
        if (last_left > 0) service_thd_.release_seqno(last_left);
        service_thd_.flush();

        cc_seqno_ = group_seqno;

        // "none": the server needs no data and takes the group's state as it is.  A node
        // the group counts as needing state still asks for a transfer, one that moves
        // no data: only so does the group make it a joiner whose JOIN it accepts, and
        // only a JOINED node is let to SYNCED.
        bool const no_transfer =
            app_req_len == 5 && std::memcmp(app_req, "none", 5) == 0;
        bool adopt = false;
        bool transfer = false;
        if (st_required) {
            transfer = true;
        } else if (no_transfer || view.view == 1) {
            adopt = true;
        }

        if (transfer) {
            long const ret =
                request_state_transfer(recv_ctx, group_uuid, group_seqno, app_req,
                                       ssize_t(app_req_len));
            if ((ret < 0 || sst_state() == SST_CANCELED) && state() == S_JOINING) {
                shift_to(S_CONNECTED);
            }
        } else {
            if (adopt) {
                update_state_uuid(group_uuid, group_seqno);
                trovel_.seqno_reset(to_ov(group_uuid), group_seqno);
                place_monitors(group_seqno);
            }

            // The next state the group gives.  From DONOR only JOINED is an allowed
            // change; JOINING and SYNCED wait for the JOIN that ends the donation.
            State const s = state();
            if (s == S_CONNECTED) {
                switch (next_state) {
                case S_JOINING:
                case S_JOINED:
                case S_DONOR: shift_to(next_state); break;
                case S_SYNCED:
                    shift_to(S_SYNCED);
                    synced_cb_(app_ctx_);
                    break;
                default: log_debug << "next_state " << next_state; break;
                }
            } else if (s == S_DONOR) {
                if (next_state == S_JOINED) {
                    shift_to(S_JOINED);
                } else if (next_state != S_DONOR) {
                    log_debug << "next_state " << next_state;
                }
            }

            st_.set(state_uuid_, -1, safe_to_bootstrap_);
        }

        if (sst_state() == SST_WAIT && state() == S_JOINING) {
            try {
                group_->join(sst_seqno_);
                sst_state_ = SST_JOIN_SENT;
            } catch (const ov::Exception&) {
                log_error << "Failed to JOIN the cluster after SST";
            }
        }
        slot.leave();
        return;
    }

    if (next_state == S_CLOSING && !uuid_equal(state_uuid_, XELT_UUID_UNDEFINED)) {
        st_.set(state_uuid_, apply_monitor_.last_left(), safe_to_bootstrap_);
    }

    if (next_state == S_CLOSING || next_state == S_CONNECTED) {
        shift_to(next_state);
        slot.leave();
        return;
    }

    log_fatal << "Internal error: unexpected next state for " << "non-prim: " << next_state
              << ". Restart required.";
    slot.leave();
    abort();
}

void ReplicatorSMM::process_join(xelt_seqno_t const seqno_j, xelt_seqno_t const seqno_l)
{
    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();
    drain_monitors(cert_.position());

    // A failed transfer's JOIN can reach the group late: sent while this node was cut
    // off, it goes out again in the next primary view, after which this node may
    // already have asked again.  One ordered before the request of the transfer in
    // progress ends an earlier transfer and says nothing about this one.
    if (seqno_l < sst_req_seqno_l_.load() && (seqno_j < 0 || state() == S_JOINING)) {
        log_warn << "JOIN " << seqno_j
                 << (seqno_j < 0 ? std::string(" (") + ::strerror(int(-seqno_j)) + ")" : "")
                 << " was ordered before the state request of the transfer in progress "
                 << "(local seqno " << seqno_l << " < " << sst_req_seqno_l_.load()
                 << "): it ends an earlier transfer. Ignoring.";
        slot.leave();
        return;
    }
    if (seqno_j < 0 && state() == S_JOINING) {
        log_fatal << "Failed to receive state transfer: " << seqno_j << " ("
                  << ::strerror(int(-seqno_j)) << "), need to restart.";
        abort();
    }
    if (seqno_j < 0 && sst_state() == SST_FAILED && state() == S_CONNECTED) {
        // The group's echo of this node's own failed transfer: it has no state to be
        // JOINED with, and asks again at the next primary view.
        log_info << "State transfer failed: " << seqno_j << " ("
                 << ::strerror(int(-seqno_j)) << "), waiting for the next configuration "
                 << "to request it again";
        slot.leave();
        return;
    }
    shift_to(S_JOINED);
    sst_state_ = SST_NONE;
    // Joined: a donor that still comes to this node's incremental transfer listener
    // may now be refused (ist.hpp, close_listener()).
    ist_receiver_.close_listener();
    slot.leave();
}

void ReplicatorSMM::process_sync(xelt_seqno_t const seqno_l)
{
    LocalSlot slot(local_monitor_, seqno_l);
    slot.enter();
    drain_monitors(cert_.position());
    shift_to(S_SYNCED);
    synced_cb_(app_ctx_);
    slot.leave();
}

xelt_seqno_t ReplicatorSMM::pause()
{
    xelt_seqno_t const seqno_l = vexa_.local_sequence();
    local_monitor_.enter(LocalOrder(seqno_l));
    pause_seqno_ = seqno_l;

    drain_monitors(cert_.position());

    xelt_seqno_t const position = apply_monitor_.last_left();
    st_.set(state_uuid_, position, safe_to_bootstrap_);
    log_info << "Provider paused at " << to_ov(state_uuid_) << ":" << position << " ("
             << pause_seqno_ << ")";
    return position;
}

void ReplicatorSMM::resume()
{
    if (pause_seqno_ == -1) {
        log_warn << "tried to resume unpaused provider";
        return;
    }
    st_.set(state_uuid_, -1, safe_to_bootstrap_);
    log_info << "resuming provider at " << pause_seqno_;
    xelt_seqno_t const seqno_l = pause_seqno_;
    pause_seqno_               = -1;
    local_monitor_.leave(LocalOrder(seqno_l));
    log_info << "Provider resumed.";
}

void ReplicatorSMM::desync()
{
    vexa_seqno_t  seqno_l = -1;
    ssize_t const ret     = vexa_.desync(&seqno_l);

    if (seqno_l > 0) {
        LocalOrder const lo(seqno_l);
        if (ret == 0) {
            local_monitor_.enter(lo);
            if (state() != S_DONOR) shift_to(S_DONOR);
            local_monitor_.leave(lo);
            return;
        }
        if (ret != -EAGAIN) local_monitor_.self_cancel(lo);
    }
    if (ret != 0) ov_throw_error(int(-ret)) << "Node desync failed.";
}

void ReplicatorSMM::resync()
{
    // In BYPASS mode the commit monitor stays unpositioned: the apply monitor's
    // position is what this node has committed.
    group_->join(last_committed());
}

xelt_status_t ReplicatorSMM::sst_sent(const xelt_gtid_t& state_id, int const rcode)
{
    xelt_seqno_t seqno = rcode != 0 ? xelt_seqno_t(rcode) : state_id.seqno;
    if (seqno >= 0 && !uuid_equal(state_id.uuid, state_uuid_)) seqno = -EREMCHG;

    if (state() != S_DONOR) {
        log_error << "sst sent called when not SST donor, state " << state();
        if (state() == S_CONNECTED) {
            // A non-primary view moved the donor on before its snapshot ended: the group
            // still counts it a donor, and takes it back only on its JOIN.  The service
            // keeps a JOIN it cannot send now and sends it again at the next primary
            // view that finds this node a donor; in a primary view it has already seen
            // the JOIN goes out at once.  Only marking it due would miss a primary view
            // that the service saw before this call.
            try {
                group_->join(seqno);
            } catch (const ov::Exception& e) {
                log_error << "failed to recover from DONOR state: " << e.what();
            }
        }
        return XELT_CONN_FAIL;
    }

    try {
        group_->join(seqno);
    } catch (const ov::Exception& e) {
        log_error << "failed to recover from DONOR state: " << e.what();
        return XELT_CONN_FAIL;
    }
    return XELT_OK;
}

} // namespace orvane

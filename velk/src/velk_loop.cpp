/*
 * Receives one action at a time, acts on its type and gives its buffer back by the route that type
 * needs. Configurations go to handle_conf(), which either sets left_ to end the loop or requests
 * state and joins. last_applied_ starts from the group position at the join and then follows the
 * ordered actions.
 */
#include "velk_loop.hpp"

#include <cerrno>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace velk {

Arbitrator::Arbitrator(orvane::VexaI& group, Release const release, std::string sst,
                       std::string donor)
    : group_(group), release_(release), sst_(std::move(sst)), donor_(std::move(donor)),
      last_applied_(-1), left_(false)
{}

void Arbitrator::handle_conf(const vexa_action& act)
{
    // The size is compared as signed, so a negative one is refused too, before the buffer is read.
    if (act.size < ssize_t(sizeof(vexa_act_conf))) {
        log_error << "Malformed configuration action of " << act.size << " bytes";
        return;
    }
    const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(act.buf);
    log_info << "New configuration " << conf->conf_id << ": " << conf->memb_num
             << " members, position " << conf->seqno << ", this node "
             << vexa_node_state_to_str(conf->my_state);

    // A negative id with members and a valid own index is not a leave: the next check ignores it
    // and the loop goes on.
    if (conf->conf_id < 0 && (conf->memb_num == 0 || conf->my_idx < 0)) {
        left_ = true;
        return;
    }
    if (conf->conf_id < 0 || conf->my_state != VEXA_NODE_STATE_PRIM) return;

    // This node lacks the group's state, which it never holds: it asks once, as the
    // group expects of every joiner, and joins at the group position.
    vexa_seqno_t  seqno_l = -1;
    // The length includes the terminating zero: "trivial" is sent as 8 bytes.
    ssize_t const ret     = group_.request_state_transfer(
        0, sst_.c_str(), ssize_t(sst_.size() + 1), donor_, OV_UUID_NIL, -1, &seqno_l);
    if (ret < 0) {
        log_error << "Requesting state transfer failed: " << ret << " ("
                  << ::strerror(int(-ret)) << ")";
        return;
    }
    log_info << "Requesting state transfer: success, donor: " << ret;
    // After joining at 40, an ordered action at 40 is not reported, but one at 41 is.
    last_applied_ = conf->seqno;
    try {
        group_.join(conf->seqno);
    } catch (const ov::Exception& e) {
        log_error << "Failed to JOIN the group: " << e.what();
    }
}

long Arbitrator::run()
{
    while (!left_) {
        // The null buffer lets the failure path tell whether there is anything to free.
        vexa_action   act = {nullptr, 0, -1, -1, VEXA_ACT_ERROR};
        ssize_t const rc  = group_.recv(act);
        if (rc <= 0) {
            if (act.buf != nullptr) release_.heap(const_cast<void*>(act.buf));
            // A closed connection counts as a normal end, hence 0.
            return rc == -ENOTCONN ? 0 : long(rc);
        }

        switch (act.type) {
        case VEXA_ACT_TORDERED:
            release_.cache(release_.ctx, const_cast<void*>(act.buf));
            if (act.seqno_g > last_applied_) {
                last_applied_ = act.seqno_g;
                ssize_t const r = group_.set_last_applied(last_applied_);
                if (r < 0 && r != -EAGAIN) {
                    log_warn << "Failed to report last applied " << last_applied_ << ": " << r;
                }
            }
            break;
        case VEXA_ACT_STATE_REQ:
            release_.cache(release_.ctx, const_cast<void*>(act.buf));
            log_info << "Refusing a state donation: an arbitrator holds no data";
            try {
                group_.join(-ECANCELED);
            } catch (const ov::Exception& e) {
                log_error << "Failed to refuse the donation: " << e.what();
            }
            break;
        case VEXA_ACT_CONF:
            handle_conf(act);
            // Freed only now, because handle_conf() reads the configuration in place.
            release_.heap(const_cast<void*>(act.buf));
            (void)group_.resume_recv();
            break;
        default: release_.heap(const_cast<void*>(act.buf)); break;
        }
    }
    return 0;
}

} // namespace velk

/*
 * Takes one delivered action at a time from the group service, decodes what its type requires and
 * hands it to the replicator. Control runs from process(), which receives and counts, through
 * dispatch(), which picks the handler, to release(), which disposes of the buffer whether the
 * handler returned or threw. A decoding step that fails before the handler is reached tells the
 * replicator about the action's local seqno first, then throws. Receive loops share the borrowed
 * services and the two counters; the action itself lives on the stack of its own process() call.
 */
#include "vexa_action_source.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvane_info.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_serialize.hpp"
#include "replicator.hpp"

namespace orvane {

// The value is given in the class; this definition provides storage, which is needed if code binds
// a reference to the constant.
const ssize_t VexaActionSource::INCONSISTENCY_CODE;

VexaActionSource::VexaActionSource(TrxHandle::SlavePool& trx_pool, VexaI& vexa,
                                   Replicator& replicator, trovel::Trovel& cache)
    : trx_pool_(trx_pool), vexa_(vexa), replicator_(replicator), trovel_(cache),
      received_(0), received_bytes_(0)
{}

VexaActionSource::~VexaActionSource() { log_info << trx_pool_; }

VexaActionTrx::VexaActionTrx(TrxHandle::SlavePool& pool, const vexa_action& act)
    : trx_(TrxHandle::New(pool))
{
    // A constructor that throws gets no destructor call, so the reference taken by New() has to be
    // dropped here or the handle would never return to the pool.
    try {
        trx_->unserialize(static_cast<const ov::byte_t*>(act.buf), size_t(act.size), 0);
        trx_->set_received(act.buf, act.seqno_l, act.seqno_g);
    } catch (...) {
        trx_->unref();
        throw;
    }
    // Locking comes last, so the failure path above has a reference to drop but no mutex to
    // unlock.
    trx_->lock();
}

VexaActionTrx::~VexaActionTrx()
{
    // Unlock before dropping the reference: the handle may be gone once unref() returns, and its
    // mutex with it.
    trx_->unlock();
    trx_->unref();
}

namespace {

// A configuration action whose records do not read.
class MalformedAction : public std::runtime_error {
public:
    explicit MalformedAction(const std::string& what) : std::runtime_error(what) {}
};

Replicator::State next_state(const vexa_act_conf& conf)
{
    // A non-primary record has two meanings, told apart by the node's own index: with my_idx 0 the
    // node is still a member and goes to S_CONNECTED, with -1 it is no longer listed and goes to
    // S_CLOSING.
    switch (conf.my_state) {
    case VEXA_NODE_STATE_NON_PRIM:
        return conf.my_idx >= 0 ? Replicator::S_CONNECTED : Replicator::S_CLOSING;
    case VEXA_NODE_STATE_PRIM: return Replicator::S_CONNECTED;
    case VEXA_NODE_STATE_JOINER: return Replicator::S_JOINING;
    case VEXA_NODE_STATE_DONOR: return Replicator::S_DONOR;
    case VEXA_NODE_STATE_JOINED: return Replicator::S_JOINED;
    case VEXA_NODE_STATE_SYNCED: return Replicator::S_SYNCED;
    default: break;
    }
    ov_throw_fatal << "unhandled vexa state: " << int(conf.my_state);
    return Replicator::S_DESTROYED; // not reached
}

} // namespace

// The 8-byte seqno a commit cut or a JOIN carries; a shorter action gives up its slot.
int64_t VexaActionSource::seqno_payload(const vexa_action& act)
{
    // The slot is cancelled here because the callers evaluate this as an argument: with a 4-byte
    // action the exception, carrying 8 and 4, leaves before process_commit_cut() or process_join()
    // is entered.
    if (act.size < ssize_t(sizeof(int64_t))) {
        replicator_.cancel_action(act.seqno_l, false);
        throw ov::SerializationException(sizeof(int64_t), size_t(act.size));
    }
    int64_t v;
    // Copied rather than read through a cast pointer, so the buffer needs no particular alignment.
    std::memcpy(&v, act.buf, sizeof(v));
    return v;
}

namespace {

// The view is released with free(), not delete, hence a deleter of its own for unique_ptr.
struct ViewFree {
    void operator()(xelt_view_info_t* v) const { std::free(v); }
};

} // namespace

void VexaActionSource::dispatch(void* const recv_ctx, const vexa_action& act,
                                bool& exit_loop)
{
    switch (act.type) {
    case VEXA_ACT_TORDERED: {
        std::unique_ptr<VexaActionTrx> trx;
        try {
            trx.reset(new VexaActionTrx(trx_pool_, act));
        } catch (const std::exception& e) {
            // The handle is still empty at this point, so the code below depends on this call
            // leaving by an exception.
            replicator_.unreadable_write_set(act, e);
        }
        try {
            trx->trx()->shift_to(TrxHandle::S_REPLICATING);
        } catch (...) {
            replicator_.cancel_action(act.seqno_l, false);
            throw;
        }
        // From here on the write set's slots are the replicator's to take and leave.
        replicator_.process_trx(recv_ctx, trx->trx());
        // Read while `trx` still holds the handle's lock and reference. The other action types
        // leave exit_loop as the caller set it.
        exit_loop = trx->trx()->exit_loop();
        break;
    }
    case VEXA_ACT_COMMIT_CUT:
        replicator_.process_commit_cut(seqno_payload(act), act.seqno_l);
        break;
    case VEXA_ACT_STATE_REQ:
        replicator_.process_state_req(recv_ctx, act.buf, size_t(act.size), act.seqno_l,
                                      act.seqno_g);
        break;
    case VEXA_ACT_CONF: {
        std::unique_ptr<xelt_view_info_t, ViewFree> view;
        Replicator::State                           next = Replicator::S_DESTROYED;
        const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(act.buf);
        // Two nested layers: the inner one sorts failures into fatal and malformed, the outer one
        // cancels the slot for either kind and passes the exception on. Once this block is left
        // normally, the slot is process_conf_change()'s concern.
        try {
            try {
                // Must precede next_state(), which reads fields of the record.
                if (act.size < ssize_t(sizeof(vexa_act_conf))) {
                    throw ov::SerializationException(sizeof(vexa_act_conf), size_t(act.size));
                }
                next = next_state(*conf);
                view.reset(orvane_view_info_create(
                    conf, conf->my_state == VEXA_NODE_STATE_PRIM, size_t(act.size)));
            } catch (const ov::Exception& e) {
                // Only an unknown node state is fatal; anything else is a record that
                // does not read.
                if (e.get_errno() == ENOTRECOVERABLE) throw;
                throw MalformedAction(e.what());
            } catch (const std::exception& e) {
                throw MalformedAction(e.what());
            }
            // Sits outside the inner try so that running out of memory is reported as ENOMEM and
            // not mistaken for a malformed record.
            if (!view) ov_throw_error(ENOMEM) << "Failed to allocate the view";
        } catch (...) {
            replicator_.cancel_action(act.seqno_l, true);
            throw;
        }
        replicator_.process_conf_change(recv_ctx, *view, conf->repl_proto_ver, next,
                                        act.seqno_l);
        // An id below 0 with no members is the node's own departure. The connection is closed
        // after the replicator has processed the change; `conf` is still readable because
        // process() releases the buffer after dispatch() ends.
        if (conf->conf_id < 0 && conf->memb_num == 0) {
            log_debug << "Received SELF-LEAVE. Closing connection.";
            vexa_.close();
        }
        break;
    }
    case VEXA_ACT_JOIN: replicator_.process_join(seqno_payload(act), act.seqno_l); break;
    case VEXA_ACT_SYNC: replicator_.process_sync(act.seqno_l); break;
    default:
        replicator_.cancel_action(act.seqno_l, false);
        ov_throw_fatal << "unrecognized action type: " << int(act.type);
    }
}

void VexaActionSource::release(const vexa_action& act)
{
    // How a buffer is given back depends on where it came from: state requests go to the cache,
    // while configuration, commit cut, join and sync buffers are heap memory.
    switch (act.type) {
    case VEXA_ACT_TORDERED: break; // the cache index's once certified
    case VEXA_ACT_STATE_REQ: trovel_.free(act.buf); break;
    default: std::free(const_cast<void*>(act.buf));
    }
}

ssize_t VexaActionSource::process(void* const recv_ctx, bool& exit_loop)
{
    // Starting with the ERROR type keeps a receive that fails without filling `act` from being
    // taken for an inconsistency below.
    vexa_action   act = {nullptr, 0, -1, -1, VEXA_ACT_ERROR};
    ssize_t const rc  = vexa_.recv(act);

    // Nothing was delivered, so there is no buffer to release and the counters stay as they are.
    if (rc <= 0) {
        return act.type == VEXA_ACT_INCONSISTENCY ? INCONSISTENCY_CODE : rc;
    }

    ++received_;
    received_bytes_ += rc;

    try {
        // A MalformedAction becomes a return code the receive loop can act on; other exceptions
        // reach the caller unchanged. Both paths release the buffer first.
        dispatch(recv_ctx, act, exit_loop);
    } catch (const MalformedAction& e) {
        // The group delivered what no member can have sent: this node can no longer
        // trust its view of the group.
        release(act);
        log_error << "Malformed configuration action: " << e.what();
        return INCONSISTENCY_CODE;
    } catch (...) {
        release(act);
        throw;
    }
    release(act);
    return rc;
}

} // namespace orvane

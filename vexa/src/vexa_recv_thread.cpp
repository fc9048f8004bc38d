// The connection's receive thread: drives the core, numbers what it passes on, applies
// configuration, state-transfer, JOIN, SYNC and flow-control actions to the connection,
// hands own ordered actions back to their senders and queues the rest for vexa_recv.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ov_abort.h"
#include "ov_date.hpp"
#include "ov_log.h"
#include "ov_pfs.hpp"
#include "ov_sleep.hpp"
#include "ov_thread.hpp"
#include "vexa_cache.hpp"
#include "vexa_conn.hpp"

namespace {

// Receives actions one at a time from the core and routes each by type until the connection
// closes. Handlers first update the connection's state, then give the action to pass_on, which
// numbers it and either wakes the local caller waiting for it or queues it for the appliers.
// Queueing may trigger flow control, and on a joiner also a throttle whose deadline,
// conn->timeout, limits the next receive. A negative handler result travels back to the loop,
// which closes the connection. Queue bookkeeping is guarded by the recv_q lock and flow-control
// state by fc_lock; where both are held, recv_q is locked first.
long long now_real() { return ov::datetime::Date::calendar().get_utc(); }

void pfs_thread(xelt_pfs_instr_ops_t op)
{
    // Loaded once, so the pointer that was tested is the pointer that is called even if another
    // thread changes the callback in between.
    ov_pfs_instr_cb_t const cb = pfs_instr_callback.load(std::memory_order_relaxed);
    if (cb != nullptr) {
        cb(XELT_PFS_INSTR_TYPE_THREAD, op, XELT_PFS_INSTR_TAG_RECEIVER_THREAD, nullptr, nullptr, nullptr);
    }
}

// 0: handled, the loop goes on; negative: the thread closes with it.
typedef long Result;

// Hands an own action to its waiting vexa_replv caller, the one whose record it names.
// True when one claimed it.
bool deliver_to_sender(vexa_conn_t* conn, const vexa_act_rcvd& rcvd, vexa_seqno_t l)
{
    // Only the head is examined, which relies on own actions coming back in the order they were
    // queued. Once a head was obtained, each path must either release it or pop it.
    vexa_repl_act** const slot = static_cast<vexa_repl_act**>(vexa_fifo_lite_get_head(conn->repl_q));
    if (slot == nullptr) return false;
    vexa_repl_act* const repl = *slot;
    if (repl != rcvd.local) {
        vexa_fifo_lite_release(conn->repl_q);
        return false;
    }
    // The record pointer was copied out of the slot above, because the slot is given up by this
    // pop.
    vexa_fifo_lite_pop_head(conn->repl_q);
    conn->repl_queued.fetch_sub(1, std::memory_order_relaxed);
    // The results are written before landed is set with release order, so a polling caller that
    // sees the flag also sees buffer and seqnos. The record belongs to that caller and must not be
    // touched after the unlock, when it may already be gone.
    pthread_mutex_lock(&repl->wait_mutex);
    repl->action->buf     = rcvd.act.buf;
    repl->action->seqno_g = rcvd.id;
    repl->action->seqno_l = l;
    repl->delivered       = true;
    repl->landed.store(true, std::memory_order_release);
    // A caller that polls sees the flag; the signal is for one that sleeps.
    if (!repl->spinning) pthread_cond_signal(&repl->wait_cond);
    pthread_mutex_unlock(&repl->wait_mutex);
    return true;
}

Result protocol_violation(vexa_conn_t* conn, const vexa_act_rcvd& r)
{
    if (r.sender_idx == conn->my_idx) {
        ov_fatal("Protocol violation: unordered local action not in repl_q: { {%p, %zd, %s}, %ld, %lld }.",
                 r.act.buf, r.act.buf_len, vexa_act_type_to_str(r.act.type), static_cast<long>(r.sender_idx),
                 static_cast<long long>(r.id));
    } else {
        ov_fatal("Protocol violation: unordered remote action: { {%p, %zd, %s}, %ld, %lld }", r.act.buf,
                 r.act.buf_len, vexa_act_type_to_str(r.act.type), static_cast<long>(r.sender_idx),
                 static_cast<long long>(r.id));
    }
    // The two cases differ only in their log text. The code returned makes the receive loop close
    // the connection, since an action without a place in the order cannot be applied.
    return -ENOTRECOVERABLE;
}

void close_with(vexa_conn_t* conn, long err);

// Ordered delivery: the common tail of every action that is passed on.
Result pass_on(vexa_conn_t* conn, const vexa_act_rcvd& rcvd, bool unordered)
{
    // Own and remote actions draw from one counter, so local numbers follow the order of receipt.
    // With the counter at 7 an ordered action gets 7 and leaves 8, while an unordered one gets -1
    // and uses up no number.
    vexa_seqno_t const l = unordered ? -1 : conn->local_act_id.fetch_add(1);
    // A claimed action skips the receive queue and so does not count towards its length, its size
    // or flow control.
    if (rcvd.local != nullptr && deliver_to_sender(conn, rcvd, l)) return 0;
    // An unordered action may only go back to its waiting sender. Nobody claimed this one, and
    // queueing it would show appliers an action without a position.
    if (l < 0) return protocol_violation(conn, rcvd);

    vexa_recv_act* const slot = static_cast<vexa_recv_act*>(ov_fifo_get_tail(conn->recv_q));
    if (slot == nullptr) return -EBADFD;
    slot->rcvd     = rcvd;
    slot->local_id = l;
    // The slot is filled but not yet pushed, hence the + 1: with 4 actions queued, 5 is stored.
    // This is done before vexa_fc_stop_begin so that the published length already includes this
    // action.
    conn->queue_len.store(ov_fifo_length(conn->recv_q) + 1, std::memory_order_relaxed);
    bool const stop = vexa_fc_stop_begin(conn);
    // The byte count grows before the push, because afterwards the action can be taken by an
    // applier.
    conn->recv_q_size += rcvd.act.buf_len;
    ov_fifo_push_tail(conn->recv_q);

    // The need for a STOP is settled before the push, and vexa_fc_stop_end completes it
    // afterwards. A lost connection is only warned about, as the next configuration resets the
    // flow-control counters anyway; any other error closes the connection.
    if (stop) {
        long const r = vexa_fc_stop_end(conn);
        if (r == -ENOTCONN || r == -ECONNABORTED) {
            ov_warn("%s: %d (%s)", "Failed to send FC_STOP signal", static_cast<int>(r),
                    strerror(static_cast<int>(-r)));
        } else if (r < 0) {
            ov_error("vexa_fc_stop() returned %d: %s", static_cast<int>(r), strerror(static_cast<int>(-r)));
            return r;
        }
        return 0;
    }
    if (vexa_conn_state_get(conn) != VEXA_CONN_JOINER) return 0;

    // The state-transfer throttle.
    long long const p = vexa_fc_process(&conn->stfc, rcvd.act.buf_len);
    // Negative is an error, zero means no pause is needed, and a positive value is the length of
    // the pause, with VEXA_TIME_ETERNITY for one without end.
    if (p < 0) return static_cast<Result>(p);
    if (p == 0) return 0;
    vexa_fc_lock(conn, "failed to lock FC mutex");
    long stop_err  = 0;
    bool stop_here = false;
    // A STOP is sent only if this node has none outstanding; otherwise the pause in force is
    // merely prolonged below. Both branches give up fc_lock, the first inside vexa_fc_stop_end.
    if (conn->stop_sent_ <= 0) {
        stop_here    = true;
        long const r = vexa_fc_stop_end(conn); // unlocks
        if (r == -ENOTCONN || r == -ECONNABORTED) {
            ov_warn("%s: %d (%s)", "Failed to send FC_STOP signal", static_cast<int>(r),
                    strerror(static_cast<int>(-r)));
        } else {
            // Held back rather than returned at once, so that the deadline is still updated. It is
            // 0 after a successful send.
            stop_err = r;
        }
    } else {
        ov_debug("SKIPPED FC_STOP sending: stop_sent = %d", conn->stop_sent_);
        pthread_mutex_unlock(&conn->fc_lock);
    }
    ov_info("SST entering flow control");
    if (p == VEXA_TIME_ETERNITY) {
        // Said once, when the indefinite pause begins: with the STOP that starts it, or
        // when it replaces a timed pause.
        if (conn->timeout != VEXA_TIME_ETERNITY || stop_here) {
            conn->timeout = VEXA_TIME_ETERNITY;
            ov_warn("Replication paused until state transfer is complete due to reaching hard limit on "
                    "the writeset queue size.");
        }
    } else {
        // A first pause counts from now, a further one from the deadline already set: at time 1000
        // a pause of 200 gives 1200, and another 300 gives 1500. The limit is tested by
        // subtraction, so the sum is never formed when it would reach the top value.
        long long const base = conn->timeout == VEXA_TIME_ETERNITY ? now_real() : conn->timeout;
        // Consecutive pauses add up, but never past "no deadline".
        conn->timeout = (p >= VEXA_TIME_ETERNITY - base) ? VEXA_TIME_ETERNITY - 1 : base + p;
    }
    return stop_err;
}

// Used when the group reports this node as PRIMARY and when its state transfer failed. Neither a
// refused shift nor a failed release can be survived, so both end in an abort.
void become_primary(vexa_conn_t* conn)
{
    if (!vexa_shift_state(conn, VEXA_CONN_PRIMARY)) {
        ov_fatal("Protocol violation, can't continue");
        (void)vexa_close(conn);
        ov_abort();
    }
    // A JOIN still owed from an earlier state transfer no longer applies; left set, need_to_join
    // would make a later configuration send it again.
    conn->join_seqno.store(0);
    conn->need_to_join.store(false);
    long const r = vexa_release_flow_control(conn);
    if (r != 0) {
        ov_fatal("Failed to release flow control: %ld (%s)", r, strerror(static_cast<int>(-r)));
        (void)vexa_close(conn);
        ov_abort();
    }
}

void resend_join(vexa_conn_t* conn)
{
    // Blocks the receive thread while the core answers -EAGAIN. need_to_join is not cleared here
    // but when the JOIN is delivered, so a JOIN lost with the connection is sent again at the next
    // configuration that finds this node a joiner or donor.
    vexa_seqno_t const s = conn->join_seqno.load();
    long               r;
    for (;;) {
        r = vexa_core_send_join(conn->core, s);
        if (r != -EAGAIN) break;
        ov::sleep_for(ov::datetime::Period(10000000));
    }
    if (r == -ENOTCONN) {
        ov_warn("Sending JOIN failed: %d (%s). Will retry in new primary component.", static_cast<int>(r),
                strerror(ENOTCONN));
    } else if (r != 0) {
        ov_error("Sending JOIN failed: %d (%s).", static_cast<int>(r), strerror(static_cast<int>(-r)));
    }
}

Result handle_conf(vexa_conn_t* conn, const vexa_act_rcvd& rcvd)
{
    const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(rcvd.act.buf);
    conn->my_idx                    = conf->my_idx;
    ov_fifo_lock(conn->recv_q);
    vexa_fc_lock(conn, "Failed to lock mutex.");
    // Must come before the counter is zeroed. handle_flow resumes only on a step from 1 to 0 and
    // drops events of older configurations, so a pause left over from the old one would never be
    // lifted.
    if (conn->stop_count.load() > 0) vexa_sm_continue(conn->sm);
    conn->stop_sent_ = 0;
    conn->stop_count.store(0);
    // Kept in 32 bits to match flow-control events, which handle_flow compares with it to drop
    // those of another configuration.
    conn->conf_id  = static_cast<uint32_t>(conf->conf_id);
    conn->memb_num = conf->memb_num;
    // Members with an empty incoming address are arbitrators.
    long        non_arb = 0;
    const char* p       = conf->data;
    const char* end     = static_cast<const char*>(rcvd.act.buf) + rcvd.act.buf_len;
    // Each member is three zero-terminated strings followed by an 8-byte integer. A member with id
    // "a", name "n1" and an empty address takes 2 + 3 + 1 + 8 = 14 bytes and is not counted.
    for (long i = 0; i < conf->memb_num && p < end; ++i) {
        p += strnlen(p, static_cast<size_t>(end - p)) + 1; // id
        p += strnlen(p, static_cast<size_t>(end - p)) + 1; // name
        if (p < end && *p != '\0') ++non_arb;
        p += strnlen(p, static_cast<size_t>(end - p)) + 1; // incoming address
        p += sizeof(int64_t);
    }
    conn->non_arb_memb_count = non_arb;
    // Runs after both member counts are set and still under fc_lock, so the new limits and the
    // membership they belong to change together.
    vexa_set_fc_limits(conn);
    pthread_mutex_unlock(&conn->fc_lock);
    // A SYNC sent in the previous configuration may never have been ordered, so the mark is
    // cleared to let vexa_try_sync send another.
    conn->sync_sent_ = false;
    ov_fifo_release(conn->recv_q);

    // The group marks a non-primary configuration by conf_id -1; its seqno is the last
    // one ordered, which a bootstrap without history may leave at -1 in a primary one.
    if (conf->conf_id < 0) {
        // No members means that this node itself has left. The configuration is still passed on
        // for an applier to receive, and the CLOSED state then ends the receive loop.
        if (conf->memb_num == 0) {
            ov_info("Received SELF-LEAVE. Closing connection.");
            (void)vexa_shift_state(conn, VEXA_CONN_CLOSED);
        } else {
            ov_info("Received NON-PRIMARY.");
            (void)vexa_shift_state(conn, VEXA_CONN_OPEN);
            conn->global_seqno.store(conf->seqno);
        }
        return pass_on(conn, rcvd, false);
    }
    if (conf->memb_num <= 0) {
        ov_fatal("Internal error: PRIMARY configuration with %d nodes", static_cast<int>(conf->memb_num));
        ov_abort();
    }
    if (conf->my_idx < 0 || conf->my_idx >= conf->memb_num) {
        ov_fatal("Internal error: index of this node (%d) is out of bounds: [%d, %d]",
                 static_cast<int>(conf->my_idx), 0, static_cast<int>(conf->memb_num - 1));
        ov_abort();
    }
    // This check and the next one have to precede the switch below, whose default would turn an
    // unexpected state into SYNCED.
    if (conf->my_state == VEXA_NODE_STATE_NON_PRIM) {
        ov_fatal("Internal error: NON-PRIM node state in PRIM configuraiton");
        ov_abort();
    }
    if (conf->my_state > VEXA_NODE_STATE_SYNCED) {
        ov_fatal("Internal error: unrecognized node state: %d", static_cast<int>(conf->my_state));
        ov_abort();
    }
    conn->global_seqno.store(conf->seqno);
    if (conf->my_state == VEXA_NODE_STATE_PRIM) {
        become_primary(conn);
    } else {
        vexa_conn_state_t ns = VEXA_CONN_SYNCED;
        switch (conf->my_state) {
        case VEXA_NODE_STATE_JOINER: ns = VEXA_CONN_JOINER; break;
        case VEXA_NODE_STATE_DONOR: ns = VEXA_CONN_DONOR; break;
        case VEXA_NODE_STATE_JOINED: ns = VEXA_CONN_JOINED; break;
        default: ns = VEXA_CONN_SYNCED; break;
        }
        int const old = vexa_conn_state_get(conn);
        if (old != ns) {
            ov_info("Restored state %s -> %s (%lld)", vexa_conn_state_str[old], vexa_conn_state_str[ns],
                    static_cast<long long>(conf->seqno));
            // Stored directly instead of through vexa_shift_state, which may refuse a transition:
            // here the group's view of this node is final.
            conn->state.store(ns, std::memory_order_relaxed);
        }
        // The JOIN was requested but has not come back yet, so it may have been lost with the old
        // configuration.
        if ((ns == VEXA_CONN_JOINER || ns == VEXA_CONN_DONOR) && conn->need_to_join.load()) resend_join(conn);
        if (ns == VEXA_CONN_JOINED) vexa_try_sync(conn, "CC: sending SYNC failed: %ld (%s)");
    }
    return pass_on(conn, rcvd, false);
}

// The payload copied to a heap buffer: JOIN and SYNC actions point into the core's
// receive buffer, valid only until the next receive.
vexa_act_rcvd copy_state_change(const vexa_act_rcvd& rcvd)
{
    // Everything but the buffer pointer is kept. Running out of memory aborts, so callers need no
    // null check.
    vexa_act_rcvd r = rcvd;
    void* const   b = malloc(static_cast<size_t>(rcvd.act.buf_len));
    if (b == nullptr) {
        ov_fatal("Could not allocate state change action (%zd bytes)", rcvd.act.buf_len);
        ov_abort();
    }
    memcpy(b, rcvd.act.buf, static_cast<size_t>(rcvd.act.buf_len));
    r.act.buf = b;
    return r;
}

vexa_seqno_t payload_seqno(const vexa_act_rcvd& rcvd)
{
    vexa_seqno_t s = 0;
    // Copied bytewise because the payload need not be aligned for a 64-bit read; it must hold at
    // least 8 bytes.
    memcpy(&s, rcvd.act.buf, sizeof(s));
    return s;
}

Result handle_join(vexa_conn_t* conn, const vexa_act_rcvd& in)
{
    vexa_seqno_t const seqno = payload_seqno(in);
    ov_debug("Got '%s' dated %lld", vexa_act_type_to_str(in.act.type), static_cast<long long>(seqno));
    vexa_act_rcvd const rcvd = copy_state_change(in);
    if (vexa_conn_state_get(conn) == VEXA_CONN_JOINER) {
        // A negative payload is the error of a failed state transfer. The node falls back to
        // PRIMARY, from where it can ask again, and the action is still passed on to report the
        // failure.
        if (seqno < 0) {
            become_primary(conn);
            return pass_on(conn, rcvd, false);
        }
        // The transfer is over, so the throttle's pause is lifted and its deadline dropped;
        // otherwise receives would go on timing out for a pause that no longer exists.
        long const r = vexa_release_sst_flow_control(conn);
        if (r != 0) {
            ov_fatal("Releasing SST flow control failed: %ld (%s)", r, strerror(static_cast<int>(-r)));
            ov_abort();
        }
        conn->timeout = VEXA_TIME_ETERNITY;
    }
    int const old = vexa_conn_state_get(conn);
    bool      ok;
    if (old == VEXA_CONN_JOINED) {
        ok = false; // already there: no shift, no warning
    } else {
        ok = vexa_shift_state(conn, VEXA_CONN_JOINED);
    }
    if (ok) {
        ov_fifo_lock(conn->recv_q);
        // Records how many actions were waiting at the moment of joining, for instance 40, under
        // the queue lock that also guards the reset to 0 in handle_sync.
        conn->fc_offset = conn->queue_len.load(std::memory_order_relaxed);
        ov_fifo_release(conn->recv_q);
        // The JOIN has now been delivered, so nothing is left to resend.
        conn->join_seqno.store(0);
        conn->need_to_join.store(false);
        ov_debug("Become joined, FC offset %ld", conn->fc_offset);
        vexa_try_sync(conn, "Sending SYNC failed: %ld (%s)");
    }
    return pass_on(conn, rcvd, false);
}

Result handle_sync(vexa_conn_t* conn, const vexa_act_rcvd& in)
{
    // A negative id means that the SYNC was not ordered. The sent mark is cleared before the new
    // attempt, and nothing is passed on.
    if (in.id < 0) {
        ov_fifo_lock(conn->recv_q);
        conn->sync_sent_ = false;
        ov_fifo_release(conn->recv_q);
        vexa_try_sync(conn, nullptr);
        return 0;
    }
    ov_debug("Got '%s' dated %lld", vexa_act_type_to_str(in.act.type), static_cast<long long>(payload_seqno(in)));
    vexa_act_rcvd const rcvd = copy_state_change(in);
    // State, sent mark and offset change under one hold of the queue lock, so code that holds it
    // never sees a synced node with the offset of a joined one.
    ov_fifo_lock(conn->recv_q);
    (void)vexa_shift_state(conn, VEXA_CONN_SYNCED);
    conn->sync_sent_ = false;
    conn->fc_offset  = 0;
    ov_fifo_release(conn->recv_q);
    ov_debug("Become synced, FC offset %ld", 0L);
    return pass_on(conn, rcvd, false);
}

void handle_flow(vexa_conn_t* conn, const vexa_act_rcvd& rcvd)
{
    vexa_fc_event ev;
    memcpy(&ev, rcvd.act.buf, sizeof(ev));
    vexa_fc_lock(conn, "Mutex lock failed");
    uint32_t const conf_id = conn->conf_id;
    pthread_mutex_unlock(&conn->fc_lock);
    // A STOP or CONT from another configuration must not count, since handle_conf restarted the
    // counter at zero for this one.
    if (ev.conf_id != conf_id) return;
    long const before = conn->stop_count.load();
    long const after  = ev.stop != 0 ? before + 1 : before - 1;
    conn->stop_count.store(after);
    if (ev.stop != 0) conn->stats_fc_received.fetch_add(1);
    // Sending pauses with the first STOP and resumes when the last one is withdrawn. Two STOPs and
    // two CONTs take the count through 1, 2, 1, 0, with one pause at the start and one continue at
    // the end.
    if (after == 1 && before == 0) vexa_sm_pause(conn->sm);
    if (after == 0 && before == 1) vexa_sm_continue(conn->sm);
}

Result handle_state_req(vexa_conn_t* conn, vexa_act_rcvd& rcvd)
{
    // On arrival id holds the chosen donor's index or a negative error. If it is this node, it is
    // the donor; any other index makes this node the joiner; an error is just passed on.
    if (rcvd.id == conn->my_idx) {
        ov_debug("Got VEXA_ACT_STATE_REQ to %i, my idx: %ld", static_cast<int>(rcvd.id), conn->my_idx);
        // The index has served its purpose; whoever receives the request finds the current global
        // seqno in its place.
        rcvd.id = conn->global_seqno.load();
        if (vexa_shift_state(conn, VEXA_CONN_DONOR)) {
            // When flow control is not allowed to act as high as the DONOR state, a STOP sent
            // earlier must be withdrawn now. On failure the buffer is freed here, because pass_on
            // is not reached.
            if (conn->max_fc_state.load() < VEXA_CONN_DONOR) {
                long const r = vexa_release_flow_control(conn);
                if (r != 0) {
                    ov_debug("vexa_handle_actions returned %d: %s", static_cast<int>(r), strerror(static_cast<int>(-r)));
                    vexa_cache_free(conn->trovel, rcvd.act.buf);
                    return r;
                }
            }
            return pass_on(conn, rcvd, false);
        }
        ov_warn("Rejecting State Transfer Request in state '%s'. Joiner should be restarted.",
                vexa_conn_state_str[vexa_conn_state_get(conn)]);
        if (vexa_conn_state_get(conn) <= VEXA_CONN_PRIMARY) {
            ov_warn("Received State Transfer Request in wrong state %s. Rejecting.",
                    vexa_conn_state_str[vexa_conn_state_get(conn)]);
            // The joiner is waiting for a donor, so it is told of the refusal by a JOIN carrying
            // -EPROTO. A connection that is lost or closed is tolerated; any other failure ends
            // the thread.
            long const r = vexa_join(conn, -EPROTO);
            if (!(r >= 0 || r == -ENOTCONN || r == -EBADFD)) {
                ov_fatal("Failed to send State Transfer Request rejection: %zd (%s)", static_cast<ssize_t>(r),
                         strerror(static_cast<int>(-r)));
                ov_debug("vexa_handle_actions returned %d: %s", -ENOTRECOVERABLE, strerror(ENOTRECOVERABLE));
                vexa_cache_free(conn->trovel, rcvd.act.buf);
                return -ENOTRECOVERABLE;
            }
        }
        // Not passed on, so nobody else would release it.
        if (rcvd.local != nullptr && deliver_to_sender(conn, rcvd, -1)) return 0;
        vexa_cache_free(conn->trovel, rcvd.act.buf);
        return 0;
    }
    if (rcvd.id >= 0) {
        if (!vexa_shift_state(conn, VEXA_CONN_JOINER)) {
            ov_fatal("Protocol violation, can't continue");
            ov_abort();
        }
        vexa_fc_lock(conn, "Failed to lock mutex.");
        long const r = vexa_fc_init(&conn->stfc, conn->params.recv_q_hard_limit, conn->params.recv_q_soft_limit,
                                    conn->params.max_throttle);
        int64_t const debug = conn->params.fc_debug;
        pthread_mutex_unlock(&conn->fc_lock);
        if (r != 0) {
            ov_fatal("Becoming JOINER: FC initialization failed, can't continue.");
            ov_abort();
        }
        ov_fifo_lock(conn->recv_q);
        // The throttle starts from the bytes already queued, so that this backlog is known when it
        // judges the growth during the transfer.
        ssize_t const size = conn->recv_q_size;
        ov_fifo_release(conn->recv_q);
        vexa_fc_reset(&conn->stfc, size);
        vexa_fc_debug(&conn->stfc, debug);
    }
    return pass_on(conn, rcvd, false);
}

// One delivered action: 0 to go on, negative to close with.
Result handle_action(vexa_conn_t* conn, vexa_act_rcvd& rcvd)
{
    switch (rcvd.act.type) {
    case VEXA_ACT_TORDERED:
        // Only a positive id is a place in the global order; zero and negative values mark an
        // action that was not ordered.
        if (rcvd.id > 0) {
            conn->global_seqno.store(rcvd.id);
            return pass_on(conn, rcvd, false);
        }
        // The waiting caller gets the action back with the error in its global seqno and -1 as its
        // local one.
        if (rcvd.local != nullptr) return pass_on(conn, rcvd, true);
        if (rcvd.sender_idx == conn->my_idx) {
            // Sent without anybody waiting (vexa_sendv) and numbered by no member, as
            // happens to an action in flight across a new component: nothing to hand on.
            ov_warn("Own action {%p, %zd} sent without waiting was not ordered: %lld (%s). "
                    "Dropped.",
                    rcvd.act.buf, rcvd.act.buf_len, static_cast<long long>(rcvd.id),
                    strerror(static_cast<int>(-rcvd.id)));
            vexa_cache_free(conn->trovel, rcvd.act.buf);
            return 0;
        }
        return protocol_violation(conn, rcvd);
    case VEXA_ACT_COMMIT_CUT: return pass_on(conn, rcvd, false);
    case VEXA_ACT_STATE_REQ: return handle_state_req(conn, rcvd);
    case VEXA_ACT_CONF: return handle_conf(conn, rcvd);
    case VEXA_ACT_JOIN: return handle_join(conn, rcvd);
    case VEXA_ACT_SYNC: return handle_sync(conn, rcvd);
    case VEXA_ACT_FLOW: handle_flow(conn, rcvd); return 0;
    default: return 0; // SERVICE and beyond: nothing for the replicator; the core freed them
    }
}

void close_with(vexa_conn_t* conn, long err)
{
    (void)vexa_shift_state(conn, VEXA_CONN_CLOSED);
    // The counter lets only one party close. If it was 0, this thread goes on to
    // vexa_conn_close_inner; if vexa_close was first, the old value is at least 1 and only the log
    // line follows.
    if (conn->inner_close_count.fetch_add(1) == 0 && vexa_sm_close(conn->sm) == 0) {
        (void)vexa_conn_close_inner(conn, false);
    }
    ov_info("RECV thread exiting %d: %s", static_cast<int>(err), strerror(static_cast<int>(-err)));
}

// The error action, for an applier to receive.
void queue_error(vexa_conn_t* conn, const vexa_act_rcvd& rcvd)
{
    // On an inconsistency the actions still waiting are discarded, so the error is the next thing
    // an applier gets.
    if (rcvd.act.type == VEXA_ACT_INCONSISTENCY) ov_fifo_clear(conn->recv_q);
    vexa_recv_act* const slot = static_cast<vexa_recv_act*>(ov_fifo_get_tail(conn->recv_q));
    // The queue accepts nothing more, so there is no applier to tell and the error is dropped.
    if (slot == nullptr) return;
    slot->rcvd     = rcvd;
    slot->local_id = -1;
    conn->recv_q_size += rcvd.act.buf_len;
    ov_fifo_push_tail(conn->recv_q);
}

} // namespace

void* vexa_recv_thread(void* arg)
{
    vexa_conn_t* const conn = static_cast<vexa_conn_t*>(arg);
    pfs_thread(XELT_PFS_INSTR_OPS_INIT);
    {
        pthread_cond_t cond;
        pthread_cond_init(&cond, nullptr);
        // Leave is paired only with an entry that returned 0; a failed entry does not keep the
        // receive loop from starting.
        if (vexa_sm_enter(conn->sm, &cond, false, true) == 0) vexa_sm_leave(conn->sm);
        pthread_cond_destroy(&cond);
    }
    // The reason reported if the connection is already past OPEN and the loop body never runs.
    long r = -ECONNABORTED;
    while (vexa_conn_state_get(conn) <= VEXA_CONN_OPEN) {
        // Started afresh each round, so that a failed receive queues an error action and not
        // remains of the previous one.
        vexa_act_rcvd rcvd = vexa_zero_act_rcvd();
        ssize_t const got  = vexa_core_recv(conn->core, &rcvd, conn->timeout);
        // Zero counts as failure too; since it carries no reason, close_with is given
        // -ECONNABORTED below.
        if (got <= 0) {
            r = static_cast<long>(got);
            ov_debug("vexa_core_recv returned %d: %s", static_cast<int>(r), strerror(static_cast<int>(-r)));
            if (r == -ETIMEDOUT) {
                long long const now = now_real();
                // An expected timeout is the end of a joiner's pause: replication is released, the
                // deadline cleared and the loop goes on. A timeout before the deadline, or a
                // failed release, falls through to the closing path.
                if (now >= conn->timeout) {
                    long rr = 0;
                    if (vexa_conn_state_get(conn) == VEXA_CONN_JOINER) rr = vexa_release_sst_flow_control(conn);
                    conn->timeout = VEXA_TIME_ETERNITY;
                    if (rr == 0) continue;
                } else {
                    ov_error("Unplanned timeout! (tout: %lld, now: %lld)", conn->timeout, now);
                    conn->timeout = VEXA_TIME_ETERNITY;
                }
            }
            queue_error(conn, rcvd);
            // Whatever ends the thread closes the connection, so that no sender and no
            // applier waits for what will never come.
            close_with(conn, r != 0 ? r : -ECONNABORTED);
            pfs_thread(XELT_PFS_INSTR_OPS_DESTROY);
            return nullptr;
        }
        r = handle_action(conn, rcvd);
        // Handlers return negative only for errors that cannot be survived. Unlike a failed
        // receive, this queues no error action.
        if (r < 0) {
            close_with(conn, r);
            pfs_thread(XELT_PFS_INSTR_OPS_DESTROY);
            return nullptr;
        }
    }
    // After the self-leave: a close that vexa_close began is under way already; one
    // that nobody asked for (the group let this node go) is made here.
    close_with(conn, r < 0 ? r : 0);
    pfs_thread(XELT_PFS_INSTR_OPS_DESTROY);
    return nullptr;
}

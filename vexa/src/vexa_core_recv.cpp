// The core's receive path: one backend message at a time, dispatched by type, until an
// action is ready for the connection's receive thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ov_abort.h"
#include "ov_log.h"
#include "ov_uuid.h"
#include "vexa_act_proto.hpp"
#include "vexa_cache.hpp"
#include "vexa_comp_msg.hpp"
#include "vexa_core.hpp"
#include "vexa_state_msg.hpp"

namespace {

// Handlers share one convention: a positive result is the size of an action to deliver, a negative
// one an error, and 0 keeps the loop in vexa_core_recv going.
constexpr ssize_t NEXT = 0; // a handler's "go on with the next message"

void core_lock(vexa_core_t* core)
{
    if (pthread_mutex_lock(&core->send_lock) != 0) {
        ov_fatal("Failed to lock send lock");
        ov_abort();
    }
}

void core_unlock(vexa_core_t* core) { pthread_mutex_unlock(&core->send_lock); }

// Callers hold the send lock, which keeps a sender from testing the old state and sending after
// the change. The relaxed store by itself gives no such order.
void set_state(vexa_core_t* core, core_state_t s) { core->state.store(s, std::memory_order_relaxed); }
int  get_state(const vexa_core_t* core) { return core->state.load(std::memory_order_relaxed); }

// Every causal barrier still waiting ends with `error`.
void fail_causal_waiters(vexa_core_t* core, long error)
{
    // The waiters live in the stack frames of threads blocked in vexa_core_caused. Their pointers
    // are good only while this mutex is held and the entry is still in the table.
    std::lock_guard<std::mutex> lock(core->causal_mtx);
    for (auto& kv : core->causal_waiters) {
        kv.second->error = error;
        kv.second->done  = true;
    }
    // The table is emptied before the mutex is released, because a waiter that sees done returns
    // and its frame is gone.
    core->causal_waiters.clear();
    core->causal_cv.notify_all();
}

// The text takes 32 hex digits, 4 dashes and the closing null, 37 bytes in all, so the callers'
// 40-byte buffers hold it whole.
ssize_t uuid_line(const ov_uuid_t& u, char* out, size_t len)
{
    const uint8_t* b = u.data;
    return snprintf(out, len, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                    b[13], b[14], b[15]);
}

void free_action_buf(vexa_core_t* core, vexa_act_type_t type, const void* buf)
{
    if (buf == nullptr) return;
    // A service action's buffer comes from malloc and the others from the cache, so the type must
    // be the one the buffer was reassembled under, or it goes back to the wrong allocator.
    if (type == VEXA_ACT_SERVICE) {
        free(const_cast<void*>(buf));
    } else {
        vexa_cache_free(core->cache, buf);
    }
}

// Matches an own action with the head send record; takes the fatal exit on mismatch.
// False when the process must stop.
bool match_send_record(vexa_core_t* core, vexa_act_rcvd* rcvd, vexa_seqno_t act_id)
{
    // Own actions come back in the order in which they were sent, so the oldest record must be the
    // one that belongs to this action.
    core_act* const rec = static_cast<core_act*>(vexa_fifo_lite_get_head(core->fifo));
    if (rec == nullptr) {
        ov_fatal("FIFO violation: queue empty when local action received");
        return false;
    }
    if (rec->sent_act_id != act_id) {
        ov_fatal("FIFO violation: expected sent_act_id %lld found %lld",
                 static_cast<long long>(rec->sent_act_id), static_cast<long long>(act_id));
        vexa_fifo_lite_release(core->fifo);
        return false;
    }
    // The owner given at the send travels back in local, which is how the connection finds the
    // thread waiting for this action.
    rcvd->local              = rec->action;
    // The reassembled length is saved before the recorded one replaces it, so that the two can be
    // compared after the record is gone.
    ssize_t const reassembled = rcvd->act.buf_len;
    rcvd->act.buf_len         = static_cast<ssize_t>(rec->action_size);
    vexa_fifo_lite_pop_head(core->fifo);
    if (rcvd->act.buf_len != reassembled) {
        ov_fatal("Send/recv action size mismatch: %zd/%zd", rcvd->act.buf_len, reassembled);
        return false;
    }
    return true;
}

ssize_t handle_act_msg(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    vexa_recv_msg& msg   = core->recv_msg;
    vexa_group&    g     = core->group;
    bool const     local = msg.sender_idx == g.my_idx;
    // Outside PRIMARY, peers' actions are dropped, but an own action goes on: it has a send record
    // to remove and perhaps a waiting sender, which must get an error instead of silence.
    if (get_state(core) != CORE_PRIMARY && !local) {
        ov_warn("Action message in non-primary configuration from member %d", msg.sender_idx);
        return NEXT;
    }
    // This check is needed for own messages too: my_idx is -1 when this node is in no component,
    // and a sender index of -1 would then pass as local and index the array before its start.
    if (msg.sender_idx < 0 || msg.sender_idx >= g.num) {
        ov_warn("Action message from member %d outside the component of %ld members. Ignoring.",
                msg.sender_idx, g.num);
        return NEXT;
    }
    bool supported = true;
    if (msg.size >= 1) {
        uint8_t const pv   = static_cast<const uint8_t*>(msg.buf)[0];
        uint8_t const mine = static_cast<uint8_t>(core->proto_ver.load(std::memory_order_relaxed));
        // The first byte is the version under which the message was packed, so a message sent
        // before a configuration changed the version can arrive after it.
        if (pv != mine) {
            ov_info("Message with protocol version %d != highest commonly supported: %d. ", pv, mine);
            if (!local) {
                ov_info("Discard message from member %d because of not commonly supported version.",
                        msg.sender_idx);
                return NEXT;
            }
            ov_info("Resend message because of not commonly supported version.");
            // The other members discard this message, so it must not get a seqno here either; the
            // flag sends it down the -ERESTART branch below.
            supported = false;
        }
    }
    vexa_node* const node = &g.nodes[msg.sender_idx];
    vexa_act_frag    frag{};
    int const        pr = vexa_act_proto_read(&frag, msg.buf, static_cast<size_t>(msg.size));
    if (pr != 0) {
        // A bad header on an own action means that this node's own send and receive sides
        // disagree, so it stops; a peer's costs only that peer's action.
        if (local) {
            ov_fatal("Error parsing action fragment header: %zd (%s).", static_cast<ssize_t>(pr),
                     strerror(-pr));
            return -ENOTRECOVERABLE;
        }
        // Every member sees the same bytes at the same point of the order, so all of them
        // drop this member's action here and stay in step.
        ov_error("Error parsing action fragment header from member %d: %d (%s). Dropping its "
                 "action.",
                 msg.sender_idx, pr, strerror(-pr));
        // Without a readable header it is unknown which of the two reassemblies the fragment
        // belonged to, so both are dropped.
        vexa_defrag_free(&node->app);
        vexa_defrag_free(&node->oob);
        return NEXT;
    }
    // The other members drop every action message while their state exchange runs and
    // the later fragments of an action they did not see begin, so only a first fragment
    // that arrives once the group is primary again begins an action they all number.
    // An own action begun earlier, during the exchange too, must stay unnumbered here
    // as well (it comes back -ERESTART and is sent again), or this node alone would
    // number it and every later seqno here would be one ahead of theirs.
    if (g.frag_reset && local && frag.frag_no == 0 && g.state == VEXA_GROUP_PRIMARY) {
        g.frag_reset = false;
    }
    // Service actions are reassembled apart from the others, so their fragments may arrive between
    // those of an ordinary action without breaking it.
    vexa_defrag* const df = frag.act_type == VEXA_ACT_SERVICE ? &node->oob : &node->app;
    ssize_t const      dr = vexa_defrag_handle_frag(df, &frag, &rcvd->act, local);
    if (dr < 0) {
        if (local) {
            ov_fatal("Failed to handle action fragment: %zd (%s)", dr, strerror(static_cast<int>(-dr)));
            return -ENOTRECOVERABLE;
        }
        ov_error("Failed to handle action fragment from member %d: %zd (%s). Dropping its action.",
                 msg.sender_idx, dr, strerror(static_cast<int>(-dr)));
        // The header was readable here, so only the reassembly it named is dropped and the
        // member's other one continues.
        vexa_defrag_free(df);
        return NEXT;
    }
    // Zero means that fragments are still missing; from here on the action is whole and rcvd->act
    // describes it.
    if (dr == 0) return NEXT;

    rcvd->sender_idx = msg.sender_idx;
    vexa_act_type_t const type = vexa_act_proto_type(frag.act_type);
    rcvd->act.type             = type;

    // Only write sets and state-transfer requests travel as actions; anything else a
    // peer sends this way would be obeyed as if this node had made it.
    if (type != VEXA_ACT_TORDERED && type != VEXA_ACT_STATE_REQ) {
        if (type != VEXA_ACT_SERVICE) {
            ov_warn("Dropping action of type %s from member %d: not a replicated action type.",
                    vexa_act_type_to_str(type), msg.sender_idx);
        }
        const void* const buf = rcvd->act.buf;
        // A dropped own action still has its send record. Left in the FIFO, the record would meet
        // the next own action and stop the node with a FIFO violation.
        bool const        ok  = !local || match_send_record(core, rcvd, frag.act_id);
        free_action_buf(core, type, buf);
        *rcvd = vexa_zero_act_rcvd();
        return ok ? NEXT : -ENOTRECOVERABLE;
    }

    if (type == VEXA_ACT_TORDERED) {
        vexa_node_state_t const st = vexa_node_status(node);
        // A seqno is given only if the group is primary and the sender is at least a donor, which
        // every member judges alike. The last two conditions can fail only for own actions, as a
        // peer's unsupported message has already been dropped. With act_id_ at 41, the accepted
        // action gets 42.
        if (g.state == VEXA_GROUP_PRIMARY && st >= VEXA_NODE_STATE_DONOR && !(g.frag_reset && local) &&
            supported) {
            g.act_id_ += 1;
            rcvd->id = g.act_id_;
        } else if (local) {
            ov_debug("Returning -ERESTART for TORDERED action: group->state = %s, sender->status = "
                     "%s, frag_reset = %s, buf = %p",
                     vexa_group_state_str[g.state], vexa_node_state_to_str(st),
                     g.frag_reset ? "true" : "false", rcvd->act.buf);
            // The action takes no number, so act_id_ stays in step with the other members, and the
            // sender learns from the id that it was not ordered.
            rcvd->id = -ERESTART;
        } else {
            // A peer's unordered action has no one waiting for it here, so it is not delivered.
            // rcvd is cleared afterwards so that no pointer to its buffer is left behind.
            vexa_group_ignore_action(&g, rcvd);
            *rcvd = vexa_zero_act_rcvd();
            return NEXT;
        }
    }

    ssize_t ret = rcvd->act.buf_len;
    if (local) {
        if (!match_send_record(core, rcvd, frag.act_id)) return -ENOTRECOVERABLE;
        ret = rcvd->act.buf_len;
        if (get_state(core) != CORE_PRIMARY) {
            // Once the core has left PRIMARY, the negative id gives way to the error for the
            // present state: -EAGAIN during an exchange, -ENOTCONN in a non-primary component.
            if (rcvd->id < 0) rcvd->id = core_error(get_state(core));
        } else if (type == VEXA_ACT_STATE_REQ) {
            // For a state request the group's answer replaces the length as the result, so it
            // decides whether the action is delivered, skipped or failed.
            ret = vexa_group_handle_state_request(&g, rcvd);
        }
    } else if (type == VEXA_ACT_STATE_REQ) {
        if (get_state(core) == CORE_PRIMARY) ret = vexa_group_handle_state_request(&g, rcvd);
    }
    return ret;
}

ssize_t handle_last_msg(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    if (core->group.state != VEXA_GROUP_PRIMARY) {
        ov_warn("Last Applied Action message in non-primary configuration from member %d",
                core->recv_msg.sender_idx);
        return NEXT;
    }
    vexa_seqno_t const cut = vexa_group_handle_last_msg(&core->group, &core->recv_msg);
    // A cut of 0 means that this report gives the connection nothing new to act on.
    if (cut == 0) return NEXT;
    // The seqno gets a heap buffer of its own, which leaves with the action; the receive buffer
    // will be overwritten by the next message.
    vexa_seqno_t* const buf = static_cast<vexa_seqno_t*>(malloc(sizeof(vexa_seqno_t)));
    if (buf == nullptr) {
        ov_fatal("Out of memory for VEXA_ACT_COMMIT_CUT");
        return -ENOMEM;
    }
    *buf      = cut;
    rcvd->act = vexa_act{buf, sizeof(*buf), VEXA_ACT_COMMIT_CUT};
    return sizeof(*buf);
}

// Both callers hold the send lock, so the group, the core state and the protocol version change
// together as far as senders can see.
ssize_t conf_action(vexa_core_t* core, vexa_act_rcvd* rcvd, const char* what)
{
    int           pv  = -1;
    ssize_t const ret = vexa_group_act_conf(&core->group, &rcvd->act, &pv);
    if (ret < 0) {
        ov_fatal("Failed create %sCONF action: %d (%s)", what, static_cast<int>(ret),
                 strerror(static_cast<int>(-ret)));
        return -ENOTRECOVERABLE;
    }
    // The version takes effect before the configuration is delivered: later sends use its header
    // size, and later messages are compared with it. A failed build returns earlier and keeps the
    // old version.
    core->proto_ver.store(pv, std::memory_order_relaxed);
    return ret;
}

// Entered with the send lock held and left with it released, so callers must return without
// unlocking.
ssize_t handle_inconsistent(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    // NON_PRIMARY stops further sends, yet is not CLOSED, which would make vexa_core_close return
    // -EBADFD without reaching the backend.
    set_state(core, CORE_NON_PRIMARY);
    // This action type is what keeps vexa_core_recv from aborting on the -ENOTRECOVERABLE returned
    // below.
    rcvd->act = vexa_act{nullptr, 0, VEXA_ACT_INCONSISTENCY};
    // vexa_core_close takes the send lock itself, so it must be free by then.
    core_unlock(core);
    (void)vexa_core_close(core);
    return -ENOTRECOVERABLE;
}

ssize_t handle_comp_msg(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    vexa_recv_msg& msg = core->recv_msg;
    // The minimum size is tested first, so the full check and the cast below work on a message
    // that holds at least the fixed part.
    if (static_cast<size_t>(msg.size) < VEXA_COMP_MSG_MIN_SIZE) {
        ov_error("Malformed component message (size %zd < %zd). Ignoring",
                 static_cast<ssize_t>(msg.size), static_cast<ssize_t>(VEXA_COMP_MSG_MIN_SIZE));
        return NEXT;
    }
    if (vexa_comp_msg_check(msg.buf, static_cast<size_t>(msg.size)) != 0) {
        ov_warn("Malformed component message (size %d). Ignoring", msg.size);
        return NEXT;
    }
    const vexa_comp_msg* const comp = static_cast<const vexa_comp_msg*>(msg.buf);
    // Held from the group's update to the matching state change, so no sender sees one without the
    // other. Each return below has to release it, except through handle_inconsistent, which does
    // so itself.
    core_lock(core);
    long const gs = vexa_group_handle_comp_msg(&core->group, comp);
    int const  cs = get_state(core);
    switch (gs) {
    case VEXA_GROUP_NON_PRIMARY: {
        // A late component message must not bring a closed or destroyed core back to life.
        if (cs == CORE_CLOSED || cs == CORE_DESTROYED) {
            core_unlock(core);
            return NEXT;
        }
        ssize_t const ret = conf_action(core, rcvd, "NON-PRIM ");
        // An index of -1 means that this node is not in the component, so the connection has
        // ended; otherwise it is a member of a component that is merely not primary.
        if (core->group.my_idx == -1) {
            vexa_fifo_lite_close(core->fifo);
            set_state(core, CORE_CLOSED);
            // No causal message will be delivered after this, so threads still in vexa_core_caused
            // would wait without end.
            fail_causal_waiters(core, -ECONNABORTED);
            if (ret < 0) {
                core_unlock(core);
                return ret;
            }
            int const err = vexa_comp_msg_error(comp);
            if (err != 0) {
                // The configuration built above is replaced by an ERROR action without a buffer,
                // so its memory must be released here.
                free(const_cast<void*>(rcvd->act.buf));
                rcvd->act = vexa_act{nullptr, 0, VEXA_ACT_ERROR};
                ov_info("comp msg error in core %d", err);
                core_unlock(core);
                return -err;
            }
        } else {
            set_state(core, CORE_NON_PRIMARY);
        }
        core_unlock(core);
        return ret;
    }
    case VEXA_GROUP_WAIT_STATE_UUID: {
        if (cs == CORE_CLOSED || cs == CORE_DESTROYED) {
            core_unlock(core);
            return NEXT;
        }
        // Only the first member picks the UUID, so that the whole component runs the exchange
        // under a single one.
        if (core->group.my_idx == 0) {
            ov_uuid_t u;
            ov_uuid_generate(&u, nullptr, 0);
            // The backend is called directly because the send lock is already held, and
            // core_msg_send would in any case refuse this type outside PRIMARY.
            ssize_t const r = core->backend.send(&core->backend, &u, sizeof(u), VEXA_MSG_STATE_UUID);
            char          line[40];
            uuid_line(u, line, sizeof(line));
            if (r < 0) {
                ov_warn("Failed to send state UUID: %d (%s)", static_cast<int>(r),
                        strerror(static_cast<int>(-r)));
            } else {
                ov_info("STATE_EXCHANGE: sent state UUID: %s", line);
            }
        } else {
            ov_info("STATE EXCHANGE: Waiting for state UUID.");
        }
        // From now on senders get -EAGAIN and wait, while state messages may pass.
        set_state(core, CORE_EXCHANGE);
        core_unlock(core);
        return NEXT;
    }
    // The group begins to wait for state messages only after a state UUID, which handle_uuid_msg
    // deals with, so a component message cannot rightly lead here.
    case VEXA_GROUP_WAIT_STATE_MSG:
        ov_fatal("Internal error: vexa_group_handle_comp() returned WAIT_STATE_MSG. Can't continue.");
        ov_fatal("Failed to handle component message: %d (%s)!", -ENOTRECOVERABLE,
                 strerror(ENOTRECOVERABLE));
        core_unlock(core);
        return -ENOTRECOVERABLE;
    case VEXA_GROUP_PRIMARY: {
        ssize_t const ret = conf_action(core, rcvd, "PRIM ");
        // Only a NON_PRIMARY core moves up. A closed one stays closed although the group record
        // says primary, and a failed configuration leaves the state as it was.
        if (ret >= 0 && cs == CORE_NON_PRIMARY) set_state(core, CORE_PRIMARY);
        core_unlock(core);
        return ret;
    }
    case VEXA_GROUP_INCONSISTENT: return handle_inconsistent(core, rcvd);
    default:
        ov_fatal("Failed to handle component message: %d (%s)!", static_cast<int>(gs),
                 strerror(static_cast<int>(-gs)));
        core_unlock(core);
        // The result must be negative: 0 would read as "next message" and a positive value as the
        // size of an action.
        return gs < 0 ? gs : -ENOTRECOVERABLE;
    }
}

ssize_t handle_uuid_msg(vexa_core_t* core)
{
    // A UUID that arrives when none is awaited belongs to no running exchange and is skipped.
    if (core->group.state != VEXA_GROUP_WAIT_STATE_UUID) return NEXT;
    vexa_group_state_t const gs = vexa_group_handle_uuid_msg(&core->group, &core->recv_msg);
    // The group is still waiting, so this message did not supply the UUID and no state is sent
    // yet.
    if (gs == VEXA_GROUP_WAIT_STATE_UUID) return NEXT;
    if (gs != VEXA_GROUP_WAIT_STATE_MSG) {
        ov_error("Failed to handle state UUID: %d (%s)", static_cast<int>(gs), "unexpected group state");
        return NEXT;
    }
    // The state object belongs to this function, so every path after this check must reach the
    // destroy call at the end.
    vexa_state_msg* const st = vexa_group_get_state(&core->group);
    if (st == nullptr) {
        ov_fatal("Failed to allocate state object.");
        return NEXT;
    }
    size_t const len = vexa_state_msg_len(st);
    void* const  buf = malloc(len);
    char         line[40];
    uuid_line(core->group.state_uuid, line, sizeof(line));
    if (buf == nullptr) {
        ov_error("STATE EXCHANGE: failed for: %s: %d (%s)", line, -ENOMEM, strerror(ENOMEM));
    } else {
        vexa_state_msg_write(buf, st);
        // The send lock must not be held here, as the call takes it. Retrying on the receive
        // thread works because state messages pass during EXCHANGE; another type would get -EAGAIN
        // forever, since this same thread has to end the exchange.
        ssize_t const r = vexa_core_msg_send_retry(core, buf, len, VEXA_MSG_STATE_MSG);
        if (r < 0) {
            ov_error("STATE EXCHANGE: failed for: %s: %d (%s)", line, static_cast<int>(r),
                     strerror(static_cast<int>(-r)));
        } else {
            ov_info("STATE EXCHANGE: sent state msg: %s", line);
        }
        free(buf);
    }
    vexa_state_msg_destroy(st);
    return NEXT;
}

ssize_t handle_state_msg(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    if (core->group.state != VEXA_GROUP_WAIT_STATE_MSG) return NEXT;
    core_lock(core);
    vexa_group_state_t const gs = vexa_group_handle_state_msg(&core->group, &core->recv_msg);
    switch (gs) {
    // Other members' states are still missing, so the exchange goes on and nothing is delivered.
    case VEXA_GROUP_WAIT_STATE_MSG: core_unlock(core); return NEXT;
    case VEXA_GROUP_NON_PRIMARY:
    case VEXA_GROUP_PRIMARY: {
        int const cs = get_state(core);
        // A core closed while the exchange ran stays closed whatever the outcome.
        if (cs != CORE_CLOSED && cs != CORE_DESTROYED) {
            set_state(core, gs == VEXA_GROUP_PRIMARY ? CORE_PRIMARY : CORE_NON_PRIMARY);
        }
        // Both outcomes produce a configuration, so the connection also learns of an exchange that
        // ended without a primary component.
        ssize_t const ret = conf_action(core, rcvd, "");
        core_unlock(core);
        return ret;
    }
    case VEXA_GROUP_INCONSISTENT: return handle_inconsistent(core, rcvd);
    default:
        core_unlock(core);
        ov_error("Failed to handle state message: group state %d", static_cast<int>(gs));
        return NEXT;
    }
}

ssize_t msg_to_action(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    vexa_recv_msg& msg = core->recv_msg;
    if (core->group.state != VEXA_GROUP_PRIMARY) {
        ov_warn("%s message from member %ld in non-primary configuration. Ignored.",
                vexa_msg_type_string[msg.type], static_cast<long>(msg.sender_idx));
        return NEXT;
    }
    vexa_act_type_t type;
    // The group's verdict: positive delivers the message, 0 drops it, and a negative value
    // delivers it with the error as its id.
    int             r = 1;
    switch (msg.type) {
    case VEXA_MSG_JOIN:
        // A JOIN carries a seqno, so fewer than 8 bytes cannot be read as one; the check must come
        // before the group handler looks at the payload.
        if (msg.size < 8) {
            ov_warn("JOIN message of %d bytes from member %d. Ignored.", msg.size, msg.sender_idx);
            return NEXT;
        }
        type = VEXA_ACT_JOIN;
        r    = vexa_group_handle_join_msg(&core->group, &msg);
        // The backend is closed before the abort, so that this node's departure is announced
        // first.
        if (r == -ENOTRECOVERABLE) {
            (void)vexa_core_close(core);
            ov_abort();
        }
        break;
    case VEXA_MSG_SYNC:
        if (msg.size < 8) {
            ov_warn("SYNC message of %d bytes from member %d. Ignored.", msg.size, msg.sender_idx);
            return NEXT;
        }
        type = VEXA_ACT_SYNC;
        r    = vexa_group_handle_sync_msg(&core->group, &msg);
        break;
    default: // VEXA_MSG_FLOW
        // Unlike JOIN and SYNC, a flow event must match its size exactly, since its bytes go to
        // the connection without any group handler in between.
        if (msg.size != 8) {
            ov_warn("FLOW message of %d bytes from member %d. Ignored.", msg.size, msg.sender_idx);
            return NEXT;
        }
        type = VEXA_ACT_FLOW;
        r    = 1;
        break;
    }
    if (r == 0) return NEXT;
    // For example, r = 1 gives id 0, and r = -5 gives id -5. The return value stays the message
    // size in both cases, so the action is delivered either way.
    rcvd->id         = r > 0 ? 0 : r;
    rcvd->sender_idx = msg.sender_idx;
    // The action points into the core's receive buffer and is no copy: it is good only until the
    // next vexa_core_recv and must not be freed by the receiver.
    rcvd->act        = vexa_act{msg.buf, msg.size, type};
    return msg.size;
}

ssize_t handle_causal(vexa_core_t* core)
{
    vexa_recv_msg& msg = core->recv_msg;
    if (msg.size != static_cast<int>(CORE_CAUSAL_LEN)) {
        ov_error("invalid causal act len %ld, expected %ld", static_cast<long>(msg.size),
                 static_cast<long>(CORE_CAUSAL_LEN));
        return NEXT;
    }
    // Every node counts its tokens from 1, so another member's token 5 could match this node's own
    // waiter 5 and release it too early.
    if (msg.sender_idx != core->group.my_idx) {
        ov_warn("Causal message from member %d is not this node's. Ignored.", msg.sender_idx);
        return NEXT;
    }
    uint64_t token;
    std::memcpy(&token, msg.buf, sizeof(token));
    std::lock_guard<std::mutex> lock(core->causal_mtx);
    auto const it = core->causal_waiters.find(token);
    // The waiter may already be gone, for instance failed by fail_causal_waiters when the node
    // left its component.
    if (it == core->causal_waiters.end()) {
        ov_warn("Causal message with unknown token %llu. Ignored.", static_cast<unsigned long long>(token));
        return NEXT;
    }
    core_causal_waiter* const w = it->second;
    switch (core->group.state) {
    // The message has its place in the total order, so act_id_ at this moment is the last seqno
    // ordered before it. If it is 42, the waiter has to see the effects of everything up to 42.
    case VEXA_GROUP_PRIMARY: w->seqno = core->group.act_id_; break;
    case VEXA_GROUP_WAIT_STATE_UUID:
    // The barrier fell into a state exchange, where the last seqno is not settled; the caller may
    // try again. In the remaining states it gets -EPERM.
    case VEXA_GROUP_WAIT_STATE_MSG: w->error = -EAGAIN; break;
    default: w->error = -EPERM; break;
    }
    w->done = true;
    // The entry goes while the mutex is still held, because w points into the stack of a thread
    // that may return as soon as it is released.
    core->causal_waiters.erase(it);
    core->causal_cv.notify_all();
    return NEXT;
}

ssize_t dispatch(vexa_core_t* core, vexa_act_rcvd* rcvd)
{
    vexa_recv_msg& msg = core->recv_msg;
    switch (msg.type) {
    case VEXA_MSG_ACTION: return handle_act_msg(core, rcvd);
    case VEXA_MSG_LAST: return handle_last_msg(core, rcvd);
    case VEXA_MSG_COMPONENT: return handle_comp_msg(core, rcvd);
    case VEXA_MSG_STATE_UUID: return handle_uuid_msg(core);
    case VEXA_MSG_STATE_MSG: return handle_state_msg(core, rcvd);
    case VEXA_MSG_JOIN:
    case VEXA_MSG_SYNC:
    case VEXA_MSG_FLOW: return msg_to_action(core, rcvd);
    case VEXA_MSG_CAUSAL: return handle_causal(core);
    default:
        ov_warn("Received unsupported message type: %d, length: %d, sender: %d",
                static_cast<int>(msg.type), msg.size, msg.sender_idx);
        return msg.size;
    }
}

} // namespace

ssize_t vexa_core_recv(vexa_core_t* core, vexa_act_rcvd* rcvd, long long timeout)
{
    *rcvd       = vexa_zero_act_rcvd();
    ssize_t ret = 0;
    for (;;) {
        vexa_recv_msg& msg = core->recv_msg;
        ret = core->backend.recv(&core->backend, &msg, timeout);
        // A result above buf_len is the size the message needs, so the buffer grows and the
        // receive is repeated. With 65536 bytes and a result of 70000, it grows to 70000. The loop
        // repeats the test because the second answer may again be larger. The buffer is not shrunk
        // afterwards.
        while (ret > msg.buf_len) {
            ov_debug("Reallocating buffer from %d to %d bytes", msg.buf_len, static_cast<int>(ret));
            void* const nb = realloc(msg.buf, static_cast<size_t>(ret));
            if (nb == nullptr) {
                ov_error("Failed to reallocate buffer to %d bytes", static_cast<int>(ret));
                // The old buffer stays with recv_msg, and the negative value leads past the
                // dispatch to the error exit.
                ret = -ENOMEM;
                break;
            }
            msg.buf     = nb;
            msg.buf_len = static_cast<int>(ret);
            ret         = core->backend.recv(&core->backend, &msg, timeout);
        }
        if (ret == 0) {
            // No message type has an empty payload (a peer's message that ends where
            // its framing does comes up so): handed on, the 0 would read as the end of
            // the connection.
            ov_warn("Dropping an empty message of type %d from member %d.", static_cast<int>(msg.type),
                    msg.sender_idx);
            continue;
        }
        if (ret < 0) break;
        ret = dispatch(core, rcvd);
        // Anything but NEXT ends the call; otherwise rcvd is cleared, so nothing that a handler
        // filled in leaks into the next message's action.
        if (ret != NEXT) break;
        *rcvd = vexa_zero_act_rcvd();
    }
    if (ret < 0) {
        ov_debug("returning %d: %s\n", static_cast<int>(ret), strerror(static_cast<int>(-ret)));
        // With an error the caller gets no write set, so its buffer goes back to the cache here,
        // and the pointer is cleared so that it cannot be used or released again.
        if (rcvd->act.type == VEXA_ACT_TORDERED && rcvd->act.buf != nullptr) {
            vexa_cache_free(core->cache, rcvd->act.buf);
            rcvd->act.buf = nullptr;
        }
        if (ret == -ENOTRECOVERABLE) {
            (void)vexa_core_close(core);
            // An inconsistency is returned so that the connection can deal with it; any other
            // unrecoverable error ends the process, after the close has taken this node out of the
            // group.
            if (rcvd->act.type != VEXA_ACT_INCONSISTENCY) ov_abort();
        }
    }
    return ret;
}

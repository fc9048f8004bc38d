// The service connection: life cycle, sending, receiving, JOIN and state-transfer
// requests, statistics.
#include "vexa_conn.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>

#include "ov_abort.h"
#include "ov_log.h"
#include "ov_sleep.hpp"
#include "ov_spin.hpp"
#include "ov_stats.hpp"
#include "vexa_cache.hpp"

const char* const vexa_conn_state_str[VEXA_CONN_STATE_MAX] = {
    "SYNCED", "JOINED", "DONOR/DESYNCED", "JOINER", "PRIMARY", "OPEN", "CLOSED", "DESTROYED", "ERROR"};

namespace {

std::atomic<ov::ThreadStarter> thread_starter{nullptr};

// allowed[new][old]
constexpr bool allowed[VEXA_CONN_STATE_MAX][VEXA_CONN_STATE_MAX] = {
    //            SYNCED JOINED DONOR JOINER PRIM  OPEN   CLOSED DESTR  ERROR
    /* SYNCED */ {false, true, false, false, false, false, false, false, false},
    /* JOINED */ {false, false, true, true, false, false, false, false, false},
    /* DONOR  */ {true, true, true, false, false, false, false, false, false},
    /* JOINER */ {false, false, false, false, true, false, false, false, false},
    /* PRIM   */ {true, true, true, true, true, true, false, false, false},
    /* OPEN   */ {true, true, true, true, true, false, true, false, false},
    /* CLOSED */ {true, true, true, true, true, true, false, false, false},
    /* DESTR  */ {false, false, false, false, false, false, true, false, false},
    /* ERROR  */ {false, false, false, false, false, false, false, false, false},
};

void free_buf(vexa_conn_t* conn, const void* buf) { vexa_cache_free(conn->trovel, buf); }

void destroy_parts(vexa_conn_t* conn)
{
    if (conn->sm != nullptr) vexa_sm_destroy(conn->sm);
    if (conn->recv_q != nullptr) ov_fifo_destroy(conn->recv_q);
    if (conn->repl_q != nullptr) (void)vexa_fifo_lite_destroy(conn->repl_q);
    if (conn->core != nullptr) {
        conn->core->state.store(CORE_CLOSED);
        (void)vexa_core_destroy(conn->core);
    }
    if (conn->config_is_local) ov_config_destroy(conn->config);
    delete conn;
}

// Actions nobody fetched before the destruction: their buffers are released here,
// else the queue's destruction would wait for a reader that never comes.
void drop_queued(vexa_conn_t* conn)
{
    while (ov_fifo_length(conn->recv_q) > 0) {
        int                  err  = 0;
        vexa_recv_act* const item = static_cast<vexa_recv_act*>(ov_fifo_get_head(conn->recv_q, &err));
        if (item == nullptr) {
            if (err == -ECANCELED && ov_fifo_resume_gets(conn->recv_q) == 0) continue;
            break;
        }
        vexa_act const& a = item->rcvd.act;
        if (a.type == VEXA_ACT_TORDERED || a.type == VEXA_ACT_STATE_REQ) {
            free_buf(conn, a.buf);
        } else {
            free(const_cast<void*>(a.buf));
        }
        ov_fifo_pop_head(conn->recv_q);
    }
}

// The core was closed with no receive thread left to take its self-leave: take what it
// still delivers up to the self-leave and release it, so that the core ends closed and
// can be destroyed.
void take_self_leave(vexa_conn_t* conn)
{
    vexa_act_rcvd r;
    while (conn->core->state.load() != CORE_CLOSED &&
           vexa_core_recv(conn->core, &r, VEXA_TIME_ETERNITY) > 0) {
        switch (r.act.type) {
        case VEXA_ACT_TORDERED:
        case VEXA_ACT_STATE_REQ: free_buf(conn, r.act.buf); break;
        case VEXA_ACT_CONF:
        case VEXA_ACT_COMMIT_CUT: free(const_cast<void*>(r.act.buf)); break;
        default: break; // the rest point into the core's receive buffer
        }
    }
}

} // namespace

void vexa_set_thread_starter(ov::ThreadStarter starter) { thread_starter.store(starter); }

bool vexa_shift_state(vexa_conn_t* conn, vexa_conn_state_t new_state)
{
    int const old = vexa_conn_state_get(conn);
    if (!allowed[new_state][old]) {
        if (old != new_state) {
            ov_warn("Shifting %s -> %s is not allowed (TO: %lld)", vexa_conn_state_str[old],
                    vexa_conn_state_str[new_state], static_cast<long long>(conn->global_seqno.load()));
        }
        return false;
    }
    if (old != new_state) {
        ov_info("Shifting %s -> %s (TO: %lld)", vexa_conn_state_str[old], vexa_conn_state_str[new_state],
                static_cast<long long>(conn->global_seqno.load()));
        conn->state.store(new_state, std::memory_order_relaxed);
    }
    return true;
}

long vexa_register_params(ov_config_t* config)
{
    long const a = vexa_params_register(config) ? 1 : 0;
    long const b = vexa_core_register(config);
    return a | b;
}

vexa_conn_t* vexa_create(ov_config_t* conf, trovel_t* trovel, const char* node_name,
                         const char* inc_addr, int repl_proto_ver, int appl_proto_ver)
{
    vexa_conn_t* const conn = new (std::nothrow) vexa_conn_t();
    if (conn == nullptr) {
        ov_error("Could not allocate VEXA connection handle: %s", strerror(ENOMEM));
        return nullptr;
    }
    if (node_name == nullptr) node_name = "unspecified";
    if (inc_addr == nullptr) inc_addr = "unspecified";
    conn->config = conf;
    if (conf == nullptr) {
        conn->config = ov_config_create();
        if (conn->config == nullptr) {
            ov_error("Parameter initialization failed: %s", strerror(ENOMEM));
            goto fail;
        }
        conn->config_is_local = true;
        if (vexa_params_register(conn->config)) goto fail;
    }
    {
        long const rc = vexa_params_init(&conn->params, conn->config);
        if (rc != 0) {
            ov_error("Parameter initialization failed: %s", strerror(static_cast<int>(-rc)));
            goto fail;
        }
    }
    if (vexa_fc_init(&conn->stfc, conn->params.recv_q_hard_limit, conn->params.recv_q_soft_limit,
                     conn->params.max_throttle) != 0) {
        ov_error("FC initialization failed");
        goto fail;
    }
    conn->state.store(VEXA_CONN_DESTROYED);
    conn->core = vexa_core_create(conn->config, trovel, node_name, inc_addr, repl_proto_ver, appl_proto_ver);
    if (conn->core == nullptr) {
        ov_error("Failed to create core.");
        goto fail;
    }
    conn->repl_q = vexa_fifo_lite_create(VEXA_MAX_REPL_THREADS, sizeof(vexa_repl_act*));
    if (conn->repl_q == nullptr) {
        ov_error("Failed to create repl_q.");
        goto fail;
    }
    {
        uint64_t const bytes = static_cast<uint64_t>(ov_avphys_pages()) * ov_page_size();
        uint64_t const len   = bytes / (4 * sizeof(vexa_recv_act));
        if (len == 0) {
            ov_error("Requesting recv queue len: %zu", static_cast<size_t>(0));
            ov_error("Available system memory is running low: %zu", static_cast<size_t>(bytes));
            goto fail;
        }
        ov_debug("Requesting recv queue len: %zu", static_cast<size_t>(len));
        conn->recv_q = ov_fifo_create(static_cast<size_t>(len), sizeof(vexa_recv_act));
        if (conn->recv_q == nullptr) {
            ov_error("Failed to create recv_q.");
            goto fail;
        }
        // An applier that finds it empty polls a while: the next action comes soon under
        // load, and the receive thread need not stop to wake it.
        ov_fifo_set_get_poll(conn->recv_q, RECV_POLL_ROUNDS);
    }
    conn->sm = vexa_sm_create(65536, 1);
    if (conn->sm == nullptr) {
        ov_error("Failed to create send monitor");
        goto fail;
    }
    conn->state.store(VEXA_CONN_CLOSED);
    conn->timeout = VEXA_TIME_ETERNITY;
    conn->my_idx  = -1;
    conn->local_act_id.store(1);
    conn->global_seqno.store(0);
    conn->fc_offset = 0;
    conn->trovel    = trovel;
    conn->max_fc_state.store(conn->params.sync_donor ? VEXA_CONN_DONOR : VEXA_CONN_JOINED);
    pthread_mutex_init(&conn->fc_lock, nullptr);
    return conn;

fail:
    destroy_parts(conn);
    ov_error("Failed to create VEXA connection handle.");
    return nullptr;
}

long vexa_init(vexa_conn_t* conn, vexa_seqno_t seqno, const uint8_t* uuid)
{
    int const s = vexa_conn_state_get(conn);
    if (s == VEXA_CONN_CLOSED) {
        ov_uuid_t u;
        std::memcpy(u.data, uuid, sizeof(u.data));
        return vexa_core_init(conn->core, seqno, &u);
    }
    ov_error("State must be CLOSED");
    return s < VEXA_CONN_CLOSED ? -EBUSY : -EBADFD;
}

long vexa_set_arbitrator(vexa_conn_t* const conn)
{
    if (vexa_conn_state_get(conn) != VEXA_CONN_CLOSED) return -EBADFD;
    vexa_group_set_arbitrator(&conn->core->group, true);
    return 0;
}

long vexa_open(vexa_conn_t* conn, const char* channel, const char* url, bool bootstrap)
{
    long ret = vexa_sm_open(conn->sm);
    if (ret != 0) return ret;
    pthread_cond_t cond;
    pthread_cond_init(&cond, nullptr);
    ret = vexa_sm_enter(conn->sm, &cond, false, true);
    if (ret != 0) {
        ov_error("Failed to enter send monitor: %d (%s)", static_cast<int>(ret), strerror(static_cast<int>(-ret)));
        pthread_cond_destroy(&cond);
        return ret;
    }
    if (int const s = vexa_conn_state_get(conn); s != VEXA_CONN_CLOSED) {
        ov_error("Bad VEXA connection state: %d (%s)", s, vexa_conn_state_str[s]);
        ret = -EBADFD;
        goto out;
    }
    ret = vexa_core_open(conn->core, channel, url, bootstrap);
    if (ret != 0) {
        ov_error("Failed to open channel '%s' at '%s': %d (%s)", channel, url, static_cast<int>(ret),
                 strerror(static_cast<int>(-ret)));
        goto out;
    }
    if (vexa_conn_state_get(conn) == VEXA_CONN_CLOSED) {
        long const r = vexa_core_set_pkt_size(conn->core, static_cast<long>(conn->params.max_packet_size));
        if (r < 0) ov_warn("Failed to set packet size: %ld (%s)", r, strerror(static_cast<int>(-r)));
    }
    {
        ov::ThreadStarter start = thread_starter.load();
        if (start == nullptr) start = ::pthread_create;
        int const err = start(&conn->recv_thread, nullptr, vexa_recv_thread, conn);
        if (err != 0) {
            ov_error("Failed to create main receive thread: %ld (%s)", static_cast<long>(-err), strerror(err));
            if (vexa_core_close(conn->core) == 0) take_self_leave(conn);
            ret = -err;
            goto out;
        }
    }
    vexa_fifo_lite_open(conn->repl_q);
    ov_fifo_open(conn->recv_q);
    (void)vexa_shift_state(conn, VEXA_CONN_OPEN);
    ov_debug("Opened channel '%s'", channel);
    conn->inner_close_count.store(0);
    conn->outer_close_count.store(0);
    ret = 0;
out:
    vexa_sm_leave(conn->sm);
    pthread_cond_destroy(&cond);
    return ret;
}

long vexa_conn_close_inner(vexa_conn_t* conn, bool join)
{
    long const left = vexa_core_close(conn->core);
    // The receive thread closing on an error of its own receives nothing more.
    if (!join && left == 0) take_self_leave(conn);
    long ret = 0;
    if (join) {
        int const err = pthread_join(conn->recv_thread, nullptr);
        if (err != 0) {
            ov_error("Failed to join recv_thread(): %d (%s)", -err, strerror(err));
            ret = -err;
        } else {
            ov_info("recv_thread() joined.");
        }
    }
    ov_info("Closing replication queue.");
    for (;;) {
        vexa_repl_act** const slot = static_cast<vexa_repl_act**>(vexa_fifo_lite_get_head(conn->repl_q));
        if (slot == nullptr) break;
        vexa_repl_act* const act = *slot;
        vexa_fifo_lite_pop_head(conn->repl_q);
        conn->repl_queued.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_lock(&act->wait_mutex);
        act->released = true;
        act->landed.store(true, std::memory_order_release);
        pthread_cond_signal(&act->wait_cond);
        pthread_mutex_unlock(&act->wait_mutex);
    }
    vexa_fifo_lite_close(conn->repl_q);
    ov_info("Closing slave action queue.");
    ov_fifo_close(conn->recv_q);
    return ret;
}

long vexa_close(vexa_conn_t* conn)
{
    if (conn->outer_close_count.fetch_add(1) != 0) return -EALREADY;
    if (conn->inner_close_count.fetch_add(1) == 0) {
        long r = vexa_sm_close(conn->sm);
        if (r == 0) r = vexa_conn_close_inner(conn, true);
        if (r != -EALREADY) return r;
    }
    ov_info("recv_thread() already closing, joining thread.");
    int const err = pthread_join(conn->recv_thread, nullptr);
    if (err != 0) {
        ov_error("Failed to join recv_thread(): %d (%s)", -err, strerror(err));
        return -err;
    }
    ov_info("recv_thread() joined.");
    return 0;
}

long vexa_destroy(vexa_conn_t* conn)
{
    pthread_cond_t cond;
    pthread_cond_init(&cond, nullptr);
    long const err = vexa_sm_enter(conn->sm, &cond, false, true);
    if (err == 0) {
        int const s = vexa_conn_state_get(conn);
        if (s != VEXA_CONN_CLOSED) {
            if (s <= VEXA_CONN_OPEN) {
                ov_error("Attempt to call vexa_destroy() before vexa_close(): state = %d", s);
            }
            vexa_sm_leave(conn->sm);
            pthread_cond_destroy(&cond);
            return -EBADFD;
        }
        vexa_sm_leave(conn->sm);
        (void)vexa_shift_state(conn, VEXA_CONN_DESTROYED);
    } else {
        ov_debug("vexa_destroy: vexa_sm_enter() err = %d", static_cast<int>(err));
    }
    drop_queued(conn);
    ov_fifo_destroy(conn->recv_q);
    conn->recv_q = nullptr;
    pthread_cond_destroy(&cond);
    vexa_sm_destroy(conn->sm);
    conn->sm = nullptr;
    long r = vexa_fifo_lite_destroy(conn->repl_q);
    if (r != 0) {
        ov_debug("Error destroying repl FIFO: %d (%s)", static_cast<int>(r), strerror(static_cast<int>(-r)));
        return r;
    }
    conn->repl_q = nullptr;
    r = vexa_core_destroy(conn->core);
    if (r != 0) {
        ov_debug("Error destroying core: %d (%s)", static_cast<int>(r), strerror(static_cast<int>(-r)));
        return r;
    }
    conn->core = nullptr;
    while (pthread_mutex_destroy(&conn->fc_lock) != 0) {
        pthread_mutex_lock(&conn->fc_lock);
        pthread_mutex_unlock(&conn->fc_lock);
    }
    if (conn->config_is_local) ov_config_destroy(conn->config);
    delete conn;
    return 0;
}

long vexa_schedule(vexa_conn_t* conn) { return vexa_sm_schedule(conn->sm); }

long vexa_interrupt(vexa_conn_t* conn, long handle) { return vexa_sm_interrupt(conn->sm, handle); }

ssize_t vexa_sendv(vexa_conn_t* conn, const ov_buf* act_bufs, size_t act_size, vexa_act_type_t act_type,
                   bool scheduled)
{
    if (act_size > static_cast<size_t>(INT_MAX)) return -EMSGSIZE;
    pthread_cond_t cond;
    pthread_cond_init(&cond, nullptr);
    ssize_t ret = vexa_sm_enter(conn->sm, &cond, scheduled, true);
    if (ret == 0) {
        while (vexa_conn_state_get(conn) <= VEXA_CONN_OPEN) {
            // Nobody waits for it: its vector may be gone, and its address reused by a
            // vexa_replv caller, before the action comes back.
            ret = vexa_core_send_as(conn->core, act_bufs, act_size, act_type, nullptr);
            if (ret != -ERESTART) break;
        }
        vexa_sm_leave(conn->sm);
    }
    pthread_cond_destroy(&cond);
    return ret;
}

namespace {

// At most this many actions of the senders queued behind it are sent by the one inside
// the send monitor before it leaves: its own caller waits meanwhile.
constexpr int REPL_TAKE_MAX = 16;

// Queues the record in the replication queue and hands its action to the core: the
// section of the send monitor.  The record's mutex held.
ssize_t repl_send_locked(vexa_conn_t* conn, vexa_repl_act& repl)
{
    vexa_action* const act = repl.action;
    if (act->type == VEXA_ACT_TORDERED &&
        conn->queue_len.load(std::memory_order_relaxed) > conn->upper_limit.load(std::memory_order_relaxed)) {
        return -EAGAIN;
    }
    if (vexa_conn_state_get(conn) > VEXA_CONN_OPEN) return -ENOTCONN;
    vexa_repl_act** const slot = static_cast<vexa_repl_act**>(vexa_fifo_lite_get_tail(conn->repl_q));
    if (slot == nullptr) return -ENOTCONN;
    *slot = &repl;
    vexa_fifo_lite_push_tail(conn->repl_q);
    conn->repl_queued.fetch_add(1, std::memory_order_relaxed);
    ssize_t ret;
    do {
        // The record, not the vector, tells the action's sender: it stays in the
        // replication queue, unique, until the action is back.
        ret = vexa_core_send_as(conn->core, repl.act_in, static_cast<size_t>(act->size), act->type, &repl);
    } while (ret == -ERESTART);
    if (ret < 0) {
        ov_warn("Send action {%p, %zd, %s} returned %d (%s)", act->buf, act->size, vexa_act_type_to_str(act->type),
                static_cast<int>(ret), strerror(static_cast<int>(-ret)));
        if (!vexa_fifo_lite_remove(conn->repl_q)) {
            ov_fatal("Failed to remove unsent item from repl_q");
            ret = -ENOTRECOVERABLE;
        } else {
            conn->repl_queued.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    return ret;
}

// Inside the send monitor, after the caller's own send: sends the actions of the
// senders queued next, in their turn, while they wait with one.  A taken sender sleeps
// on until its action is delivered; those whose send failed are collected in `failed`
// (`n_failed`), to be woken once the monitor is left.
void repl_take_queued(vexa_conn_t* conn, vexa_repl_act** failed, int& n_failed)
{
    for (int i = 0; i < REPL_TAKE_MAX; ++i) {
        vexa_sm_work* const w = vexa_sm_take_next(conn->sm);
        if (w == nullptr) return;
        vexa_repl_act* const r =
            reinterpret_cast<vexa_repl_act*>(reinterpret_cast<char*>(w) - offsetof(vexa_repl_act, sm_work));
        pthread_mutex_lock(&r->wait_mutex);
        r->sent_ret = repl_send_locked(conn, *r);
        r->sent     = true;
        if (r->sent_ret < 0) {
            // No delivery will wake it.
            r->signalling.fetch_add(1, std::memory_order_relaxed);
            failed[n_failed++] = r;
        }
        pthread_mutex_unlock(&r->wait_mutex);
    }
}

// A caller whose action is the only one of this node in flight polls for its delivery
// for a while before it sleeps (the record's mutex held on entry and on return): the
// delivery comes within the group's ordering latency then, and the receive thread
// neither pays for a wake-up nor waits for one.  One caller polls at a time; the rest,
// queued behind it, would poll in vain.
void poll_for_delivery(vexa_conn_t* conn, vexa_repl_act& repl)
{
    int const rounds = conn->delivery_poll_rounds;
    if (rounds <= 0 || repl.delivered || repl.released) return;
    if (conn->repl_queued.load(std::memory_order_relaxed) > 1) return;
    if (conn->repl_spinners.fetch_add(1, std::memory_order_relaxed) != 0) {
        conn->repl_spinners.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    repl.spinning = true;
    pthread_mutex_unlock(&repl.wait_mutex);
    (void)ov::poll_for([&] { return repl.landed.load(std::memory_order_acquire); }, rounds,
                       DELIVERY_POLL_YIELD);
    pthread_mutex_lock(&repl.wait_mutex);
    // From here the receive thread signals again; the flags are read under the mutex.
    repl.spinning = false;
    conn->repl_spinners.fetch_sub(1, std::memory_order_relaxed);
}

// The wait for the delivery of a sent action; the record's mutex held.
ssize_t repl_wait_delivery(vexa_conn_t* conn, vexa_repl_act& repl, const void* orig, ssize_t ret)
{
    vexa_action* const act = repl.action;
    poll_for_delivery(conn, repl);
    // Woken by the delivery or by the close of the queue, each telling by its flag; any
    // other wake-up is waited out.
    while (!repl.delivered && !repl.released) pthread_cond_wait(&repl.wait_cond, &repl.wait_mutex);
    if (!repl.delivered) return -ENOTCONN;
    if (act->seqno_g < 0) {
        ret          = act->seqno_g == -1 ? -EINTR : static_cast<ssize_t>(act->seqno_g);
        act->seqno_g = -1;
        if (act->buf != orig) {
            ov_debug("Freeing trovel buffer %p after receiving %d", act->buf, static_cast<int>(ret));
            free_buf(conn, act->buf);
            act->buf = orig;
        }
    }
    return ret;
}

// One attempt of vexa_replv.
ssize_t replv_once(vexa_conn_t* conn, const ov_buf* act_in, vexa_action* act, bool scheduled)
{
    act->seqno_g           = -1;
    act->seqno_l           = -1;
    const void* const orig = act->buf;

    vexa_repl_act repl;
    repl.act_in        = act_in;
    repl.action        = act;
    repl.delivered     = false;
    repl.released      = false;
    repl.sm_work.taken = false;
    repl.sent          = false;
    repl.sent_ret      = 0;
    repl.signalling.store(0, std::memory_order_relaxed);
    repl.spinning = false;
    repl.landed.store(false, std::memory_order_relaxed);
    pthread_mutex_init(&repl.wait_mutex, nullptr);
    pthread_cond_init(&repl.wait_cond, nullptr);

    ssize_t ret = vexa_sm_enter(conn->sm, &repl.wait_cond, scheduled, true, &repl.sm_work);
    if (ret == 0) {
        // Taken inside the monitor, once its own mutex is free (a scheduled call entered
        // holding it), and before the record is queued, so no delivery is missed: a
        // call's mutex is always taken before the monitor's, never after.  Released
        // before the queued senders' actions go, so that its delivery is not held up.
        pthread_mutex_lock(&repl.wait_mutex);
        ret = repl_send_locked(conn, repl);
        pthread_mutex_unlock(&repl.wait_mutex);
        vexa_repl_act* failed[REPL_TAKE_MAX];
        int            n_failed = 0;
        if (ret >= 0) repl_take_queued(conn, failed, n_failed);
        vexa_sm_leave(conn->sm);
        for (int i = 0; i < n_failed; ++i) {
            pthread_cond_signal(&failed[i]->wait_cond);
            failed[i]->signalling.fetch_sub(1, std::memory_order_release);
        }
        if (ret >= 0) {
            pthread_mutex_lock(&repl.wait_mutex);
            ret = repl_wait_delivery(conn, repl, orig, ret);
            pthread_mutex_unlock(&repl.wait_mutex);
        }
    } else if (ret == 1) {
        // Sent by the sender that was inside, in this call's turn.
        pthread_mutex_lock(&repl.wait_mutex);
        while (!repl.sent) pthread_cond_wait(&repl.wait_cond, &repl.wait_mutex);
        ret = repl.sent_ret;
        if (ret >= 0) ret = repl_wait_delivery(conn, repl, orig, ret);
        pthread_mutex_unlock(&repl.wait_mutex);
    }
    // A wake-up for a failed send may still be on its way.
    while (repl.signalling.load(std::memory_order_acquire) != 0) sched_yield();
    pthread_mutex_destroy(&repl.wait_mutex);
    pthread_cond_destroy(&repl.wait_cond);
    return ret;
}

} // namespace

ssize_t vexa_replv(vexa_conn_t* conn, const ov_buf* act_in, vexa_action* act, bool scheduled)
{
    if (act->size > static_cast<ssize_t>(INT_MAX)) return -EMSGSIZE;
    for (;;) {
        ssize_t const ret = replv_once(conn, act_in, act, scheduled);
        // -ERESTART while this node counts in the group (DONOR or better): the action
        // was begun before the last state exchange ended, or in a protocol version the
        // group no longer speaks, and no member numbered it.  Sent again it is numbered
        // alike everywhere, unless yet another component comes first.  Below DONOR the
        // group would refuse it again: the caller hears why.
        if (ret != -ERESTART || vexa_conn_state_get(conn) > VEXA_CONN_DONOR) return ret;
        ov_debug("Resending action {%p, %zd, %s}: it came back unordered after a new "
                 "primary component",
                 act->buf, act->size, vexa_act_type_to_str(act->type));
        scheduled = false; // the reservation went with the first attempt
    }
}

ssize_t vexa_recv(vexa_conn_t* conn, vexa_action* action)
{
    int                  err  = 0;
    vexa_recv_act* const item = static_cast<vexa_recv_act*>(ov_fifo_get_head(conn->recv_q, &err));
    if (item == nullptr) {
        *action = vexa_action{nullptr, 0, -1, -1, VEXA_ACT_ERROR};
        return err == -ENODATA ? -EBADFD : err;
    }
    long const ql = ov_fifo_length(conn->recv_q) - 1;
    conn->queue_len.store(ql, std::memory_order_relaxed);
    bool const send_cont = vexa_fc_cont_begin(conn);
    bool const send_sync = vexa_sync_due(conn);
    action->buf     = item->rcvd.act.buf;
    action->size    = item->rcvd.act.buf_len;
    action->seqno_g = item->rcvd.id;
    action->seqno_l = item->local_id;
    action->type    = item->rcvd.act.type;
    if (action->type == VEXA_ACT_CONF) {
        int const e = ov_fifo_cancel_gets(conn->recv_q);
        if (e != 0) {
            ov_fatal("Internal logic error: failed to cancel recv_q \"gets\": %d (%s). Aborting.", e,
                     strerror(-e));
            ov_abort();
        }
    }
    conn->recv_q_size -= action->size;
    ov_fifo_pop_head(conn->recv_q);

    if (send_cont) {
        long const r = vexa_fc_cont_end(conn);
        if (r != 0) {
            if (ql > 0) {
                ov_warn("Failed to send CONT message: %d (%s). Attempts left: %ld", static_cast<int>(r),
                        strerror(static_cast<int>(-r)), ql);
                if (send_sync) {
                    ov_fifo_lock(conn->recv_q);
                    conn->sync_sent_ = false;
                    ov_fifo_release(conn->recv_q);
                }
                return action->size;
            }
            ov_fatal("Last opportunity to send CONT message failed: %d (%s). Aborting to avoid "
                     "cluster lock-up...",
                     static_cast<int>(r), strerror(static_cast<int>(-r)));
            (void)vexa_close(conn);
            ov_abort();
        }
    }
    if (send_sync) vexa_send_sync_end(conn, "Failed to send SYNC message: %ld (%s). Will try later.");
    return action->size;
}

long vexa_resume_recv(vexa_conn_t* conn)
{
    int const r = ov_fifo_resume_gets(conn->recv_q);
    if (r == 0) return 0;
    if (vexa_conn_state_get(conn) > VEXA_CONN_OPEN) return -EBADFD;
    ov_fatal("Internal logic error: failed to resume \"gets\" on recv_q: %d (%s). Aborting.", r, strerror(-r));
    (void)vexa_close(conn);
    ov_abort();
}

long vexa_caused(vexa_conn_t* conn, vexa_seqno_t* seqno) { return vexa_core_caused(conn->core, *seqno); }

long vexa_join(vexa_conn_t* conn, vexa_seqno_t seqno)
{
    if (vexa_conn_state_get(conn) > VEXA_CONN_OPEN) return -EBADFD;
    if (seqno >= 0 && seqno < conn->join_seqno.load()) return 0;
    conn->join_seqno.store(seqno);
    conn->need_to_join.store(true);
    long r;
    for (;;) {
        r = vexa_core_send_join(conn->core, seqno);
        if (r != -EAGAIN) break;
        ov::sleep_for(ov::datetime::Period(10000000));
    }
    if (r == -ENOTCONN) {
        ov_warn("Sending JOIN failed: %d (%s). Will retry in new primary component.", static_cast<int>(r),
                strerror(ENOTCONN));
        return 0;
    }
    if (r != 0) {
        ov_error("Sending JOIN failed: %d (%s).", static_cast<int>(r), strerror(static_cast<int>(-r)));
        return r;
    }
    return 0;
}

void vexa_join_notification(vexa_conn_t* conn) { conn->need_to_join.store(true); }

long vexa_request_state_transfer(vexa_conn_t* conn, int version, const void* req, size_t size,
                                 const char* donor, const ov_uuid_t* ist_uuid, vexa_seqno_t ist_seqno,
                                 vexa_seqno_t* local)
{
    *local                = -1;
    size_t const donor_len = strlen(donor) + 1;
    size_t const total     = donor_len + (version >= 2 ? 26 : 0) + size;
    uint8_t* const buf     = static_cast<uint8_t*>(malloc(donor_len + 26 + size));
    if (buf == nullptr) return -ENOMEM;
    const uint8_t* u = ist_uuid->data;
    ov_debug("ist_uuid[%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x], "
             "ist_seqno[%lld]",
             u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
             u[15], static_cast<long long>(ist_seqno));
    uint8_t* p = buf;
    std::memcpy(p, donor, donor_len);
    p += donor_len;
    if (version >= 2) {
        *p++ = 'V';
        *p++ = static_cast<uint8_t>(version);
        std::memcpy(p, ist_uuid->data, 16);
        p += 16;
        std::memcpy(p, &ist_seqno, 8);
        p += 8;
    }
    if (size > 0) std::memcpy(p, req, size);
    ov_buf const vec{buf, static_cast<ssize_t>(total)};
    vexa_action  act{buf, static_cast<ssize_t>(total), -1, -1, VEXA_ACT_STATE_REQ};
    ssize_t const r = vexa_replv(conn, &vec, &act, false);
    free(buf);
    *local = act.seqno_l;
    if (r <= 0) return static_cast<long>(r);
    free_buf(conn, act.buf);
    return static_cast<long>(act.seqno_g);
}

long vexa_desync(vexa_conn_t* conn, vexa_seqno_t* local)
{
    ov_uuid_t const nil{};
    char const      body = 0;
    long const      r    = vexa_request_state_transfer(conn, 0, &body, 1, "self-desync", &nil, -1, local);
    return r > 0 ? 0 : r;
}

long vexa_set_last_applied(vexa_conn_t* conn, vexa_seqno_t seqno)
{
    pthread_cond_t cond;
    pthread_cond_init(&cond, nullptr);
    long r = vexa_sm_enter(conn->sm, &cond, false, false);
    if (r == 0) {
        r = vexa_core_set_last_applied(conn->core, seqno);
        vexa_sm_leave(conn->sm);
    }
    pthread_cond_destroy(&cond);
    return r;
}

vexa_seqno_t vexa_local_sequence(vexa_conn_t* conn) { return conn->local_act_id.fetch_add(1); }

long vexa_wait(vexa_conn_t* conn)
{
    switch (vexa_conn_state_get(conn)) {
    case VEXA_CONN_SYNCED:
        return (conn->stop_count.load(std::memory_order_relaxed) > 0 ||
                conn->queue_len.load(std::memory_order_relaxed) > conn->upper_limit.load(std::memory_order_relaxed))
                   ? 1
                   : 0;
    case VEXA_CONN_OPEN: return -ENOTCONN;
    case VEXA_CONN_CLOSED:
    case VEXA_CONN_DESTROYED: return -EBADFD;
    default: return -EAGAIN;
    }
}

void vexa_get_stats(vexa_conn_t* conn, vexa_stats* s)
{
    ov_fifo_stats_get(conn->recv_q, &s->recv_q_len, &s->recv_q_len_max, &s->recv_q_len_min, &s->recv_q_len_avg);
    ov_fifo_lock(conn->recv_q);
    s->recv_q_size = static_cast<size_t>(conn->recv_q_size);
    ov_fifo_release(conn->recv_q);
    vexa_sm_stats_get(conn->sm, &s->send_q_len, &s->send_q_len_max, &s->send_q_len_min, &s->send_q_len_avg,
                      &s->fc_paused_ns, &s->fc_paused_avg);
    s->fc_ssent       = conn->stats_fc_stop_sent.load();
    s->fc_csent       = conn->stats_fc_cont_sent.load();
    s->fc_received    = conn->stats_fc_received.load();
    s->fc_lower_limit = conn->lower_limit.load();
    s->fc_upper_limit = conn->upper_limit.load();
    pthread_mutex_lock(&conn->fc_lock);
    int const stop_sent = conn->stop_sent_;
    pthread_mutex_unlock(&conn->fc_lock);
    s->fc_status    = stop_sent > 0 ? 1 : 0;
    s->fc_active    = conn->stop_count.load() > 0;
    s->fc_requested = stop_sent > 0;
}

void vexa_flush_stats(vexa_conn_t* conn)
{
    ov_fifo_stats_flush(conn->recv_q);
    vexa_sm_stats_flush(conn->sm);
    conn->stats_fc_stop_sent.store(0);
    conn->stats_fc_cont_sent.store(0);
    conn->stats_fc_received.store(0);
}

void vexa_get_status(vexa_conn_t* conn, ov::Status& status)
{
    if (vexa_conn_state_get(conn) < VEXA_CONN_CLOSED) vexa_core_get_status(conn->core, status);
}

void vexa_fetch_pfs_info(vexa_conn_t* conn, xelt_node_info_t* entries, uint32_t size)
{
    if (vexa_conn_state_get(conn) < VEXA_CONN_CLOSED) vexa_core_fetch_pfs_info(conn->core, entries, size);
}

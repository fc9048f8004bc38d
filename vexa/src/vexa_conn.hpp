// The service connection: what the replicator holds for all group communication.  It
// owns the core, the send monitor, the replication queue (the addresses of waiting
// vexa_replv calls), the receive queue (actions for the appliers), the flow-control
// state, the state-transfer throttle and the receive thread.
//
// Senders (vexa_replv, vexa_sendv) pass one at a time through the send monitor; the
// receive thread numbers what the core delivers, hands own ordered actions back to
// their waiting senders and queues everything else for vexa_recv.
//
// Thread safety: every vexa_* function is safe for concurrent use in the calling order
// create, init, open, (sends, receives, ...), close, destroy.  Locks in order: the
// receive queue's, then `fc_lock`, then the send monitor's; a sender takes its own wait
// mutex before the replication queue's.  The fields read without a lock by senders and
// vexa_wait (state, queue_len, the limits, max_fc_state, ...) are relaxed atomics.
#ifndef VEXA_CONN_HPP
#define VEXA_CONN_HPP

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "ov_buffer.hpp"
#include "ov_config.h"
#include "ov_fifo.h"
#include "ov_status.hpp"
#include "ov_thread.hpp"
#include "trovel.h"
#include "vexa.h"
#include "vexa_core.hpp"
#include "vexa_fc.hpp"
#include "vexa_fifo_lite.hpp"
#include "vexa_params.hpp"
#include "vexa_sm.hpp"
#include "xelt.h"

typedef enum vexa_conn_state {
    VEXA_CONN_SYNCED    = 0,
    VEXA_CONN_JOINED    = 1,
    VEXA_CONN_DONOR     = 2,
    VEXA_CONN_JOINER    = 3,
    VEXA_CONN_PRIMARY   = 4,
    VEXA_CONN_OPEN      = 5,
    VEXA_CONN_CLOSED    = 6,
    VEXA_CONN_DESTROYED = 7,
    VEXA_CONN_ERROR     = 8,
    VEXA_CONN_STATE_MAX = 9
} vexa_conn_state_t;

extern const char* const vexa_conn_state_str[VEXA_CONN_STATE_MAX];

constexpr size_t VEXA_MAX_REPL_THREADS = 16384;

// A replicating caller's poll for its delivery before it sleeps: some 200-300 us of
// pauses, giving the CPU up every DELIVERY_POLL_YIELD rounds (about an idle ordering
// round trip of the group).
constexpr int DELIVERY_POLL_ROUNDS = 5000;
constexpr int DELIVERY_POLL_YIELD  = 16;
// A getter's poll of the empty receive queue before it sleeps (some 150-200 us).
constexpr int RECV_POLL_ROUNDS = 3000;

// A receive-queue item, copied in and out by value.
struct vexa_recv_act {
    vexa_act_rcvd rcvd;
    vexa_seqno_t  local_id;
};
static_assert(sizeof(vexa_recv_act) == 56, "receive queue item");

// One waiting vexa_replv call, in its stack frame.
struct vexa_repl_act {
    const ov_buf*   act_in;
    vexa_action*    action;
    pthread_mutex_t wait_mutex;
    pthread_cond_t  wait_cond;
    bool            delivered; // set by the receive thread before it signals
    bool            released;  // set by the close path: nothing will be delivered
    vexa_sm_work    sm_work;   // waiting in the send monitor: may be sent by the sender inside
    bool            sent;      // so sent (under wait_mutex), with the result in sent_ret
    ssize_t         sent_ret;
    std::atomic<int> signalling; // wake-ups to wait_cond sent after wait_mutex was released
    bool             spinning;   // under wait_mutex: the caller polls `landed`, no signal needed
    std::atomic<bool> landed;    // set with delivered or released, for the polling caller
};

// Flow-control message body: 8 bytes, host order.
struct vexa_fc_event {
    uint32_t conf_id;
    uint32_t stop;
};
static_assert(sizeof(vexa_fc_event) == 8, "flow-control event");
constexpr uint32_t VEXA_FC_STOP = 1;
constexpr uint32_t VEXA_FC_CONT = 0;

struct vexa_conn {
    long                      my_idx;
    long                      memb_num;
    long                      non_arb_memb_count;
    std::atomic<int>          state;
    ov_config_t*              config;
    bool                      config_is_local;
    vexa_params               params; // throttle, limit and packet fields under fc_lock
    trovel_t*                 trovel;
    vexa_sm_t*                sm;
    std::atomic<vexa_seqno_t> local_act_id;
    std::atomic<vexa_seqno_t> global_seqno;
    vexa_fifo_lite_t*         repl_q;
    std::atomic<long>         repl_queued{0};   // records in repl_q, for the callers that poll
    std::atomic<int>          repl_spinners{0}; // callers polling for their delivery now
    int delivery_poll_rounds = DELIVERY_POLL_ROUNDS; // a caller's poll before it sleeps; 0: none
    ov_fifo_t*                recv_q;
    ssize_t                   recv_q_size; // under the receive queue's lock
    pthread_t                 recv_thread;
    long long                 timeout; // receive thread only
    pthread_mutex_t           fc_lock;
    uint32_t                  conf_id;   // under fc_lock (written by the receive thread)
    int                       stop_sent_; // under fc_lock
    std::atomic<long>         stop_count; // written by the receive thread
    std::atomic<long>         queue_len;
    std::atomic<long>         upper_limit;
    std::atomic<long>         lower_limit;
    long                      fc_offset; // under the receive queue's lock
    std::atomic<int>          max_fc_state;
    std::atomic<long>         stats_fc_stop_sent;
    std::atomic<long>         stats_fc_cont_sent;
    std::atomic<long>         stats_fc_received;
    vexa_fc                   stfc;
    std::atomic<vexa_seqno_t> join_seqno;
    std::atomic<bool>         need_to_join;
    bool                      sync_sent_; // under the receive queue's lock
    vexa_core_t*              core;
    std::atomic<int>          inner_close_count;
    std::atomic<int>          outer_close_count;
};

// The state, read without a lock.  Acquire: what was set up for a state before it was
// stored (the state-transfer throttle for JOINER) is seen with it.
inline int vexa_conn_state_get(const vexa_conn_t* c) { return c->state.load(std::memory_order_acquire); }

// The thread starter the next vexa_open uses (tests refuse or hold the start); null
// restores pthread_create.  Set only while no connection opens.
void vexa_set_thread_starter(ov::ThreadStarter starter);

// Connection API: 0 or a non-negative result on success, a negative error number on
// failure.
long         vexa_register_params(ov_config_t* config);
vexa_conn_t* vexa_create(ov_config_t* conf, trovel_t* trovel, const char* node_name,
                         const char* inc_addr, int repl_proto_ver, int appl_proto_ver);
long         vexa_init(vexa_conn_t* conn, vexa_seqno_t seqno, const uint8_t* uuid);
// Marks this node as an arbitrator, before vexa_open: its state messages say so and
// donor choice passes it over.  -EBADFD once the connection is open.
long         vexa_set_arbitrator(vexa_conn_t* conn);
long         vexa_open(vexa_conn_t* conn, const char* channel, const char* url, bool bootstrap);
long         vexa_close(vexa_conn_t* conn);
long         vexa_destroy(vexa_conn_t* conn);
long         vexa_schedule(vexa_conn_t* conn);
long         vexa_interrupt(vexa_conn_t* conn, long handle);
ssize_t      vexa_sendv(vexa_conn_t* conn, const ov_buf* act_bufs, size_t act_size,
                        vexa_act_type_t act_type, bool scheduled);
ssize_t      vexa_replv(vexa_conn_t* conn, const ov_buf* act_in, vexa_action* act, bool scheduled);
ssize_t      vexa_recv(vexa_conn_t* conn, vexa_action* action);
long         vexa_resume_recv(vexa_conn_t* conn);
long         vexa_caused(vexa_conn_t* conn, vexa_seqno_t* seqno);
long         vexa_join(vexa_conn_t* conn, vexa_seqno_t seqno);
void         vexa_join_notification(vexa_conn_t* conn);
long         vexa_request_state_transfer(vexa_conn_t* conn, int version, const void* req, size_t size,
                                         const char* donor, const ov_uuid_t* ist_uuid,
                                         vexa_seqno_t ist_seqno, vexa_seqno_t* local);
long         vexa_desync(vexa_conn_t* conn, vexa_seqno_t* local);
long         vexa_set_last_applied(vexa_conn_t* conn, vexa_seqno_t seqno);
vexa_seqno_t vexa_local_sequence(vexa_conn_t* conn);
long         vexa_wait(vexa_conn_t* conn);
void         vexa_get_stats(vexa_conn_t* conn, vexa_stats* stats);
void         vexa_flush_stats(vexa_conn_t* conn);
void         vexa_get_status(vexa_conn_t* conn, ov::Status& status);
void         vexa_fetch_pfs_info(vexa_conn_t* conn, xelt_node_info_t* entries, uint32_t size);
long         vexa_param_set(vexa_conn_t* conn, const char* key, const char* value);
const char*  vexa_param_get(vexa_conn_t* conn, const char* key);
long         vexa_conf_set_pkt_size(vexa_conn_t* conn, long pkt_size);

// Internal steps shared by the connection's files.
bool vexa_shift_state(vexa_conn_t* conn, vexa_conn_state_t new_state);
void vexa_set_fc_limits(vexa_conn_t* conn); // fc_lock held
void* vexa_recv_thread(void* arg);
long  vexa_conn_close_inner(vexa_conn_t* conn, bool join); // the `_close` step
// Flow-control steps (vexa_conn_fc.cpp).
bool vexa_fc_stop_begin(vexa_conn_t* conn);
long vexa_fc_stop_end(vexa_conn_t* conn);
bool vexa_fc_cont_begin(vexa_conn_t* conn);
long vexa_fc_cont_end(vexa_conn_t* conn);
long vexa_check_error(long err, const char* text);
long vexa_release_flow_control(vexa_conn_t* conn);
long vexa_release_sst_flow_control(vexa_conn_t* conn);
// The SYNC: due (receive queue locked) when this node is JOINED, its queue is at most
// the lower limit and no SYNC is outstanding; the SYNC is then marked as sent.
// vexa_send_sync_end sends it; a failure clears the mark and is logged: -ENOTCONN and
// -ECONNABORTED as the group's reconfiguration, any other with `fail_fmt` (a long and
// its text), or not at all when `fail_fmt` is null.  vexa_try_sync runs both.
bool vexa_sync_due(vexa_conn_t* conn);
void vexa_send_sync_end(vexa_conn_t* conn, const char* fail_fmt);
void vexa_try_sync(vexa_conn_t* conn, const char* fail_fmt);
void vexa_fc_lock(vexa_conn_t* conn, const char* fatal_msg);

#endif // VEXA_CONN_HPP

// The service core: between the connection and a backend.  It cuts each action into
// fragments for the backend, reassembles every member's fragments in the group's total
// order, numbers ordered actions, runs the state exchange with the group record when the
// backend reports a new component, and turns the control messages (last applied, JOIN,
// SYNC, flow control, causal barrier) into actions for the connection.
//
// The core owns its backend table, send and receive buffers, send-record FIFO and group
// record.  Thread safety: vexa_core_send is called by one sender at a time (the
// connection's send monitor guarantees it); control messages may be sent from any
// thread; vexa_core_recv only from the connection's receive thread.  `send_lock`
// serialises everything that reaches the backend's send and every state change; `state`
// is also read without it (relaxed atomic).
//
// Messages from peers are checked before use: component messages must have their exact
// length, flow events 8 bytes, actions carry only ordered write sets and state-transfer
// requests, a causal barrier is a token only this node's table can redeem, and a peer's
// malformed fragment drops that peer's action instead of stopping this node.
#ifndef VEXA_CORE_HPP
#define VEXA_CORE_HPP

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>

#include "ov_buffer.hpp"
#include "ov_config.h"
#include "ov_status.hpp"
#include "trovel.h"
#include "vexa.h"
#include "vexa_backend.hpp"
#include "vexa_fifo_lite.hpp"
#include "vexa_group.hpp"
#include "vexa_msg.hpp"
#include "xelt.h"

enum core_state_t : int {
    CORE_PRIMARY     = 0,
    CORE_EXCHANGE    = 1,
    CORE_NON_PRIMARY = 2,
    CORE_CLOSED      = 3,
    CORE_DESTROYED   = 4
};

constexpr size_t CORE_INIT_BUF_SIZE = 65536;
constexpr size_t CORE_FIFO_LEN      = 1024;
constexpr size_t CORE_CAUSAL_LEN    = 32; // the causal message's size on the wire

// One action this node sent and has not yet received back.
struct core_act {
    vexa_seqno_t sent_act_id;
    const void*  action; // its owner, handed back with it to find the waiting sender
    size_t       action_size;
};

// A thread waiting in vexa_core_caused; lives in its stack frame.
struct core_causal_waiter {
    vexa_seqno_t seqno;
    long         error;
    bool         done;
};

struct vexa_core {
    ov_config_t*      config;
    trovel_t*         cache;
    std::atomic<int>  state;
    std::atomic<int>  proto_ver;
    pthread_mutex_t   send_lock;
    uint8_t*          send_buf;
    size_t            send_buf_len;
    vexa_seqno_t      send_act_no;
    vexa_recv_msg     recv_msg;
    vexa_fifo_lite_t* fifo;
    vexa_group        group;
    vexa_backend      backend;

    // Causal barriers: a token per waiter; only this node's tokens are redeemed.
    std::mutex                               causal_mtx;
    std::condition_variable                  causal_cv;
    uint64_t                                 causal_next;
    std::map<uint64_t, core_causal_waiter*>  causal_waiters;
};
typedef vexa_core vexa_core_t;

// -EAGAIN, -ENOTCONN, -ECONNABORTED, -EBADFD for the states other than PRIMARY.
long core_error(int state);

// A whole control message, retried every 10 ms while the backend or the state exchange
// asks to wait: the bytes sent or an error (-EMSGSIZE for a partial send).
[[nodiscard]] ssize_t vexa_core_msg_send_retry(vexa_core_t* core, const void* buf, size_t len,
                                               vexa_msg_type_t type);

long vexa_core_register(ov_config_t* config);
[[nodiscard]] vexa_core_t* vexa_core_create(ov_config_t* config, trovel_t* cache, const char* node_name,
                                            const char* inc_addr, int repl_proto_ver,
                                            int appl_proto_ver);
[[nodiscard]] long vexa_core_init(vexa_core_t* core, vexa_seqno_t seqno, const ov_uuid_t* uuid);
[[nodiscard]] long vexa_core_open(vexa_core_t* core, const char* channel, const char* url, bool bootstrap);
long               vexa_core_close(vexa_core_t* core);
long               vexa_core_destroy(vexa_core_t* core);

// The action's size, or an error: -EINVAL for a type peers may not send (only ordered
// write sets, state-transfer requests and service actions travel as actions).
[[nodiscard]] ssize_t vexa_core_send(vexa_core_t* core, const ov_buf* act, size_t act_size,
                                     vexa_act_type_t type);
// As vexa_core_send, but the action comes back with `owner` in its `local` instead of
// the vector: something that stays unique to the sending call until the action is
// back (a caller that returns at once passes null, as nobody waits for it).
[[nodiscard]] ssize_t vexa_core_send_as(vexa_core_t* core, const ov_buf* act, size_t act_size,
                                        vexa_act_type_t type, const void* owner);
// The delivered action's size (> 0), 0, or an error; `timeout` an absolute real-time
// deadline in ns.
[[nodiscard]] ssize_t vexa_core_recv(vexa_core_t* core, vexa_act_rcvd* recv, long long timeout);

[[nodiscard]] long    vexa_core_set_pkt_size(vexa_core_t* core, long pkt_size);
[[nodiscard]] long    vexa_core_set_last_applied(vexa_core_t* core, vexa_seqno_t seqno);
[[nodiscard]] long    vexa_core_send_join(vexa_core_t* core, vexa_seqno_t seqno);
[[nodiscard]] long    vexa_core_send_sync(vexa_core_t* core, vexa_seqno_t seqno);
[[nodiscard]] long    vexa_core_send_fc(vexa_core_t* core, const void* fc, size_t len);
[[nodiscard]] long    vexa_core_caused(vexa_core_t* core, vexa_seqno_t& seqno);
[[nodiscard]] long    vexa_core_param_set(vexa_core_t* core, const char* key, const char* value);
const char*           vexa_core_param_get(vexa_core_t* core, const char* key);
int                   vexa_core_group_protocol_version(const vexa_core_t* core);
void vexa_core_fetch_pfs_info(vexa_core_t* core, xelt_node_info_t* nodes, uint32_t size);
void vexa_core_get_status(vexa_core_t* core, ov::Status& status);

#endif // VEXA_CORE_HPP

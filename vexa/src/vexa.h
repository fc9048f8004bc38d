/*
 * The group communication service's public C interface: the types that cross between the
 * service and the replicator (sequence numbers, action types, the delivered action, the
 * statistics record) and the opaque connection handle.  The connection owns everything
 * behind vexa_conn_t; a delivered action's buffer belongs to whoever received it.
 * Valid C11 and C++.  Thread safety: definitions without state.
 */
#ifndef VEXA_H
#define VEXA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ov_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sequence numbers of the service, global and local alike. */
typedef int64_t vexa_seqno_t;
#define VEXA_SEQNO_ILL   ((vexa_seqno_t)-1) /* none */
#define VEXA_SEQNO_NIL   ((vexa_seqno_t)0)
#define VEXA_SEQNO_FIRST ((vexa_seqno_t)1)

/* What the service delivers.  The values travel in action fragments between members. */
typedef enum vexa_act_type {
    VEXA_ACT_TORDERED      = 0,  /* a totally ordered write set */
    VEXA_ACT_COMMIT_CUT    = 1,  /* the group's commit cut */
    VEXA_ACT_STATE_REQ     = 2,  /* a state-transfer request */
    VEXA_ACT_CONF          = 3,  /* a configuration change */
    VEXA_ACT_JOIN          = 4,  /* a member finished its state transfer */
    VEXA_ACT_SYNC          = 5,  /* a member caught up with the group */
    VEXA_ACT_FLOW          = 6,  /* flow control */
    VEXA_ACT_SERVICE       = 7,  /* service message, not for the replicator */
    VEXA_ACT_ERROR         = 8,  /* nothing was delivered */
    VEXA_ACT_INCONSISTENCY = 9,  /* the group found its history inconsistent */
    VEXA_ACT_UNKNOWN       = 10
} vexa_act_type_t;

/* "TORDERED", "COMMIT_CUT", "STATE_REQUEST", "CONFIGURATION", "JOIN", "SYNC", "FLOW",
 * "SERVICE", "ERROR" for 0 to 8; "UNKNOWN" otherwise. */
const char* vexa_act_type_to_str(vexa_act_type_t type);

/* One action between the service and the replicator.  `buf` stays owned by the
 * service until the action is handed out; then it is the receiver's. */
typedef struct vexa_action {
    const void*     buf;
    ssize_t         size;
    vexa_seqno_t    seqno_g; /* global sequence number */
    vexa_seqno_t    seqno_l; /* local sequence number */
    vexa_act_type_t type;
} vexa_action;

/* Queue, flow-control and send-monitor statistics of one connection. */
typedef struct vexa_stats {
    double    send_q_len_avg;
    double    recv_q_len_avg;
    int64_t   fc_paused_ns;
    double    fc_paused_avg;
    int64_t   fc_ssent;
    int64_t   fc_csent;
    int64_t   fc_received;
    size_t    recv_q_size;
    int       recv_q_len;
    int       recv_q_len_max;
    int       recv_q_len_min;
    int       send_q_len;
    int       send_q_len_max;
    int       send_q_len_min;
    int64_t   fc_lower_limit;
    int64_t   fc_upper_limit;
    int       fc_status;
    bool      fc_active;
    bool      fc_requested;
} vexa_stats;

/* A member's replication status, compared by order. */
typedef enum vexa_node_state {
    VEXA_NODE_STATE_NON_PRIM = 0, /* not in a primary component */
    VEXA_NODE_STATE_PRIM     = 1, /* in the primary component without the group's state */
    VEXA_NODE_STATE_JOINER   = 2, /* receiving a state transfer */
    VEXA_NODE_STATE_DONOR    = 3, /* giving a state transfer, or desynchronised */
    VEXA_NODE_STATE_JOINED   = 4, /* has the group's state and is catching up */
    VEXA_NODE_STATE_SYNCED   = 5, /* in step with the group */
    VEXA_NODE_STATE_MAX      = 6
} vexa_node_state_t;

/* "NON-PRIMARY", "PRIMARY", "JOINER", "DONOR", "JOINED", "SYNCED"; "UNKNOWN" otherwise. */
const char* vexa_node_state_to_str(vexa_node_state_t state);

/* Payload of a VEXA_ACT_CONF action, from the heap, owned by its receiver.  `data` holds
 * one record per member, packed: its UUID as 36 characters of text, its node name and
 * its client address, each NUL-terminated, then 8 bytes (int64, host order) of the
 * member's lowest cached seqno (-1 when unknown). */
typedef struct vexa_act_conf {
    int64_t           seqno;          /* the group's last global seqno */
    int64_t           conf_id;        /* -1 for a non-primary configuration */
    ov_uuid_t         uuid;           /* the group state UUID */
    long              memb_num;
    long              my_idx;         /* -1 when this node is not a member */
    vexa_node_state_t my_state;
    int               repl_proto_ver;
    int               appl_proto_ver;
    char              data[];
} vexa_act_conf;

/* The service connection; only the service's functions look inside. */
typedef struct vexa_conn vexa_conn_t;

#if defined(__cplusplus)
#define VEXA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEXA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VEXA_STATIC_ASSERT(sizeof(vexa_seqno_t) == 8, "vexa_seqno_t is 64-bit");
VEXA_STATIC_ASSERT(VEXA_ACT_TORDERED == 0 && VEXA_ACT_COMMIT_CUT == 1 &&
                       VEXA_ACT_STATE_REQ == 2 && VEXA_ACT_CONF == 3 && VEXA_ACT_JOIN == 4 &&
                       VEXA_ACT_SYNC == 5 && VEXA_ACT_FLOW == 6 && VEXA_ACT_SERVICE == 7 &&
                       VEXA_ACT_ERROR == 8 && VEXA_ACT_INCONSISTENCY == 9 &&
                       VEXA_ACT_UNKNOWN == 10,
                   "vexa_act_type_t values");
VEXA_STATIC_ASSERT(offsetof(vexa_action, seqno_g) == 2 * sizeof(void*) &&
                       offsetof(vexa_action, type) == 2 * sizeof(void*) + 16,
                   "vexa_action layout");

VEXA_STATIC_ASSERT(offsetof(vexa_act_conf, conf_id) == 8 &&
                       offsetof(vexa_act_conf, uuid) == 16 &&
                       offsetof(vexa_act_conf, memb_num) == 32 &&
                       offsetof(vexa_act_conf, my_idx) == 40 &&
                       offsetof(vexa_act_conf, my_state) == 48 &&
                       offsetof(vexa_act_conf, repl_proto_ver) == 52 &&
                       offsetof(vexa_act_conf, appl_proto_ver) == 56 &&
                       offsetof(vexa_act_conf, data) == 60 && sizeof(vexa_act_conf) == 64,
                   "vexa_act_conf layout");
VEXA_STATIC_ASSERT(VEXA_NODE_STATE_NON_PRIM == 0 && VEXA_NODE_STATE_SYNCED == 5,
                   "vexa_node_state_t values");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXA_H */

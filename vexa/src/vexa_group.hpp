// The group record: the core's picture of the current component.  It turns component
// messages into member tables, runs the state exchange that follows every primary
// component (state UUID, state messages, quorum), follows state transfers through JOIN
// and SYNC messages and state-transfer requests, keeps the commit cut, and builds the
// configuration action that tells the replicator about each new configuration.
//
// The group owns its name copies and its member array; each member record owns its
// strings, its last state message and its partly assembled actions.  Thread safety:
// externally synchronized.  The core's receive thread does everything; it holds the
// core's send lock while it handles component and state messages, and the status and
// member-record queries (vexa_group_get_status, vexa_group_fetch_pfs_info) run under the
// same lock in other threads.  The member fields those queries read and that the receive
// thread changes without the lock (status, desync_count) are written and read atomically.
//
// Messages from peers are checked before use: short UUID, LAST, JOIN and SYNC payloads,
// senders outside the component, unreadable state messages and malformed requests are
// dropped with a warning.
#ifndef VEXA_GROUP_HPP
#define VEXA_GROUP_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ov_status.hpp"
#include "ov_uuid.h"
#include "trovel.h"
#include "vexa.h"
#include "vexa_comp_msg.hpp"
#include "vexa_defrag.hpp"
#include "vexa_msg.hpp"
#include "vexa_state_msg.hpp"
#include "xelt.h"

enum vexa_group_state_t : int {
    VEXA_GROUP_NON_PRIMARY     = 0,
    VEXA_GROUP_WAIT_STATE_UUID = 1,
    VEXA_GROUP_WAIT_STATE_MSG  = 2,
    VEXA_GROUP_PRIMARY         = 3,
    VEXA_GROUP_INCONSISTENT    = 4,
    VEXA_GROUP_STATE_MAX       = 5
};

// "NON_PRIMARY", "WAIT_STATE_UUID", "WAIT_STATE_MSG", "PRIMARY", "INCONSISTENT".
extern const char* const vexa_group_state_str[VEXA_GROUP_STATE_MAX];

typedef uint8_t vexa_proto_t;

constexpr size_t VEXA_NODE_ID_LEN = VEXA_COMP_MSG_ID_LEN + 1; // id field, NUL included

// One member of the current component.
struct vexa_node {
    vexa_defrag       app; // ordinary actions, buffers from the cache
    vexa_defrag       oob; // VEXA_ACT_SERVICE actions, heap buffers
    char              id[VEXA_NODE_ID_LEN];
    char              joiner[VEXA_NODE_ID_LEN]; // whom this member gives a state transfer
    char              donor[VEXA_NODE_ID_LEN];  // whom it receives one from
    char*             name;                     // owned; "unspecified" until known
    char*             inc_addr;                 // owned
    vexa_state_msg*   state_msg;                // owned, or null
    vexa_seqno_t      last_applied;
    int               vexa_proto_ver;
    int               repl_proto_ver;
    int               appl_proto_ver;
    int               desync_count;
    vexa_node_state_t status;
    vexa_segment_t    segment;
    bool              count_last_applied;
    bool              bootstrap;
};

struct vexa_group {
    trovel_t*          cache;
    vexa_seqno_t       act_id_; // last global seqno given to an ordered action
    vexa_seqno_t       conf_id; // current primary configuration, -1 outside one
    ov_uuid_t          state_uuid;
    ov_uuid_t          group_uuid;
    long               num;
    long               my_idx;
    char*              my_name;
    char*              my_address;
    vexa_group_state_t state;
    vexa_seqno_t       last_applied; // the commit cut
    long               last_node;    // the member holding it, -1 when none
    bool               frag_reset;
    vexa_node*         nodes;
    ov_uuid_t          prim_uuid;
    int64_t            prim_seqno;
    long               prim_num;
    vexa_node_state_t  prim_state;
    int                prim_vexa_ver;
    int                prim_repl_ver;
    int                prim_appl_ver;
    vexa_proto_t       vexa_proto_ver;
    int                repl_proto_ver;
    int                appl_proto_ver;
    vexa_state_quorum  quorum;
    int                last_applied_proto_ver;
    bool               arbitrator; // this node holds no data: never a donor
};

// Member records.
void vexa_node_init(vexa_node* node, trovel_t* cache, const char* id, const char* name,
                    const char* inc_addr, int vexa_proto_ver, int repl_proto_ver,
                    int appl_proto_ver, vexa_segment_t segment);
void vexa_node_move(vexa_node* dst, vexa_node* src);
void vexa_node_reset_local(vexa_node* node);
void vexa_node_reset(vexa_node* node);
void vexa_node_free(vexa_node* node);
// Takes ownership of `msg`.
void vexa_node_record_state(vexa_node* node, vexa_state_msg* msg);
void vexa_node_update_status(vexa_node* node, const vexa_state_quorum* quorum);
void vexa_node_set_last_applied(vexa_node* node, vexa_seqno_t seqno);
// The member's status and desync count as another thread may read them, and the
// receive thread's writes of them.
vexa_node_state_t vexa_node_status(const vexa_node* node);
int               vexa_node_desync_count(const vexa_node* node);
void              vexa_node_set_status(vexa_node* node, vexa_node_state_t status);
void              vexa_node_set_desync_count(vexa_node* node, int count);

// The group record.
// Marks this node as an arbitrator: its state messages carry
// VEXA_STATE_FLAG_ARBITRATOR, so that donor choice passes it over.
void vexa_group_set_arbitrator(vexa_group* group, bool arbitrator);
[[nodiscard]] long vexa_group_init(vexa_group* group, trovel_t* cache, const char* node_name,
                                   const char* inc_addr, vexa_proto_t vexa_proto_ver,
                                   int repl_proto_ver, int appl_proto_ver);
[[nodiscard]] long vexa_group_init_history(vexa_group* group, vexa_seqno_t seqno,
                                           const ov_uuid_t* uuid);
void               vexa_group_free(vexa_group* group);

// A component message the core has checked (vexa_comp_msg_check): the group state
// (NON_PRIMARY or WAIT_STATE_UUID), or -ENOMEM with the group unchanged.
[[nodiscard]] long vexa_group_handle_comp_msg(vexa_group* group, const vexa_comp_msg* comp);
// The group state after a state-exchange UUID.
vexa_group_state_t vexa_group_handle_uuid_msg(vexa_group* group, const vexa_recv_msg* msg);
// The group state after a state message.
vexa_group_state_t vexa_group_handle_state_msg(vexa_group* group, const vexa_recv_msg* msg);
// A new commit cut, or 0.
vexa_seqno_t vexa_group_handle_last_msg(vexa_group* group, const vexa_recv_msg* msg);
// 1 to deliver the JOIN to this node, 0 to drop it, -ENOTRECOVERABLE.
[[nodiscard]] int vexa_group_handle_join_msg(vexa_group* group, const vexa_recv_msg* msg);
// 1 to deliver, 0 to drop, -ERESTART when this node's SYNC came too early.
[[nodiscard]] int vexa_group_handle_sync_msg(vexa_group* group, const vexa_recv_msg* msg);

// A VEXA_ACT_STATE_REQ action (its buffer the group's to change): 0 when this node takes
// no part (the action is dropped), else the length of the action to deliver, with `id`
// the donor's index or a negative error.
[[nodiscard]] ssize_t vexa_group_handle_state_request(vexa_group* group, vexa_act_rcvd* act);
// The donor's index, or -EHOSTDOWN, -EHOSTUNREACH, -EAGAIN.
[[nodiscard]] int vexa_group_find_donor(const vexa_group* group, int version, int joiner_idx,
                                        const char* donor_list, size_t donor_len,
                                        const ov_uuid_t* ist_uuid, vexa_seqno_t ist_seqno,
                                        bool ist_only);

// Frees the action's buffer (ordered, commit-cut and state-request actions) and turns
// the record into an error record.
void vexa_group_ignore_action(vexa_group* group, vexa_act_rcvd* act);

// Builds the configuration action (a heap vexa_act_conf) into `act`: its length, or
// -ENOMEM with `act` untouched.  `proto_ver` gets the group protocol version to send with.
[[nodiscard]] ssize_t vexa_group_act_conf(vexa_group* group, vexa_act* act, int* proto_ver);

// This node's state message for the exchange under way, or null.
[[nodiscard]] vexa_state_msg* vexa_group_get_state(const vexa_group* group);

// Adds "desync_count".
void vexa_group_get_status(const vexa_group* group, ov::Status& status);
// One record per member, unless `count` is below the member count (then nothing).
void vexa_group_fetch_pfs_info(const vexa_group* group, xelt_node_info_t* info, uint32_t count);

#endif // VEXA_GROUP_HPP

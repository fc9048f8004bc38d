// State messages and the quorum.  After every primary (or bootstrapping) component each
// member sends one state message describing its history; from the messages of all
// members, in member order, every member computes the same quorum.
//
// Wire format (VEXA_MSG_STATE_MSG payload), integers in the sender's host order,
// n = strlen(name), m = strlen(inc_addr), p = 74 + n + m:
//   0 version (s8, 6 when written)  1 flags  2 vexa_proto_ver (s8)  3 repl_proto_ver (s8)
//   4 prim_state (s8)  5 current_state (s8)  6 prim_joined (s16)  8 state_uuid
//   24 group_uuid  40 prim_uuid  56 received (s64)  64 prim_seqno (s64)
//   72 name NUL  73+n inc_addr NUL
//   p appl_proto_ver (u8, since 1)  p+1 cached (s64, since 3)
//   p+9 desync_count (s32, since 4)  p+13 25 reserved zero bytes
//   p+38 prim_vexa_ver  p+39 prim_repl_ver  p+40 prim_appl_ver (u8 each, since 6)
// A message is one heap block holding the record and its two strings.
// Thread safety: pure functions; a message belongs to one holder at a time.
#ifndef VEXA_STATE_MSG_HPP
#define VEXA_STATE_MSG_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ov_uuid.h"
#include "vexa.h"

constexpr int VEXA_STATE_MSG_VERSION = 6;

constexpr uint8_t VEXA_STATE_FLAG_REPRESENTATIVE     = 0x01;
constexpr uint8_t VEXA_STATE_FLAG_COUNT_LAST_APPLIED = 0x02;
constexpr uint8_t VEXA_STATE_FLAG_BOOTSTRAP          = 0x04;
constexpr uint8_t VEXA_STATE_FLAG_ARBITRATOR         = 0x08;

// Bytes of one message's text form reserved when several are collected into one buffer.
constexpr size_t VEXA_STATE_MSG_TEXT_SIZE = 722;

struct vexa_state_msg {
    ov_uuid_t         state_uuid; // the state exchange this message answers
    ov_uuid_t         group_uuid; // the sender's history
    ov_uuid_t         prim_uuid;  // the last primary configuration it belonged to
    vexa_seqno_t      prim_seqno; // that configuration's conf_id
    vexa_seqno_t      received;   // last global seqno the sender numbered
    vexa_seqno_t      cached;     // lowest seqno in its cache, -1 when none
    const char*       name;
    const char*       inc_addr;
    int               version;
    int               vexa_proto_ver;
    int               repl_proto_ver;
    int               appl_proto_ver;
    int               prim_vexa_ver;
    int               prim_repl_ver;
    int               prim_appl_ver;
    int               prim_joined;
    int               desync_count;
    vexa_node_state_t prim_state;
    vexa_node_state_t current_state;
    uint8_t           flags;
};

struct vexa_state_quorum {
    ov_uuid_t    group_uuid;
    vexa_seqno_t act_id;
    vexa_seqno_t conf_id;
    bool         primary;
    int          version;
    int          vexa_proto_ver;
    int          repl_proto_ver;
    int          appl_proto_ver;
};

// {nil, -1, -1, false, -1, -1, -1, -1}
extern const vexa_state_quorum VEXA_QUORUM_EMPTY;

// A new message of version 6, or null (an out-of-range protocol version is logged).
[[nodiscard]] vexa_state_msg* vexa_state_msg_create(
    const ov_uuid_t* state_uuid, const ov_uuid_t* group_uuid, const ov_uuid_t* prim_uuid,
    vexa_seqno_t prim_seqno, vexa_seqno_t received, vexa_seqno_t cached, int prim_joined,
    vexa_node_state_t prim_state, vexa_node_state_t current_state, const char* name,
    const char* inc_addr, int vexa_proto_ver, int repl_proto_ver, int appl_proto_ver,
    int prim_vexa_ver, int prim_repl_ver, int prim_appl_ver, int desync_count, uint8_t flags);

void vexa_state_msg_destroy(vexa_state_msg* msg);

// Bytes vexa_state_msg_write writes: n + m + 115.
[[nodiscard]] size_t vexa_state_msg_len(const vexa_state_msg* msg);
// Writes the version-6 form into buf (at least vexa_state_msg_len bytes); the length.
size_t vexa_state_msg_write(void* buf, const vexa_state_msg* msg);
// A new message read from len bytes of buf, or null when the bytes are not a state
// message: too short for their version, strings unterminated, a negative version byte,
// a status outside NON_PRIM..SYNCED, or a negative protocol version.
[[nodiscard]] vexa_state_msg* vexa_state_msg_read(const void* buf, size_t len);

// The text form; returns the length of the whole text (may exceed size - 1).
ssize_t vexa_state_msg_snprintf(char* buf, size_t size, const vexa_state_msg* msg);

const ov_uuid_t*  vexa_state_msg_uuid(const vexa_state_msg* msg);
const ov_uuid_t*  vexa_state_msg_group_uuid(const vexa_state_msg* msg);
vexa_seqno_t      vexa_state_msg_received(const vexa_state_msg* msg);
vexa_seqno_t      vexa_state_msg_cached(const vexa_state_msg* msg);
vexa_node_state_t vexa_state_msg_current_state(const vexa_state_msg* msg);
vexa_node_state_t vexa_state_msg_prim_state(const vexa_state_msg* msg);
const char*       vexa_state_msg_name(const vexa_state_msg* msg);
const char*       vexa_state_msg_inc_addr(const vexa_state_msg* msg);
void vexa_state_msg_get_proto_ver(const vexa_state_msg* msg, int* vexa_proto_ver,
                                  int* repl_proto_ver, int* appl_proto_ver);
int     vexa_state_msg_get_desync_count(const vexa_state_msg* msg);
uint8_t vexa_state_msg_flags(const vexa_state_msg* msg);

// Where the quorum writes the texts of the messages when no member has the group's
// state (standard error unless set; null restores it).  Returns the previous stream.
FILE* vexa_state_msg_set_dump_stream(FILE* stream);

// Fills `quorum` from the members' messages in member order; 0.  quorum->primary says
// whether the component is primary.
int vexa_state_msg_get_quorum(const vexa_state_msg* const msgs[], size_t count,
                              vexa_state_quorum* quorum);

#endif // VEXA_STATE_MSG_HPP

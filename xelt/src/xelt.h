/*
 * The provider interface shared with the database server: plain types, status codes,
 * enumerations, callback types, the initialisation arguments and the entry table that
 * xelt_loader copies into the server's structure.  The server owns its table copy and
 * all it passes in xelt_init_args; the provider owns what ctx points to; buffers behind
 * xelt_buf_t and xelt_key_t stay the caller's.  Valid C99/C11 and C++.
 * Thread safety: definitions without state; every callback must be safe for concurrent use.
 */
#ifndef XELT_H
#define XELT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XELT_INTERFACE_VERSION "31"

/* ---- plain types ---------------------------------------------------------------- */

typedef int64_t xelt_seqno_t;
#define XELT_SEQNO_UNDEFINED ((xelt_seqno_t)-1)

typedef uint64_t xelt_trx_id_t;
typedef uint64_t xelt_conn_id_t;
#define XELT_TRX_ID_UNDEFINED  ((xelt_trx_id_t)-1)
#define XELT_CONN_ID_UNDEFINED ((xelt_conn_id_t)-1)

/* One byte wide on every platform the provider supports (checked below). */
typedef bool xelt_bool_t;

typedef struct xelt_uuid {
    uint8_t data[16];
} xelt_uuid_t;

/* The nil UUID: the undefined state UUID. */
static const xelt_uuid_t XELT_UUID_UNDEFINED = {{0}};

typedef struct xelt_gtid {
    xelt_uuid_t  uuid;
    xelt_seqno_t seqno;
} xelt_gtid_t;

typedef struct xelt_trx_meta {
    xelt_gtid_t  gtid;
    xelt_seqno_t depends_on; /* last write set this one must wait for when applied */
} xelt_trx_meta_t;

typedef struct xelt_buf {
    const void* ptr;
    size_t      len;
} xelt_buf_t;

/* One key as an ordered list of parts. */
typedef struct xelt_key {
    const xelt_buf_t* key_parts;
    size_t            key_parts_num;
} xelt_key_t;

/* The server's handle of one local transaction; opaque starts null and belongs to the
 * provider from the first call on. */
typedef struct xelt_ws_handle {
    xelt_trx_id_t trx_id;
    void*         opaque;
} xelt_ws_handle_t;

/* Handle of a preordered write set being collected. */
typedef struct xelt_po_handle {
    void* opaque;
} xelt_po_handle_t;

/* ---- enumerations --------------------------------------------------------------- */

typedef enum xelt_status {
    XELT_OK               = 0,
    XELT_WARNING          = 1,
    XELT_TRX_MISSING      = 2,
    XELT_TRX_FAIL         = 3,
    XELT_BF_ABORT         = 4,
    XELT_SIZE_EXCEEDED    = 5,
    XELT_CONN_FAIL        = 6,
    XELT_NODE_FAIL        = 7,
    XELT_FATAL            = 8,
    XELT_PRECOMMIT_ABORT  = 9,
    XELT_NOT_IMPLEMENTED  = 10
} xelt_status_t;

typedef enum xelt_key_type {
    XELT_KEY_SHARED    = 0,
    XELT_KEY_SEMI      = 1,
    XELT_KEY_EXCLUSIVE = 2
} xelt_key_type_t;

typedef enum xelt_data_type {
    XELT_DATA_ORDERED    = 0,
    XELT_DATA_UNORDERED  = 1,
    XELT_DATA_ANNOTATION = 2
} xelt_data_type_t;

typedef enum xelt_var_type {
    XELT_VAR_STRING = 0,
    XELT_VAR_INT64  = 1,
    XELT_VAR_DOUBLE = 2
} xelt_var_type_t;

typedef enum xelt_cb_status {
    XELT_CB_SUCCESS = 0,
    XELT_CB_FAILURE = 1
} xelt_cb_status_t;

/* The same numbers as the utility library's log severities. */
typedef enum xelt_log_level {
    XELT_LOG_FATAL = 0,
    XELT_LOG_ERROR = 1,
    XELT_LOG_WARN  = 2,
    XELT_LOG_INFO  = 3,
    XELT_LOG_DEBUG = 4
} xelt_log_level_t;

typedef enum xelt_view_status {
    XELT_VIEW_PRIMARY      = 0,
    XELT_VIEW_NON_PRIMARY  = 1,
    XELT_VIEW_DISCONNECTED = 2,
    XELT_VIEW_MAX          = 3
} xelt_view_status_t;

/* Replication flags: the flags argument of the replicate and pre-commit entries and of
 * the apply and commit callbacks.  Other bits are ignored. */
#define XELT_FLAG_COMMIT    (1U << 0)
#define XELT_FLAG_ROLLBACK  (1U << 1)
#define XELT_FLAG_ISOLATION (1U << 2) /* total-order isolation action */
#define XELT_FLAG_PA_UNSAFE (1U << 3) /* not safe for parallel applying */

/* Capability masks reported by the capabilities entry: always bits 0-6, and from
 * replication protocol version 5 on also bits 8, 12 and 14. */
#define XELT_CAPABILITIES_BASE   ((uint64_t)0x7F)
#define XELT_CAPABILITIES_PROTO5 ((uint64_t)0x517F)

/* ---- instrumentation ------------------------------------------------------------ */

typedef enum xelt_pfs_instr_type {
    XELT_PFS_INSTR_TYPE_UNKNOWN = 0,
    XELT_PFS_INSTR_TYPE_MUTEX   = 1,
    XELT_PFS_INSTR_TYPE_CONDVAR = 2,
    XELT_PFS_INSTR_TYPE_THREAD  = 3,
    XELT_PFS_INSTR_TYPE_FILE    = 4
} xelt_pfs_instr_type_t;

typedef enum xelt_pfs_instr_ops {
    XELT_PFS_INSTR_OPS_UNKNOWN   = 0,
    XELT_PFS_INSTR_OPS_INIT      = 1,
    XELT_PFS_INSTR_OPS_DESTROY   = 2,
    XELT_PFS_INSTR_OPS_LOCK      = 3,
    XELT_PFS_INSTR_OPS_UNLOCK    = 4,
    XELT_PFS_INSTR_OPS_WAIT      = 5,
    XELT_PFS_INSTR_OPS_TIMEDWAIT = 6,
    XELT_PFS_INSTR_OPS_SIGNAL    = 7,
    XELT_PFS_INSTR_OPS_BROADCAST = 8,
    XELT_PFS_INSTR_OPS_CREATE    = 9,
    XELT_PFS_INSTR_OPS_OPEN      = 10,
    XELT_PFS_INSTR_OPS_CLOSE     = 11,
    XELT_PFS_INSTR_OPS_DELETE    = 12
} xelt_pfs_instr_ops_t;

/* The class of an instrumented object. */
typedef enum xelt_pfs_instr_tag {
    /* mutexes */
    XELT_PFS_INSTR_TAG_CERT_MUTEX = 0,
    XELT_PFS_INSTR_TAG_STATS_MUTEX,
    XELT_PFS_INSTR_TAG_DUMMY_VEXA_MUTEX,
    XELT_PFS_INSTR_TAG_SERVICE_THD_MUTEX,
    XELT_PFS_INSTR_TAG_IST_RECEIVER_MUTEX,
    XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX,
    XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX,
    XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX,
    XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_MUTEX,
    XELT_PFS_INSTR_TAG_IST_RECEIVER_MONITOR_MUTEX,
    XELT_PFS_INSTR_TAG_SST_MUTEX,
    XELT_PFS_INSTR_TAG_INCOMING_MUTEX,
    XELT_PFS_INSTR_TAG_SAVED_STATE_MUTEX,
    XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX,
    XELT_PFS_INSTR_TAG_WSDB_TRX_MUTEX,
    XELT_PFS_INSTR_TAG_WSDB_CONN_MUTEX,
    XELT_PFS_INSTR_TAG_PROFILE_MUTEX,
    XELT_PFS_INSTR_TAG_TROVEL_MUTEX,
    XELT_PFS_INSTR_TAG_PROTSTACK_MUTEX,
    XELT_PFS_INSTR_TAG_PRODCONS_MUTEX,
    XELT_PFS_INSTR_TAG_TESSELCONN_MUTEX,
    XELT_PFS_INSTR_TAG_RECVBUF_MUTEX,
    XELT_PFS_INSTR_TAG_MEMPOOL_MUTEX,
    /* condition variables */
    XELT_PFS_INSTR_TAG_DUMMY_VEXA_CONDVAR,
    XELT_PFS_INSTR_TAG_SERVICE_THD_CONDVAR,
    XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR,
    XELT_PFS_INSTR_TAG_IST_RECEIVER_CONDVAR,
    XELT_PFS_INSTR_TAG_IST_CONSUMER_CONDVAR,
    XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR,
    XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR,
    XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR,
    XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_CONDVAR,
    XELT_PFS_INSTR_TAG_IST_RECEIVER_MONITOR_CONDVAR,
    XELT_PFS_INSTR_TAG_SST_CONDVAR,
    XELT_PFS_INSTR_TAG_PRODCONS_CONDVAR,
    XELT_PFS_INSTR_TAG_TROVEL_CONDVAR,
    XELT_PFS_INSTR_TAG_RECVBUF_CONDVAR,
    /* threads */
    XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD,
    XELT_PFS_INSTR_TAG_IST_RECEIVER_THREAD,
    XELT_PFS_INSTR_TAG_IST_ASYNC_SENDER_THREAD,
    XELT_PFS_INSTR_TAG_WRITESET_CHECKSUM_THREAD,
    XELT_PFS_INSTR_TAG_TROVEL_REMOVEFILE_THREAD,
    XELT_PFS_INSTR_TAG_RECEIVER_THREAD,
    XELT_PFS_INSTR_TAG_TESSELCONN_THREAD,
    /* files */
    XELT_PFS_INSTR_TAG_RECORDSET_FILE,
    XELT_PFS_INSTR_TAG_RINGBUFFER_FILE,
    XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE,
    XELT_PFS_INSTR_TAG_ORVSTATE_FILE,
    XELT_PFS_INSTR_TAG_ORVVIEW_FILE
} xelt_pfs_instr_tag_t;

/* ---- status variables, node info and views ------------------------------------- */

/* An array of these ends with an entry whose name is null. */
typedef struct xelt_stats_var {
    const char*     name;
    xelt_var_type_t type;
    union {
        int64_t     _int64;
        double      _double;
        const char* _string;
    } value;
} xelt_stats_var;

typedef struct xelt_node_info {
    char     host_name[65];
    char     uuid[37];
    char     status[65];
    uint64_t local_index;
    uint32_t segment;
} xelt_node_info_t;

typedef struct xelt_member_info {
    xelt_uuid_t id;
    char        name[32];     /* at most 31 characters, always zero-terminated */
    char        incoming[256]; /* at most 255 characters, always zero-terminated */
} xelt_member_info_t;

/* Lives in one malloc block of sizeof(xelt_view_info_t) + memb_num *
 * sizeof(xelt_member_info_t): the member records continue past the declared one. */
typedef struct xelt_view_info {
    xelt_gtid_t        state_id;
    xelt_seqno_t       view;      /* -1 for a non-primary view */
    xelt_view_status_t status;
    xelt_bool_t        state_gap;
    int                my_idx;    /* -1 when this node is not a member */
    int                memb_num;
    int                proto_ver;
    xelt_member_info_t members[1];
} xelt_view_info_t;

/* ---- callbacks into the server -------------------------------------------------- */

/* One finished log line per call, without level prefix. */
typedef void (*xelt_log_cb_t)(xelt_log_level_t level, const char* msg);

/* state is always null and state_len 0.  The server answers with a malloc'ed request in
 * *sst_req / *sst_req_len that the provider frees; the 5 bytes "none" (its zero
 * included) ask for no transfer.  Any result but XELT_CB_SUCCESS is fatal. */
typedef xelt_cb_status_t (*xelt_view_cb_t)(void* app_ctx, void* recv_ctx,
                                           const xelt_view_info_t* view, const char* state,
                                           size_t state_len, void** sst_req,
                                           size_t* sst_req_len);

/* Once per data buffer of a write set, in order. */
typedef xelt_cb_status_t (*xelt_apply_cb_t)(void* recv_ctx, const void* data, size_t size,
                                            uint32_t flags, const xelt_trx_meta_t* meta);

/* commit true commits, false rolls back a failed apply attempt; setting *exit asks the
 * calling receive loop to end. */
typedef xelt_cb_status_t (*xelt_commit_cb_t)(void* recv_ctx, const void* trx_handle,
                                             uint32_t flags, const xelt_trx_meta_t* meta,
                                             xelt_bool_t* exit, xelt_bool_t commit);

/* Once per unordered record after commit; the result is ignored. */
typedef xelt_cb_status_t (*xelt_unordered_cb_t)(void* recv_ctx, const void* data,
                                                size_t size);

typedef xelt_cb_status_t (*xelt_sst_donate_cb_t)(void* app_ctx, void* recv_ctx,
                                                 const void* request, size_t len,
                                                 const xelt_gtid_t* state_id,
                                                 const char* state, size_t state_len,
                                                 xelt_bool_t bypass);

typedef void (*xelt_synced_cb_t)(void* app_ctx);

/* The last call before the process aborts. */
typedef void (*xelt_abort_cb_t)(void);

/* Performs every instrumented mutex, condition and thread operation of the provider:
 * INIT stores the new object's handle in *value (a mutex handle must be a POSIX mutex),
 * WAIT waits on *value releasing the mutex *mutex_value and, with deadline not null,
 * returns by that absolute CLOCK_REALTIME struct timespec.  Reports nothing. */
typedef void (*xelt_pfs_instr_cb_t)(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t ops,
                                    xelt_pfs_instr_tag_t tag, void** value,
                                    void** mutex_value, const void* deadline);

/* ---- initialisation arguments --------------------------------------------------- */

typedef struct xelt_init_args {
    void*                app_ctx;
    const char*          node_name;
    const char*          node_address;
    const char*          node_incoming;
    const char*          data_dir;
    const char*          options;
    int                  proto_ver;
    const xelt_gtid_t*   state_id;
    const char*          state;
    size_t               state_len;
    xelt_log_cb_t        logger_cb;       /* optional */
    xelt_view_cb_t       view_handler_cb; /* required */
    xelt_apply_cb_t      apply_cb;        /* required */
    xelt_commit_cb_t     commit_cb;       /* required */
    xelt_unordered_cb_t  unordered_cb;    /* optional */
    xelt_sst_donate_cb_t sst_donate_cb;   /* required */
    xelt_synced_cb_t     synced_cb;       /* required */
    xelt_abort_cb_t      abort_cb;        /* optional */
    xelt_pfs_instr_cb_t  pfs_instr_cb;    /* required */
} xelt_init_args;

/* ---- the entry table ------------------------------------------------------------ */

typedef struct xelt xelt_t;

struct xelt {
    const char* version;
    xelt_status_t (*init)(xelt_t* gh, const xelt_init_args* args);
    uint64_t (*capabilities)(xelt_t* gh);
    xelt_status_t (*options_set)(xelt_t* gh, const char* params);
    char* (*options_get)(xelt_t* gh);
    xelt_status_t (*connect)(xelt_t* gh, const char* cluster_name, const char* cluster_url,
                             const char* state_donor, xelt_bool_t bootstrap);
    xelt_status_t (*disconnect)(xelt_t* gh);
    xelt_status_t (*recv)(xelt_t* gh, void* recv_ctx);
    xelt_status_t (*replicate)(xelt_t* gh, xelt_conn_id_t conn_id,
                               xelt_ws_handle_t* trx_handle, uint32_t flags,
                               xelt_trx_meta_t* meta);
    xelt_status_t (*pre_commit)(xelt_t* gh, xelt_conn_id_t conn_id,
                                xelt_ws_handle_t* trx_handle, uint32_t flags,
                                xelt_trx_meta_t* meta);
    xelt_status_t (*replicate_pre_commit)(xelt_t* gh, xelt_conn_id_t conn_id,
                                          xelt_ws_handle_t* trx_handle, uint32_t flags,
                                          xelt_trx_meta_t* meta);
    xelt_status_t (*interim_commit)(xelt_t* gh, xelt_ws_handle_t* ws_handle);
    xelt_status_t (*post_commit)(xelt_t* gh, xelt_ws_handle_t* ws_handle);
    xelt_status_t (*applier_pre_commit)(xelt_t* gh, void* trx_handle);
    xelt_status_t (*applier_interim_commit)(xelt_t* gh, void* trx_handle);
    xelt_status_t (*applier_post_commit)(xelt_t* gh, void* trx_handle);
    xelt_status_t (*post_rollback)(xelt_t* gh, xelt_ws_handle_t* ws_handle);
    xelt_status_t (*replay_trx)(xelt_t* gh, xelt_ws_handle_t* trx_handle, void* recv_ctx);
    xelt_status_t (*abort_pre_commit)(xelt_t* gh, xelt_seqno_t bf_seqno,
                                      xelt_trx_id_t victim_trx);
    xelt_status_t (*append_key)(xelt_t* gh, xelt_ws_handle_t* trx_handle,
                                const xelt_key_t* keys, size_t keys_num,
                                xelt_key_type_t key_type, xelt_bool_t copy);
    xelt_status_t (*append_data)(xelt_t* gh, xelt_ws_handle_t* trx_handle,
                                 const xelt_buf_t* data, size_t count,
                                 xelt_data_type_t type, xelt_bool_t copy);
    xelt_status_t (*causal_read)(xelt_t* gh, xelt_gtid_t* gtid);
    xelt_status_t (*free_connection)(xelt_t* gh, xelt_conn_id_t conn_id);
    xelt_status_t (*to_execute_start)(xelt_t* gh, xelt_conn_id_t conn_id,
                                      const xelt_key_t* keys, size_t keys_num,
                                      const xelt_buf_t* data, size_t count,
                                      xelt_trx_meta_t* meta);
    xelt_status_t (*to_execute_end)(xelt_t* gh, xelt_conn_id_t conn_id);
    xelt_status_t (*preordered_collect)(xelt_t* gh, xelt_po_handle_t* handle,
                                        const xelt_buf_t* data, size_t count,
                                        xelt_bool_t copy);
    xelt_status_t (*preordered_commit)(xelt_t* gh, xelt_po_handle_t* handle,
                                       const xelt_uuid_t* source_id, uint32_t flags,
                                       int pa_range, xelt_bool_t commit);
    xelt_status_t (*sst_sent)(xelt_t* gh, const xelt_gtid_t* state_id, int rcode);
    xelt_status_t (*sst_received)(xelt_t* gh, const xelt_gtid_t* state_id,
                                  const void* state, size_t state_len, int rcode);
    xelt_status_t (*snapshot)(xelt_t* gh, const void* msg, size_t msg_len,
                              const char* donor_spec);
    xelt_stats_var* (*stats_get)(xelt_t* gh);
    void (*stats_free)(xelt_t* gh, xelt_stats_var* stats);
    void (*stats_reset)(xelt_t* gh);
    void (*fetch_pfs_info)(xelt_t* gh, xelt_node_info_t* nodes, uint32_t size);
    xelt_seqno_t (*pause)(xelt_t* gh);
    xelt_status_t (*resume)(xelt_t* gh);
    xelt_status_t (*desync)(xelt_t* gh);
    xelt_status_t (*resync)(xelt_t* gh);
    xelt_status_t (*lock)(xelt_t* gh, const char* name, xelt_bool_t shared, uint64_t owner,
                          int64_t timeout);
    xelt_status_t (*unlock)(xelt_t* gh, const char* name, uint64_t owner);
    xelt_bool_t (*is_locked)(xelt_t* gh, const char* name, uint64_t* owner,
                             xelt_uuid_t* node);
    const char* provider_name;
    const char* provider_version;
    const char* provider_vendor;
    void (*free)(xelt_t* gh);
    void* dlh; /* the server's; never read or written by the provider */
    void* ctx; /* the provider context: set by init, cleared by free */
};

/* The library's one exported entry: copies the whole entry table into *hptr (ctx null)
 * and returns 0; a null hptr returns EINVAL (22) and writes nothing. */
int xelt_loader(xelt_t* hptr);

/* ---- compile-time pins of the values both sides rely on ----------------------- */

#if defined(__cplusplus)
#define XELT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define XELT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size stops the build. */
#define XELT_STATIC_ASSERT_CAT2(a, b) a##b
#define XELT_STATIC_ASSERT_CAT(a, b)  XELT_STATIC_ASSERT_CAT2(a, b)
#define XELT_STATIC_ASSERT(cond, msg)                                                   \
    typedef char XELT_STATIC_ASSERT_CAT(xelt_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

XELT_STATIC_ASSERT(sizeof(xelt_bool_t) == 1, "xelt_bool_t is one byte");
XELT_STATIC_ASSERT(sizeof(xelt_seqno_t) == 8, "xelt_seqno_t is 64-bit");
XELT_STATIC_ASSERT(sizeof(xelt_uuid_t) == 16, "xelt_uuid_t is 16 bytes");
XELT_STATIC_ASSERT(sizeof(xelt_gtid_t) == 24, "xelt_gtid_t layout");
XELT_STATIC_ASSERT(XELT_NOT_IMPLEMENTED == 10, "xelt_status_t values");
XELT_STATIC_ASSERT(XELT_KEY_EXCLUSIVE == 2, "xelt_key_type_t values");
XELT_STATIC_ASSERT(XELT_DATA_ANNOTATION == 2, "xelt_data_type_t values");
XELT_STATIC_ASSERT(XELT_VAR_DOUBLE == 2, "xelt_var_type_t values");
XELT_STATIC_ASSERT(XELT_CB_FAILURE == 1, "xelt_cb_status_t values");
XELT_STATIC_ASSERT(XELT_LOG_DEBUG == 4, "xelt_log_level_t values");
XELT_STATIC_ASSERT(XELT_VIEW_MAX == 3, "xelt_view_status_t values");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TYPE_FILE == 4, "xelt_pfs_instr_type_t values");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_OPS_DELETE == 12, "xelt_pfs_instr_ops_t values");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_MEMPOOL_MUTEX == 22, "mutex tags end at 22");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_DUMMY_VEXA_CONDVAR == 23, "condition tags start at 23");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_RECVBUF_CONDVAR == 36, "condition tags end at 36");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD == 37, "thread tags start at 37");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_TESSELCONN_THREAD == 43, "thread tags end at 43");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_RECORDSET_FILE == 44, "file tags start at 44");
XELT_STATIC_ASSERT(XELT_PFS_INSTR_TAG_ORVVIEW_FILE == 48, "file tags end at 48");
XELT_STATIC_ASSERT(offsetof(xelt_init_args, pfs_instr_cb) == 18 * sizeof(void*),
                   "xelt_init_args: 19 fields, pfs_instr_cb last");
XELT_STATIC_ASSERT(sizeof(xelt_init_args) == 19 * sizeof(void*),
                   "xelt_init_args: 19 pointer-sized slots");
XELT_STATIC_ASSERT(offsetof(struct xelt, ctx) == 46 * sizeof(void*),
                   "struct xelt: 47 fields, ctx last");
XELT_STATIC_ASSERT(sizeof(struct xelt) == 47 * sizeof(void*),
                   "struct xelt: 47 pointer-sized fields");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* XELT_H */

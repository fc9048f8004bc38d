// The provider interface header: enum values, the field order and types of the entry
// table and the initialisation arguments, and agreement of the C and C++ layouts.
#include "xelt.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "support/xelt_c_check.h"

namespace {

// Field `f` of struct `S` has type `T` and sits in pointer slot `idx`.
#define PIN(S, f, idx, T)                                                          \
    static_assert(offsetof(S, f) == (idx) * sizeof(void*), #S "." #f " slot");      \
    static_assert(std::is_same<decltype(S::f), T>::value, #S "." #f " type")

// PIN makes two independent checks, so a moved field and a retyped field each stop the build with
// their own message. With 8-byte pointers slot 5 means byte 40. The slot check is the one that
// notices two neighbours of equal type trading places: node_name and node_address are both const
// char*, so the type check alone would still pass.
PIN(xelt_init_args, app_ctx, 0, void*);
PIN(xelt_init_args, node_name, 1, const char*);
PIN(xelt_init_args, node_address, 2, const char*);
PIN(xelt_init_args, node_incoming, 3, const char*);
PIN(xelt_init_args, data_dir, 4, const char*);
PIN(xelt_init_args, options, 5, const char*);
// An int is narrower than a 64-bit pointer, yet it takes a whole slot here. It occupies bytes 48
// to 51, and the pointer after it must start on an 8-byte boundary, so state_id lands at 56, which
// is slot 7. A second int placed right after proto_ver would slip into that padding without moving
// state_id; the slot numbers alone would not reveal it.
PIN(xelt_init_args, proto_ver, 6, int);
PIN(xelt_init_args, state_id, 7, const xelt_gtid_t*);
PIN(xelt_init_args, state, 8, const char*);
PIN(xelt_init_args, state_len, 9, size_t);
PIN(xelt_init_args, logger_cb, 10, xelt_log_cb_t);
PIN(xelt_init_args, view_handler_cb, 11, xelt_view_cb_t);
PIN(xelt_init_args, apply_cb, 12, xelt_apply_cb_t);
PIN(xelt_init_args, commit_cb, 13, xelt_commit_cb_t);
PIN(xelt_init_args, unordered_cb, 14, xelt_unordered_cb_t);
PIN(xelt_init_args, sst_donate_cb, 15, xelt_sst_donate_cb_t);
PIN(xelt_init_args, synced_cb, 16, xelt_synced_cb_t);
PIN(xelt_init_args, abort_cb, 17, xelt_abort_cb_t);
PIN(xelt_init_args, pfs_instr_cb, 18, xelt_pfs_instr_cb_t);
// The slot checks cannot see a field appended after pfs_instr_cb, so the total is pinned too: 19
// slots, or 152 bytes with 8-byte pointers. A new field needs its own PIN line and a higher count
// here.
static_assert(sizeof(xelt_init_args) == 19 * sizeof(void*), "xelt_init_args size");

using replicate_fn = xelt_status_t (*)(xelt_t*, xelt_conn_id_t, xelt_ws_handle_t*, uint32_t,
                                       xelt_trx_meta_t*);
using ws_fn        = xelt_status_t (*)(xelt_t*, xelt_ws_handle_t*);
using applier_fn   = xelt_status_t (*)(xelt_t*, void*);
using simple_fn    = xelt_status_t (*)(xelt_t*);

// From here the entry table is pinned. A caller built against this header reaches an entry by its
// offset, so an entry inserted in the middle would make older binaries call the wrong function for
// all the entries behind it. Slot numbers run without a gap from 0 to 46.
PIN(xelt_t, version, 0, const char*);
PIN(xelt_t, init, 1, xelt_status_t (*)(xelt_t*, const xelt_init_args*));
PIN(xelt_t, capabilities, 2, uint64_t (*)(xelt_t*));
PIN(xelt_t, options_set, 3, xelt_status_t (*)(xelt_t*, const char*));
PIN(xelt_t, options_get, 4, char* (*)(xelt_t*));
// The commas of the parameter list sit inside parentheses, so the preprocessor still sees one
// macro argument for T. A type with a bare comma, such as a template with two arguments, would be
// split and needs an alias first.
PIN(xelt_t, connect, 5,
    xelt_status_t (*)(xelt_t*, const char*, const char*, const char*, xelt_bool_t));
PIN(xelt_t, disconnect, 6, simple_fn);
PIN(xelt_t, recv, 7, xelt_status_t (*)(xelt_t*, void*));
// This entry and the next two share one signature, so only their slots tell them apart. Swapping
// pre_commit and replicate_pre_commit would still compile in calling code but run the other
// operation.
PIN(xelt_t, replicate, 8, replicate_fn);
PIN(xelt_t, pre_commit, 9, replicate_fn);
PIN(xelt_t, replicate_pre_commit, 10, replicate_fn);
PIN(xelt_t, interim_commit, 11, ws_fn);
PIN(xelt_t, post_commit, 12, ws_fn);
// The applier entries take a plain void* where the neighbouring ws_fn entries take
// xelt_ws_handle_t*. A handle pointer converts to void* silently, so passing one to an applier
// entry by mistake would compile.
PIN(xelt_t, applier_pre_commit, 13, applier_fn);
PIN(xelt_t, applier_interim_commit, 14, applier_fn);
PIN(xelt_t, applier_post_commit, 15, applier_fn);
PIN(xelt_t, post_rollback, 16, ws_fn);
PIN(xelt_t, replay_trx, 17, xelt_status_t (*)(xelt_t*, xelt_ws_handle_t*, void*));
PIN(xelt_t, abort_pre_commit, 18, xelt_status_t (*)(xelt_t*, xelt_seqno_t, xelt_trx_id_t));
PIN(xelt_t, append_key, 19,
    xelt_status_t (*)(xelt_t*, xelt_ws_handle_t*, const xelt_key_t*, size_t, xelt_key_type_t,
                      xelt_bool_t));
PIN(xelt_t, append_data, 20,
    xelt_status_t (*)(xelt_t*, xelt_ws_handle_t*, const xelt_buf_t*, size_t, xelt_data_type_t,
                      xelt_bool_t));
PIN(xelt_t, causal_read, 21, xelt_status_t (*)(xelt_t*, xelt_gtid_t*));
PIN(xelt_t, free_connection, 22, xelt_status_t (*)(xelt_t*, xelt_conn_id_t));
// Keys and buffers are passed as two separate arrays, each followed directly by its own size_t
// count. Both counts have the same type, so the compiler will not object if a caller exchanges
// them.
PIN(xelt_t, to_execute_start, 23,
    xelt_status_t (*)(xelt_t*, xelt_conn_id_t, const xelt_key_t*, size_t, const xelt_buf_t*,
                      size_t, xelt_trx_meta_t*));
PIN(xelt_t, to_execute_end, 24, xelt_status_t (*)(xelt_t*, xelt_conn_id_t));
PIN(xelt_t, preordered_collect, 25,
    xelt_status_t (*)(xelt_t*, xelt_po_handle_t*, const xelt_buf_t*, size_t, xelt_bool_t));
PIN(xelt_t, preordered_commit, 26,
    xelt_status_t (*)(xelt_t*, xelt_po_handle_t*, const xelt_uuid_t*, uint32_t, int,
                      xelt_bool_t));
PIN(xelt_t, sst_sent, 27, xelt_status_t (*)(xelt_t*, const xelt_gtid_t*, int));
PIN(xelt_t, sst_received, 28,
    xelt_status_t (*)(xelt_t*, const xelt_gtid_t*, const void*, size_t, int));
PIN(xelt_t, snapshot, 29, xelt_status_t (*)(xelt_t*, const void*, size_t, const char*));
PIN(xelt_t, stats_get, 30, xelt_stats_var* (*)(xelt_t*));
PIN(xelt_t, stats_free, 31, void (*)(xelt_t*, xelt_stats_var*));
PIN(xelt_t, stats_reset, 32, void (*)(xelt_t*));
PIN(xelt_t, fetch_pfs_info, 33, void (*)(xelt_t*, xelt_node_info_t*, uint32_t));
// Returns a sequence number rather than a status, unlike resume, desync and resync below, so its
// result must not be compared with XELT_OK: that constant is 0 and would be read as a seqno.
PIN(xelt_t, pause, 34, xelt_seqno_t (*)(xelt_t*));
PIN(xelt_t, resume, 35, simple_fn);
PIN(xelt_t, desync, 36, simple_fn);
PIN(xelt_t, resync, 37, simple_fn);
PIN(xelt_t, lock, 38, xelt_status_t (*)(xelt_t*, const char*, xelt_bool_t, uint64_t, int64_t));
PIN(xelt_t, unlock, 39, xelt_status_t (*)(xelt_t*, const char*, uint64_t));
// The answer comes back as xelt_bool_t, not as a status code, and the last two pointers are
// non-const so that the entry can write through them.
PIN(xelt_t, is_locked, 40, xelt_bool_t (*)(xelt_t*, const char*, uint64_t*, xelt_uuid_t*));
// Three data pointers stand between function entries. They hold a slot like the others, so they
// cannot be moved to the end or grouped with version without shifting free, dlh and ctx.
PIN(xelt_t, provider_name, 41, const char*);
PIN(xelt_t, provider_version, 42, const char*);
PIN(xelt_t, provider_vendor, 43, const char*);
PIN(xelt_t, free, 44, void (*)(xelt_t*));
PIN(xelt_t, dlh, 45, void*);
PIN(xelt_t, ctx, 46, void*);
// Closes the table: 47 slots, or 376 bytes with 8-byte pointers. Without it an entry added after
// ctx would go unnoticed, although code that allocates or copies the struct with the old size
// would then cut it short.
static_assert(sizeof(xelt_t) == 47 * sizeof(void*), "struct xelt size");

// Callback signatures the server implements.
static_assert(std::is_same<xelt_pfs_instr_cb_t,
                           void (*)(xelt_pfs_instr_type_t, xelt_pfs_instr_ops_t,
                                    xelt_pfs_instr_tag_t, void**, void**, const void*)>::value,
              "instrumentation callback");
// The whole function pointer type is compared, including the return type and the const on
// pointed-to data. Parameter names play no part, so two parameters of the same type can trade
// meaning without failing here.
static_assert(std::is_same<xelt_apply_cb_t, xelt_cb_status_t (*)(void*, const void*, size_t,
                                                                 uint32_t,
                                                                 const xelt_trx_meta_t*)>::value,
              "apply callback");
// The xelt_bool_t* is a channel from the callback back to its caller, while the last xelt_bool_t
// is passed by value and only carries information in.
static_assert(std::is_same<xelt_commit_cb_t,
                           xelt_cb_status_t (*)(void*, const void*, uint32_t,
                                                const xelt_trx_meta_t*, xelt_bool_t*,
                                                xelt_bool_t)>::value,
              "commit callback");
// The trailing void** and size_t* are non-const, which lets the callback hand back a pointer
// together with a length; the earlier const char* and size_t pair goes the other way.
static_assert(std::is_same<xelt_view_cb_t,
                           xelt_cb_status_t (*)(void*, void*, const xelt_view_info_t*,
                                                const char*, size_t, void**, size_t*)>::value,
              "view callback");
static_assert(std::is_same<xelt_sst_donate_cb_t,
                           xelt_cb_status_t (*)(void*, void*, const void*, size_t,
                                                const xelt_gtid_t*, const char*, size_t,
                                                xelt_bool_t)>::value,
              "state donation callback");
static_assert(std::is_same<xelt_log_cb_t, void (*)(xelt_log_level_t, const char*)>::value,
              "logger callback");

// Member records and views: the fields the replicator fills in place.
static_assert(offsetof(xelt_member_info_t, name) == 16 &&
                  offsetof(xelt_member_info_t, incoming) == 48 &&
                  sizeof(xelt_member_info_t) == 304,
              "member record layout");
// The offsets add up as 16 bytes of uuid and 8 of seqno, then view at 24, then five 4-byte steps
// from 32 to 48. Members start at 52, not 56, because a member record consists of byte arrays and
// needs no alignment. The step from 36 to 40 would look the same with a one-byte xelt_bool_t plus
// padding; its real width is compared between C and C++ in the last test.
static_assert(offsetof(xelt_view_info_t, view) == 24 &&
                  offsetof(xelt_view_info_t, status) == 32 &&
                  offsetof(xelt_view_info_t, state_gap) == 36 &&
                  offsetof(xelt_view_info_t, my_idx) == 40 &&
                  offsetof(xelt_view_info_t, memb_num) == 44 &&
                  offsetof(xelt_view_info_t, proto_ver) == 48 &&
                  offsetof(xelt_view_info_t, members) == 52,
              "view layout");
// The three character arrays are packed without gaps: 65, then 65 + 37 = 102, then 102 + 65 = 167.
// The 64-bit local_index needs an 8-byte boundary, so one byte of padding moves it to 168.
// Changing an array length therefore shifts later fields, or silently uses up that byte.
static_assert(offsetof(xelt_node_info_t, uuid) == 65 &&
                  offsetof(xelt_node_info_t, status) == 102 &&
                  offsetof(xelt_node_info_t, local_index) == 168 &&
                  offsetof(xelt_node_info_t, segment) == 176,
              "node info layout");
// These are literal byte offsets, not multiples of the pointer size, so they require 8-byte
// pointers. The enum at 8 takes 4 bytes and 4 more are padding, because the 8-byte union has to
// start at 16.
static_assert(offsetof(xelt_stats_var, type) == 8 && offsetof(xelt_stats_var, value) == 16 &&
                  sizeof(xelt_stats_var) == 24,
              "status variable layout");
static_assert(offsetof(xelt_trx_meta_t, depends_on) == 24 && sizeof(xelt_trx_meta_t) == 32,
              "trx meta layout");

// Plain types: the server is compiled against exactly these member types.
#define TYPE(S, f, T) static_assert(std::is_same<decltype(S::f), T>::value, #S "." #f " type")
// Signedness matters as much as width: the undefined seqno is -1, so a test such as "less than
// zero" works only while this type stays signed.
static_assert(std::is_same<xelt_seqno_t, int64_t>::value, "seqno is signed 64-bit");
static_assert(std::is_same<xelt_trx_id_t, uint64_t>::value, "trx id is unsigned 64-bit");
// Both id types are the same uint64_t, so they are interchangeable to the compiler and a
// connection id passed as a transaction id raises no error.
static_assert(std::is_same<xelt_conn_id_t, uint64_t>::value, "conn id is unsigned 64-bit");
// An array bound is part of the type that decltype yields, so uint8_t[16] pins the length as well
// as the element type.
TYPE(xelt_uuid_t, data, uint8_t[16]);
TYPE(xelt_gtid_t, uuid, xelt_uuid_t);
TYPE(xelt_gtid_t, seqno, xelt_seqno_t);
static_assert(offsetof(xelt_gtid_t, seqno) == 16, "gtid layout");
TYPE(xelt_trx_meta_t, gtid, xelt_gtid_t);
TYPE(xelt_trx_meta_t, depends_on, xelt_seqno_t);
TYPE(xelt_buf_t, ptr, const void*);
TYPE(xelt_buf_t, len, size_t);
static_assert(offsetof(xelt_buf_t, len) == sizeof(void*), "buf layout");
TYPE(xelt_key_t, key_parts, const xelt_buf_t*);
TYPE(xelt_key_t, key_parts_num, size_t);
static_assert(offsetof(xelt_key_t, key_parts_num) == sizeof(void*), "key layout");
TYPE(xelt_ws_handle_t, trx_id, xelt_trx_id_t);
TYPE(xelt_ws_handle_t, opaque, void*);
static_assert(offsetof(xelt_ws_handle_t, opaque) == 8, "ws handle layout");
TYPE(xelt_po_handle_t, opaque, void*);
TYPE(xelt_stats_var, name, const char*);
TYPE(xelt_stats_var, type, xelt_var_type_t);
// decltype does not evaluate its operand, so the nested union members can be named without an
// object.
static_assert(std::is_same<decltype(xelt_stats_var::value._int64), int64_t>::value &&
                  std::is_same<decltype(xelt_stats_var::value._double), double>::value &&
                  std::is_same<decltype(xelt_stats_var::value._string), const char*>::value,
              "status variable value union");
TYPE(xelt_node_info_t, host_name, char[65]);
TYPE(xelt_node_info_t, uuid, char[37]);
TYPE(xelt_node_info_t, status, char[65]);
TYPE(xelt_node_info_t, local_index, uint64_t);
TYPE(xelt_node_info_t, segment, uint32_t);
// The last field ends at 176 + 4 = 180, and the size is rounded up to a multiple of 8 for
// local_index. An array of these records is therefore stepped through in units of 184 bytes.
static_assert(sizeof(xelt_node_info_t) == 184, "node info size");
TYPE(xelt_member_info_t, id, xelt_uuid_t);
TYPE(xelt_member_info_t, name, char[32]);
TYPE(xelt_member_info_t, incoming, char[256]);
TYPE(xelt_view_info_t, state_id, xelt_gtid_t);
TYPE(xelt_view_info_t, view, xelt_seqno_t);
TYPE(xelt_view_info_t, status, xelt_view_status_t);
TYPE(xelt_view_info_t, state_gap, xelt_bool_t);
TYPE(xelt_view_info_t, my_idx, int);
TYPE(xelt_view_info_t, memb_num, int);
TYPE(xelt_view_info_t, proto_ver, int);
// The array is declared with one element, so sizeof(xelt_view_info_t) already counts one record.
// Code that sizes a view for n members from it adds n - 1 records: for three, 360 + 2 * 304 = 968
// bytes, which covers the 52 + 3 * 304 = 964 in use.
TYPE(xelt_view_info_t, members, xelt_member_info_t[1]);
// The single record ends at 52 + 304 = 356; the 64-bit fields then round the size up to 360.
static_assert(sizeof(xelt_view_info_t) == 360, "view size (one member record included)");
#undef TYPE

static_assert(std::is_same<xelt_unordered_cb_t,
                           xelt_cb_status_t (*)(void*, const void*, size_t)>::value,
              "unordered callback");
static_assert(std::is_same<xelt_synced_cb_t, void (*)(void*)>::value, "synced callback");
static_assert(std::is_same<xelt_abort_cb_t, void (*)(void)>::value, "abort callback");
// Taking the address inside decltype is unevaluated, so this checks the declaration without
// needing a definition of xelt_loader at link time.
static_assert(std::is_same<decltype(&xelt_loader), int (*)(xelt_t*)>::value, "loader");

// Every enumeration constant at compile time: both sides exchange them as numbers.
#define VAL(c, v) static_assert(static_cast<int>(c) == static_cast<int>(v), #c)
// Both sides are cast to int, so constants of different enumerations go through one macro and the
// message names the constant. A constant inserted in the middle of an enumeration without an
// explicit value would raise the ones after it and fail here; appending leaves the existing
// numbers alone.
VAL(XELT_OK, 0); VAL(XELT_WARNING, 1); VAL(XELT_TRX_MISSING, 2); VAL(XELT_TRX_FAIL, 3);
VAL(XELT_BF_ABORT, 4); VAL(XELT_SIZE_EXCEEDED, 5); VAL(XELT_CONN_FAIL, 6);
VAL(XELT_NODE_FAIL, 7); VAL(XELT_FATAL, 8); VAL(XELT_PRECOMMIT_ABORT, 9);
VAL(XELT_NOT_IMPLEMENTED, 10);
// Numbering restarts at 0 in each enumeration, so a bare number has meaning only together with its
// type: 1 is XELT_KEY_SEMI here and XELT_WARNING among the status codes.
VAL(XELT_KEY_SHARED, 0); VAL(XELT_KEY_SEMI, 1); VAL(XELT_KEY_EXCLUSIVE, 2);
VAL(XELT_DATA_ORDERED, 0); VAL(XELT_DATA_UNORDERED, 1); VAL(XELT_DATA_ANNOTATION, 2);
VAL(XELT_VAR_STRING, 0); VAL(XELT_VAR_INT64, 1); VAL(XELT_VAR_DOUBLE, 2);
VAL(XELT_CB_SUCCESS, 0); VAL(XELT_CB_FAILURE, 1);
VAL(XELT_VIEW_PRIMARY, 0); VAL(XELT_VIEW_NON_PRIMARY, 1); VAL(XELT_VIEW_DISCONNECTED, 2);
// One past the last real view status, so it serves as a count or an exclusive bound. A new status
// placed before it changes this value as well.
VAL(XELT_VIEW_MAX, 3);
VAL(XELT_LOG_FATAL, 0); VAL(XELT_LOG_ERROR, 1); VAL(XELT_LOG_WARN, 2); VAL(XELT_LOG_INFO, 3);
VAL(XELT_LOG_DEBUG, 4);
VAL(XELT_PFS_INSTR_TYPE_UNKNOWN, 0); VAL(XELT_PFS_INSTR_TYPE_MUTEX, 1);
VAL(XELT_PFS_INSTR_TYPE_CONDVAR, 2); VAL(XELT_PFS_INSTR_TYPE_THREAD, 3);
VAL(XELT_PFS_INSTR_TYPE_FILE, 4);
VAL(XELT_PFS_INSTR_OPS_UNKNOWN, 0); VAL(XELT_PFS_INSTR_OPS_INIT, 1);
VAL(XELT_PFS_INSTR_OPS_DESTROY, 2); VAL(XELT_PFS_INSTR_OPS_LOCK, 3);
VAL(XELT_PFS_INSTR_OPS_UNLOCK, 4); VAL(XELT_PFS_INSTR_OPS_WAIT, 5);
VAL(XELT_PFS_INSTR_OPS_TIMEDWAIT, 6); VAL(XELT_PFS_INSTR_OPS_SIGNAL, 7);
VAL(XELT_PFS_INSTR_OPS_BROADCAST, 8); VAL(XELT_PFS_INSTR_OPS_CREATE, 9);
VAL(XELT_PFS_INSTR_OPS_OPEN, 10); VAL(XELT_PFS_INSTR_OPS_CLOSE, 11);
VAL(XELT_PFS_INSTR_OPS_DELETE, 12);
// Tags: all 49, so a reordering anywhere in the list fails the build.
VAL(XELT_PFS_INSTR_TAG_CERT_MUTEX, 0); VAL(XELT_PFS_INSTR_TAG_STATS_MUTEX, 1);
// Tags form one sequence grouped by kind: mutexes 0 to 22, condition variables 23 to 36, threads
// 37 to 43 and files 44 to 48. Adding a mutex at the end of its own group would renumber
// everything from 23 upwards.
VAL(XELT_PFS_INSTR_TAG_DUMMY_VEXA_MUTEX, 2); VAL(XELT_PFS_INSTR_TAG_SERVICE_THD_MUTEX, 3);
VAL(XELT_PFS_INSTR_TAG_IST_RECEIVER_MUTEX, 4);
VAL(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX, 5);
VAL(XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX, 6);
VAL(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX, 7);
VAL(XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_MUTEX, 8);
VAL(XELT_PFS_INSTR_TAG_IST_RECEIVER_MONITOR_MUTEX, 9);
VAL(XELT_PFS_INSTR_TAG_SST_MUTEX, 10); VAL(XELT_PFS_INSTR_TAG_INCOMING_MUTEX, 11);
VAL(XELT_PFS_INSTR_TAG_SAVED_STATE_MUTEX, 12); VAL(XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX, 13);
VAL(XELT_PFS_INSTR_TAG_WSDB_TRX_MUTEX, 14); VAL(XELT_PFS_INSTR_TAG_WSDB_CONN_MUTEX, 15);
VAL(XELT_PFS_INSTR_TAG_PROFILE_MUTEX, 16); VAL(XELT_PFS_INSTR_TAG_TROVEL_MUTEX, 17);
VAL(XELT_PFS_INSTR_TAG_PROTSTACK_MUTEX, 18); VAL(XELT_PFS_INSTR_TAG_PRODCONS_MUTEX, 19);
VAL(XELT_PFS_INSTR_TAG_TESSELCONN_MUTEX, 20); VAL(XELT_PFS_INSTR_TAG_RECVBUF_MUTEX, 21);
VAL(XELT_PFS_INSTR_TAG_MEMPOOL_MUTEX, 22);
VAL(XELT_PFS_INSTR_TAG_DUMMY_VEXA_CONDVAR, 23);
VAL(XELT_PFS_INSTR_TAG_SERVICE_THD_CONDVAR, 24);
VAL(XELT_PFS_INSTR_TAG_SERVICE_THD_FLUSH_CONDVAR, 25);
VAL(XELT_PFS_INSTR_TAG_IST_RECEIVER_CONDVAR, 26);
VAL(XELT_PFS_INSTR_TAG_IST_CONSUMER_CONDVAR, 27);
VAL(XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR, 28);
VAL(XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 29);
VAL(XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR, 30);
VAL(XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_CONDVAR, 31);
VAL(XELT_PFS_INSTR_TAG_IST_RECEIVER_MONITOR_CONDVAR, 32);
VAL(XELT_PFS_INSTR_TAG_SST_CONDVAR, 33); VAL(XELT_PFS_INSTR_TAG_PRODCONS_CONDVAR, 34);
VAL(XELT_PFS_INSTR_TAG_TROVEL_CONDVAR, 35); VAL(XELT_PFS_INSTR_TAG_RECVBUF_CONDVAR, 36);
VAL(XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD, 37);
VAL(XELT_PFS_INSTR_TAG_IST_RECEIVER_THREAD, 38);
VAL(XELT_PFS_INSTR_TAG_IST_ASYNC_SENDER_THREAD, 39);
VAL(XELT_PFS_INSTR_TAG_WRITESET_CHECKSUM_THREAD, 40);
VAL(XELT_PFS_INSTR_TAG_TROVEL_REMOVEFILE_THREAD, 41);
VAL(XELT_PFS_INSTR_TAG_RECEIVER_THREAD, 42); VAL(XELT_PFS_INSTR_TAG_TESSELCONN_THREAD, 43);
VAL(XELT_PFS_INSTR_TAG_RECORDSET_FILE, 44); VAL(XELT_PFS_INSTR_TAG_RINGBUFFER_FILE, 45);
VAL(XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE, 46); VAL(XELT_PFS_INSTR_TAG_ORVSTATE_FILE, 47);
VAL(XELT_PFS_INSTR_TAG_ORVVIEW_FILE, 48);
#undef VAL

// One row of the runtime table. The value is stored as int so that constants of unrelated
// enumerations fit in the same array; the name is kept as text because the number alone cannot
// identify the constant.
struct EnumCase {
    const char* name;
    int         value;
    int         expected;
};

// Repeats part of the VAL checks at run time. A mismatch in these rows already stops the build
// above, so a deliberate renumbering has to be made in both lists.
TEST(XeltHeader, EnumValuesAreFixed)
{
    const EnumCase cases[] = {
        {"XELT_OK", XELT_OK, 0},
        {"XELT_WARNING", XELT_WARNING, 1},
        {"XELT_TRX_MISSING", XELT_TRX_MISSING, 2},
        {"XELT_TRX_FAIL", XELT_TRX_FAIL, 3},
        {"XELT_BF_ABORT", XELT_BF_ABORT, 4},
        {"XELT_SIZE_EXCEEDED", XELT_SIZE_EXCEEDED, 5},
        {"XELT_CONN_FAIL", XELT_CONN_FAIL, 6},
        {"XELT_NODE_FAIL", XELT_NODE_FAIL, 7},
        {"XELT_FATAL", XELT_FATAL, 8},
        {"XELT_PRECOMMIT_ABORT", XELT_PRECOMMIT_ABORT, 9},
        {"XELT_NOT_IMPLEMENTED", XELT_NOT_IMPLEMENTED, 10},
        {"XELT_KEY_SEMI", XELT_KEY_SEMI, 1},
        {"XELT_DATA_UNORDERED", XELT_DATA_UNORDERED, 1},
        {"XELT_VAR_INT64", XELT_VAR_INT64, 1},
        {"XELT_LOG_WARN", XELT_LOG_WARN, 2},
        {"XELT_VIEW_NON_PRIMARY", XELT_VIEW_NON_PRIMARY, 1},
        {"XELT_VIEW_DISCONNECTED", XELT_VIEW_DISCONNECTED, 2},
        {"XELT_PFS_INSTR_TYPE_CONDVAR", XELT_PFS_INSTR_TYPE_CONDVAR, 2},
        {"XELT_PFS_INSTR_TYPE_THREAD", XELT_PFS_INSTR_TYPE_THREAD, 3},
        {"XELT_PFS_INSTR_OPS_WAIT", XELT_PFS_INSTR_OPS_WAIT, 5},
        {"XELT_PFS_INSTR_OPS_TIMEDWAIT", XELT_PFS_INSTR_OPS_TIMEDWAIT, 6},
        {"XELT_PFS_INSTR_OPS_SIGNAL", XELT_PFS_INSTR_OPS_SIGNAL, 7},
        {"XELT_PFS_INSTR_OPS_BROADCAST", XELT_PFS_INSTR_OPS_BROADCAST, 8},
        {"XELT_PFS_INSTR_OPS_CREATE", XELT_PFS_INSTR_OPS_CREATE, 9},
        // The tags the server and the other subsystems refer to by number.
        {"CERT_MUTEX", XELT_PFS_INSTR_TAG_CERT_MUTEX, 0},
        {"STATS_MUTEX", XELT_PFS_INSTR_TAG_STATS_MUTEX, 1},
        {"LOCAL_MONITOR_MUTEX", XELT_PFS_INSTR_TAG_LOCAL_MONITOR_MUTEX, 5},
        {"APPLY_MONITOR_MUTEX", XELT_PFS_INSTR_TAG_APPLY_MONITOR_MUTEX, 6},
        {"COMMIT_MONITOR_MUTEX", XELT_PFS_INSTR_TAG_COMMIT_MONITOR_MUTEX, 7},
        {"ASYNC_SENDER_MONITOR_MUTEX", XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_MUTEX, 8},
        {"TRX_HANDLE_MUTEX", XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX, 13},
        {"WSDB_TRX_MUTEX", XELT_PFS_INSTR_TAG_WSDB_TRX_MUTEX, 14},
        {"WSDB_CONN_MUTEX", XELT_PFS_INSTR_TAG_WSDB_CONN_MUTEX, 15},
        {"MEMPOOL_MUTEX", XELT_PFS_INSTR_TAG_MEMPOOL_MUTEX, 22},
        {"LOCAL_MONITOR_CONDVAR", XELT_PFS_INSTR_TAG_LOCAL_MONITOR_CONDVAR, 28},
        {"APPLY_MONITOR_CONDVAR", XELT_PFS_INSTR_TAG_APPLY_MONITOR_CONDVAR, 29},
        {"COMMIT_MONITOR_CONDVAR", XELT_PFS_INSTR_TAG_COMMIT_MONITOR_CONDVAR, 30},
        {"ASYNC_SENDER_MONITOR_CONDVAR", XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_CONDVAR, 31},
        {"WRITESET_CHECKSUM_THREAD", XELT_PFS_INSTR_TAG_WRITESET_CHECKSUM_THREAD, 40},
        {"RINGBUFFER_FILE", XELT_PFS_INSTR_TAG_RINGBUFFER_FILE, 45},
        {"TROVEL_PAGE_FILE", XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE, 46},
    };
    // EXPECT_EQ does not end the test, so one run reports all the wrong rows. The streamed name is
    // needed because the same numbers recur across the enumerations.
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(XeltHeader, ConstantsAndUndefinedValues)
{
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(XELT_INTERFACE_VERSION, "31");
    EXPECT_EQ(XELT_SEQNO_UNDEFINED, -1);
    // With 64 bits this has the same bit pattern as -1, but the ids are unsigned, so the sentinel
    // is the largest id and not a negative one. A "less than zero" test would never find it.
    EXPECT_EQ(XELT_TRX_ID_UNDEFINED, UINT64_MAX);
    EXPECT_EQ(XELT_CONN_ID_UNDEFINED, UINT64_MAX);
    const uint8_t zeros[16] = {};
    // The uuid is a struct around a byte array, so its 16 bytes are compared directly instead of
    // through an equality operator.
    EXPECT_EQ(std::memcmp(XELT_UUID_UNDEFINED.data, zeros, sizeof(zeros)), 0);
    // If each flag is a single bit, the OR can reach 0xF only when the four are distinct, as in 1
    // | 2 | 4 | 8 = 15. Two flags sharing a bit would leave a hole.
    EXPECT_EQ(XELT_FLAG_COMMIT | XELT_FLAG_ROLLBACK | XELT_FLAG_ISOLATION |
                  XELT_FLAG_PA_UNSAFE,
              0xFu);
    EXPECT_EQ(XELT_CAPABILITIES_BASE, 0x7Fu);
    // Contains the base set: 0x517F is 0x7F plus bits 8, 12 and 14 (0x100 + 0x1000 + 0x4000). Bit
    // 7 stays clear.
    EXPECT_EQ(XELT_CAPABILITIES_PROTO5, 0x517Fu);
}

TEST(XeltHeader, CAndCxxAgreeOnTheLayout)
{
    // Zeroed first so that a field the C side forgets to fill reads as 0. None of the sizes and
    // offsets expected below is 0, so such an omission shows up as a mismatch.
    xelt_c_layout c{};
    xelt_c_layout_get(&c);
    EXPECT_EQ(c.size_xelt, sizeof(xelt_t));
    EXPECT_EQ(c.size_init_args, sizeof(xelt_init_args));
    EXPECT_EQ(c.size_view_info, sizeof(xelt_view_info_t));
    EXPECT_EQ(c.size_member_info, sizeof(xelt_member_info_t));
    EXPECT_EQ(c.size_node_info, sizeof(xelt_node_info_t));
    EXPECT_EQ(c.size_stats_var, sizeof(xelt_stats_var));
    EXPECT_EQ(c.size_trx_meta, sizeof(xelt_trx_meta_t));
    EXPECT_EQ(c.size_key, sizeof(xelt_key_t));
    EXPECT_EQ(c.size_ws_handle, sizeof(xelt_ws_handle_t));
    EXPECT_EQ(c.size_bool, sizeof(xelt_bool_t));
    // The compiler chooses the integer type behind an enum, and options such as -fshort-enums
    // change it. Status codes are returned through the entry table, so both languages must settle
    // on the same width.
    EXPECT_EQ(c.size_status, sizeof(xelt_status_t));
    EXPECT_EQ(c.off_init_args_proto_ver, offsetof(xelt_init_args, proto_ver));
    EXPECT_EQ(c.off_init_args_state_id, offsetof(xelt_init_args, state_id));
    // Spot checks at slots 41 and 44. An offset depends on everything before it, so a difference
    // in size or padding earlier in the table would normally show up in these late entries.
    EXPECT_EQ(c.off_xelt_provider_name, offsetof(xelt_t, provider_name));
    EXPECT_EQ(c.off_xelt_free, offsetof(xelt_t, free));
    EXPECT_EQ(c.off_view_state_gap, offsetof(xelt_view_info_t, state_gap));
    EXPECT_EQ(c.off_view_members, offsetof(xelt_view_info_t, members));
    EXPECT_EQ(c.off_node_info_local_index, offsetof(xelt_node_info_t, local_index));
    EXPECT_EQ(c.off_stats_var_value, offsetof(xelt_stats_var, value));
}

} // namespace

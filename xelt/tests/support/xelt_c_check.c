/* Compiled as C: the interface header must be valid C, and its layout as C sees it is
 * handed to the C++ test.  The field pins here repeat, in C, the order the server is
 * compiled against. */
#include "xelt.h"

#include "support/xelt_c_check.h"

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* Each use stops a C11 build unless the field starts exactly idx pointer widths into the struct.
   With 8-byte pointers, SLOT(xelt_t, connect, 5) demands byte offset 40 and fails with the text
   "xelt_t.connect". An older C standard skips these pins, leaving just the header's coarser
   checks. */
#define SLOT(type, field, idx)                                                  \
    _Static_assert(offsetof(type, field) == (idx) * sizeof(void*), #type "." #field)

SLOT(xelt_init_args, app_ctx, 0);
SLOT(xelt_init_args, node_name, 1);
SLOT(xelt_init_args, node_address, 2);
SLOT(xelt_init_args, node_incoming, 3);
SLOT(xelt_init_args, data_dir, 4);
SLOT(xelt_init_args, options, 5);
/* An int is usually narrower than a pointer, so slot 7 relies on alignment padding: with a 4-byte
   int and 8-byte pointers, proto_ver takes bytes 48-51 and state_id starts at 56. */
SLOT(xelt_init_args, proto_ver, 6);
SLOT(xelt_init_args, state_id, 7);
SLOT(xelt_init_args, state, 8);
SLOT(xelt_init_args, state_len, 9);
SLOT(xelt_init_args, logger_cb, 10);
SLOT(xelt_init_args, view_handler_cb, 11);
SLOT(xelt_init_args, apply_cb, 12);
SLOT(xelt_init_args, commit_cb, 13);
SLOT(xelt_init_args, unordered_cb, 14);
SLOT(xelt_init_args, sst_donate_cb, 15);
SLOT(xelt_init_args, synced_cb, 16);
SLOT(xelt_init_args, abort_cb, 17);
SLOT(xelt_init_args, pfs_instr_cb, 18);

/* Swapping two entries leaves the table's size and the offset of ctx unchanged, so the header's
   checks would still pass; these pins catch it. Inserting a field shifts every later index here. */
SLOT(xelt_t, version, 0);
SLOT(xelt_t, init, 1);
SLOT(xelt_t, capabilities, 2);
SLOT(xelt_t, options_set, 3);
SLOT(xelt_t, options_get, 4);
SLOT(xelt_t, connect, 5);
SLOT(xelt_t, disconnect, 6);
SLOT(xelt_t, recv, 7);
SLOT(xelt_t, replicate, 8);
SLOT(xelt_t, pre_commit, 9);
SLOT(xelt_t, replicate_pre_commit, 10);
SLOT(xelt_t, interim_commit, 11);
SLOT(xelt_t, post_commit, 12);
SLOT(xelt_t, applier_pre_commit, 13);
SLOT(xelt_t, applier_interim_commit, 14);
SLOT(xelt_t, applier_post_commit, 15);
SLOT(xelt_t, post_rollback, 16);
SLOT(xelt_t, replay_trx, 17);
SLOT(xelt_t, abort_pre_commit, 18);
SLOT(xelt_t, append_key, 19);
SLOT(xelt_t, append_data, 20);
SLOT(xelt_t, causal_read, 21);
SLOT(xelt_t, free_connection, 22);
SLOT(xelt_t, to_execute_start, 23);
SLOT(xelt_t, to_execute_end, 24);
SLOT(xelt_t, preordered_collect, 25);
SLOT(xelt_t, preordered_commit, 26);
SLOT(xelt_t, sst_sent, 27);
SLOT(xelt_t, sst_received, 28);
SLOT(xelt_t, snapshot, 29);
SLOT(xelt_t, stats_get, 30);
SLOT(xelt_t, stats_free, 31);
SLOT(xelt_t, stats_reset, 32);
SLOT(xelt_t, fetch_pfs_info, 33);
SLOT(xelt_t, pause, 34);
SLOT(xelt_t, resume, 35);
SLOT(xelt_t, desync, 36);
SLOT(xelt_t, resync, 37);
SLOT(xelt_t, lock, 38);
SLOT(xelt_t, unlock, 39);
SLOT(xelt_t, is_locked, 40);
SLOT(xelt_t, provider_name, 41);
SLOT(xelt_t, provider_version, 42);
SLOT(xelt_t, provider_vendor, 43);
SLOT(xelt_t, free, 44);
SLOT(xelt_t, dlh, 45);
SLOT(xelt_t, ctx, 46);
#endif

/* Writes through out unchecked, so the caller must pass a valid struct. Being outside the C11
   guard, it reports the layout under C99 too. */
void xelt_c_layout_get(struct xelt_c_layout* out)
{
    out->size_xelt                 = sizeof(xelt_t);
    out->size_init_args            = sizeof(xelt_init_args);
    /* Already counts one member record, because members is declared with one element. */
    out->size_view_info            = sizeof(xelt_view_info_t);
    out->size_member_info          = sizeof(xelt_member_info_t);
    out->size_node_info            = sizeof(xelt_node_info_t);
    out->size_stats_var            = sizeof(xelt_stats_var);
    out->size_trx_meta             = sizeof(xelt_trx_meta_t);
    out->size_key                  = sizeof(xelt_key_t);
    out->size_ws_handle            = sizeof(xelt_ws_handle_t);
    out->size_bool                 = sizeof(xelt_bool_t);
    /* The compiler picks an enum's width, so C and C++ agreement has to be measured. */
    out->size_status               = sizeof(xelt_status_t);
    out->off_init_args_proto_ver   = offsetof(xelt_init_args, proto_ver);
    out->off_init_args_state_id    = offsetof(xelt_init_args, state_id);
    out->off_xelt_provider_name    = offsetof(xelt_t, provider_name);
    out->off_xelt_free             = offsetof(xelt_t, free);
    out->off_view_state_gap        = offsetof(xelt_view_info_t, state_gap);
    out->off_view_members          = offsetof(xelt_view_info_t, members);
    /* The three char arrays before it end at byte 167, so 8-byte alignment puts local_index at
       168. */
    out->off_node_info_local_index = offsetof(xelt_node_info_t, local_index);
    out->off_stats_var_value       = offsetof(xelt_stats_var, value);
}

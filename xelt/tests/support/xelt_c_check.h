// Layout of the provider interface as a C compiler sees it (xelt_c_check.c is compiled
// as C).  The C++ test compares it with its own view, so both sides of the ABI agree.
// Plain data; safe for concurrent use.
#ifndef XELT_C_CHECK_H
#define XELT_C_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct xelt_c_layout {
    size_t size_xelt;
    size_t size_init_args;
    size_t size_view_info;
    size_t size_member_info;
    size_t size_node_info;
    size_t size_stats_var;
    size_t size_trx_meta;
    size_t size_key;
    size_t size_ws_handle;
    size_t size_bool;
    size_t size_status; /* an enum */
    size_t off_init_args_proto_ver;
    size_t off_init_args_state_id;
    size_t off_xelt_provider_name;
    size_t off_xelt_free;
    size_t off_view_state_gap;
    size_t off_view_members;
    size_t off_node_info_local_index;
    size_t off_stats_var_value;
};

void xelt_c_layout_get(struct xelt_c_layout* out);

#ifdef __cplusplus
}
#endif

#endif

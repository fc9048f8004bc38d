// Run-time parameter changes of the connection and the registration of every key.
#include <cerrno>
#include <climits>
#include <cstring>

#include "ov_convert.hpp"
#include "ov_log.h"
#include "vexa_conn.hpp"

namespace {

// The whole text must parse.
bool parse_ll(const char* v, long long* out)
{
    // Two tests are needed: end equal to v means that no character was consumed, so an empty text
    // fails, and anything left at end is trailing text, so "16x" fails although 16 was read.
    const char* const end = ov_str2ll(v, out);
    return end != v && *end == '\0';
}

bool parse_dbl(const char* v, double* out)
{
    const char* const end = ov_str2dbl(v, out);
    return end != v && *end == '\0';
}

bool parse_bool(const char* v, bool* out)
{
    const char* const end = ov_str2bool(v, out);
    return end != v && *end == '\0';
}

// The interval setters: the receive queue's lock, then fc_lock.
void lock_fc_pair(vexa_conn_t* conn)
{
    // The order is fixed: a path that took fc_lock first and then the queue's lock could deadlock
    // against this one.
    ov_fifo_lock(conn->recv_q);
    vexa_fc_lock(conn, "Failed to lock mutex.");
}

void unlock_fc_pair(vexa_conn_t* conn)
{
    pthread_mutex_unlock(&conn->fc_lock);
    ov_fifo_release(conn->recv_q);
}

long set_fc_limit(vexa_conn_t* conn, const char* value)
{
    long long v = 0;
    // Parsing and the range check come before the locks, so a refused value leaves params, limits
    // and config untouched.
    if (!parse_ll(value, &v) || v <= 0) return -EINVAL;
    lock_fc_pair(conn);
    // The new base must be in params before vexa_set_fc_limits runs, as that call is handed only
    // the connection and not the value.
    conn->params.fc_base_limit = v;
    vexa_set_fc_limits(conn);
    ov_config_set_int64(conn->config, VEXA_PARAMS_FC_LIMIT, v);
    unlock_fc_pair(conn);
    return 0;
}

long set_fc_factor(vexa_conn_t* conn, const char* value)
{
    double v = 0;
    // The range is tested positively and then negated so that NaN, which fails every comparison,
    // is refused too. Both ends are allowed here, while set_fraction excludes 1.0.
    if (!parse_dbl(value, &v) || !(v >= 0.0 && v <= 1.0)) return -EINVAL;
    lock_fc_pair(conn);
    if (v != conn->params.fc_resume_factor) {
        conn->params.fc_resume_factor = v;
        vexa_set_fc_limits(conn);
        ov_config_set_double(conn->config, VEXA_PARAMS_FC_FACTOR, v);
    }
    unlock_fc_pair(conn);
    return 0;
}

long set_fc_debug(vexa_conn_t* conn, const char* value)
{
    bool v = false;
    if (!parse_bool(value, &v)) return -EINVAL;
    vexa_fc_lock(conn, "Failed to lock mutex.");
    int64_t const d       = v ? 1 : 0;
    // The comparison must come before the next line overwrites the old value, and both stay under
    // fc_lock so that two setters cannot both see the same old value.
    bool const    changed = d != conn->params.fc_debug;
    conn->params.fc_debug = d;
    pthread_mutex_unlock(&conn->fc_lock);
    if (changed) {
        vexa_fc_debug(&conn->stfc, d);
        ov_config_set_bool(conn->config, VEXA_PARAMS_FC_DEBUG, v);
    }
    return 0;
}

long set_sync_donor(vexa_conn_t* conn, const char* value)
{
    bool v = false;
    if (!parse_bool(value, &v)) return -EINVAL;
    vexa_fc_lock(conn, "Failed to lock mutex.");
    conn->params.sync_donor = v;
    pthread_mutex_unlock(&conn->fc_lock);
    // The highest state for flow control follows the flag: DONOR when it is true, JOINED when it
    // is false. It is an atomic, so it is stored after fc_lock is released.
    conn->max_fc_state.store(v ? VEXA_CONN_DONOR : VEXA_CONN_JOINED);
    return 0;
}

long set_pkt_size(vexa_conn_t* conn, const char* value)
{
    long long v = 0;
    // The core takes the size as an int: a larger one is refused, not cut to 32 bits.
    if (!parse_ll(value, &v) || v <= 0 || v > INT_MAX) return -EINVAL;
    // Repeating the size already in force succeeds in any connection state; only a real change
    // needs the connection to be CLOSED and otherwise gets -EPERM.
    if (v == conn->params.max_packet_size) return 0;
    if (conn->state.load() != VEXA_CONN_CLOSED) return -EPERM;
    long const r = vexa_core_set_pkt_size(conn->core, static_cast<long>(v));
    if (r < 0) return r;
    // What is kept is the core's answer, the payload left in a message after the header, which can
    // be smaller than the size asked for.
    conn->params.max_packet_size = r;
    ov_config_set_int64(conn->config, VEXA_PARAMS_MAX_PKT_SIZE, v);
    return 0;
}

long set_hard_limit(vexa_conn_t* conn, const char* value)
{
    long long v = 0;
    if (!parse_ll(value, &v) || v <= 0) return -EINVAL;
    int64_t const scaled = vexa_params_scale_hard_limit(v);
    vexa_fc_lock(conn, "Failed to lock mutex.");
    // params holds the scaled limit, so scaled is compared with scaled; config receives the number
    // as the user gave it.
    bool const changed = scaled != conn->params.recv_q_hard_limit;
    conn->params.recv_q_hard_limit = scaled;
    pthread_mutex_unlock(&conn->fc_lock);
    if (changed) ov_config_set_int64(conn->config, VEXA_PARAMS_RECV_Q_HARD_LIMIT, v);
    return 0;
}

// One setter serves both fractions: the member pointer picks the field in vexa_params and key
// names the matching config entry, so the two arguments must belong together. The range is 0 up to
// but not including 1.
long set_fraction(vexa_conn_t* conn, const char* value, double vexa_params::*field, const char* key)
{
    double v = 0;
    if (!parse_dbl(value, &v) || !(v >= 0.0 && v < 1.0)) return -EINVAL;
    vexa_fc_lock(conn, "Failed to lock mutex.");
    bool const changed = v != conn->params.*field;
    conn->params.*field = v;
    pthread_mutex_unlock(&conn->fc_lock);
    if (changed) ov_config_set_double(conn->config, key, v);
    return 0;
}

} // namespace

long vexa_param_set(vexa_conn_t* conn, const char* key, const char* value)
{
    if (key == nullptr || value == nullptr) return -EINVAL;
    if (!strcmp(key, VEXA_PARAMS_FC_LIMIT)) return set_fc_limit(conn, value);
    if (!strcmp(key, VEXA_PARAMS_FC_FACTOR)) return set_fc_factor(conn, value);
    if (!strcmp(key, VEXA_PARAMS_FC_DEBUG)) return set_fc_debug(conn, value);
    if (!strcmp(key, VEXA_PARAMS_SYNC_DONOR)) return set_sync_donor(conn, value);
    if (!strcmp(key, VEXA_PARAMS_MAX_PKT_SIZE)) return set_pkt_size(conn, value);
    if (!strcmp(key, VEXA_PARAMS_RECV_Q_HARD_LIMIT)) return set_hard_limit(conn, value);
    if (!strcmp(key, VEXA_PARAMS_RECV_Q_SOFT_LIMIT))
        return set_fraction(conn, value, &vexa_params::recv_q_soft_limit, VEXA_PARAMS_RECV_Q_SOFT_LIMIT);
    if (!strcmp(key, VEXA_PARAMS_MAX_THROTTLE))
        return set_fraction(conn, value, &vexa_params::max_throttle, VEXA_PARAMS_MAX_THROTTLE);
    // A key not handled above belongs to the backend; the core answers 1 when it has no backend
    // that takes parameters.
    return vexa_core_param_set(conn->core, key, value);
}

const char* vexa_param_get(vexa_conn_t*, const char*)
{
    ov_warn("Not implemented: %s", "vexa_param_get");
    return nullptr;
}

// Differs from set_pkt_size in its result: success returns the size in force, not 0, so a caller
// must test for a negative value.
long vexa_conf_set_pkt_size(vexa_conn_t* conn, long pkt_size)
{
    if (pkt_size == conn->params.max_packet_size) return pkt_size;
    if (conn->state.load() != VEXA_CONN_CLOSED) return -EPERM;
    long const r = vexa_core_set_pkt_size(conn->core, pkt_size);
    if (r < 0) return r;
    conn->params.max_packet_size = r;
    ov_config_set_int64(conn->config, VEXA_PARAMS_MAX_PKT_SIZE, r);
    return r;
}

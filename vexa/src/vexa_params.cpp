// The service's configuration keys and log switches.
#include "vexa_params.hpp"

#include <cerrno>
#include <cstdio>

#include "ov_log.h"

// Registers the "vexa." keys with text defaults and later reads them back into a vexa_params
// record. Registration has to come first, because the typed readers treat a key without a value as
// an error. Each reader fetches one value, checks it where a range applies, and writes the field
// only when the value is good; the boolean one also writes false when there is no value.
// vexa_params_init runs the readers in turn and stops at the first error.
const char* const VEXA_PARAMS_FC_FACTOR         = "vexa.fc_factor";
const char* const VEXA_PARAMS_FC_LIMIT          = "vexa.fc_limit";
const char* const VEXA_PARAMS_FC_MASTER_SLAVE   = "vexa.fc_master_slave";
const char* const VEXA_PARAMS_FC_DEBUG          = "vexa.fc_debug";
const char* const VEXA_PARAMS_SYNC_DONOR        = "vexa.sync_donor";
const char* const VEXA_PARAMS_MAX_PKT_SIZE      = "vexa.max_packet_size";
const char* const VEXA_PARAMS_RECV_Q_HARD_LIMIT = "vexa.recv_q_hard_limit";
const char* const VEXA_PARAMS_RECV_Q_SOFT_LIMIT = "vexa.recv_q_soft_limit";
const char* const VEXA_PARAMS_MAX_THROTTLE      = "vexa.max_throttle";

namespace {

constexpr int64_t INT64_TOP = 9223372036854775807LL;
// Largest fraction accepted, which keeps the soft limit and the throttle strictly below 1.0.
constexpr double  FRACTION_TOP = 0.999999999;

// A key without value (or not registered) is refused like a bad one: every key has a
// default once registered, so this means the registry was not prepared.
long params_init_long(ov_config_t* conf, const char* key, int64_t lo, int64_t hi, int64_t* out)
{
    // Read into a local, so that a refused value leaves the caller's field as it was.
    int64_t    v  = 0;
    int const  rc = ov_config_get_int64(conf, key, &v);
    if (rc < 0) {
        ov_error("Bad %s value", key);
        return rc;
    }
    // A positive result means that the key has no value; it becomes an error here, because callers
    // take any nonzero return as failure.
    if (rc > 0) return -EINVAL;
    if (v < lo || v > hi) {
        ov_error("%s value out of range [%ld, %ld]: %li", key, static_cast<long>(lo),
                 static_cast<long>(hi), static_cast<long>(v));
        return -EINVAL;
    }
    *out = v;
    return 0;
}

long params_init_double(ov_config_t* conf, const char* key, double lo, double hi, double* out)
{
    double    v  = 0;
    int const rc = ov_config_get_double(conf, key, &v);
    if (rc < 0) {
        ov_error("Bad %s value", key);
        return rc;
    }
    if (rc > 0) return -EINVAL;
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(v >= lo && v <= hi)) {
        ov_error("%s value out of range [%f, %f]: %f", key, lo, hi, v);
        return -EINVAL;
    }
    *out = v;
    return 0;
}

// Unlike params_init_long it has no range check, so zero and negative values pass.
long params_init_int64(ov_config_t* conf, const char* key, int64_t* out)
{
    int64_t   v  = 0;
    int const rc = ov_config_get_int64(conf, key, &v);
    if (rc < 0) {
        ov_error("Bad %s value", key);
        return rc;
    }
    if (rc > 0) return -EINVAL;
    *out = v;
    return 0;
}

long params_init_bool(ov_config_t* conf, const char* key, bool* out)
{
    bool      v  = false;
    int const rc = ov_config_get_bool(conf, key, &v);
    if (rc < 0) {
        ov_error("Bad %s value", key);
        return rc;
    }
    if (rc > 0) {
        *out = false;
        return -EINVAL;
    }
    *out = v;
    return 0;
}

} // namespace

bool vexa_params_register(ov_config_t* conf)
{
    char hard[32];
    // The default hard limit is the largest int64_t, printed from the constant so that text and
    // number cannot drift apart.
    snprintf(hard, sizeof(hard), "%lld", static_cast<long long>(INT64_TOP));
    const char* const defaults[][2] = {
        {VEXA_PARAMS_FC_FACTOR, "1"},
        {VEXA_PARAMS_FC_LIMIT, "100"},
        {VEXA_PARAMS_FC_MASTER_SLAVE, "no"},
        {VEXA_PARAMS_FC_DEBUG, "0"},
        {VEXA_PARAMS_SYNC_DONOR, "no"},
        {VEXA_PARAMS_MAX_PKT_SIZE, "64500"},
        {VEXA_PARAMS_RECV_Q_HARD_LIMIT, hard},
        {VEXA_PARAMS_RECV_Q_SOFT_LIMIT, "0.25"},
        {VEXA_PARAMS_MAX_THROTTLE, "0.25"},
    };
    bool failed = false;
    // The call stands left of the ||, so it runs for each key even after an earlier one failed.
    for (const auto& d : defaults) failed = (ov_config_add(conf, d[0], d[1]) != 0) || failed;
    return failed;
}

int64_t vexa_params_scale_hard_limit(int64_t configured)
{
    // The cast drops the fraction: 1000 gives 900, and 15 gives 13 from 13.5. The product is
    // computed in double, where the largest int64_t times 0.9 still fits the result type.
    return static_cast<int64_t>(static_cast<double>(configured) * vexa_fc_hard_limit_fix);
}

long vexa_params_init(vexa_params* p, ov_config_t* conf)
{
    long rc;
    // The lower bound of 1 refuses a zero limit, while the debug and packet size keys below accept
    // 0.
    if ((rc = params_init_long(conf, VEXA_PARAMS_FC_LIMIT, 1, INT64_TOP, &p->fc_base_limit))) return rc;
    if ((rc = params_init_long(conf, VEXA_PARAMS_FC_DEBUG, 0, INT64_TOP, &p->fc_debug))) return rc;
    if ((rc = params_init_long(conf, VEXA_PARAMS_MAX_PKT_SIZE, 0, INT64_TOP, &p->max_packet_size)))
        return rc;
    if ((rc = params_init_double(conf, VEXA_PARAMS_FC_FACTOR, 0.0, 1.0, &p->fc_resume_factor)))
        return rc;
    if ((rc = params_init_double(conf, VEXA_PARAMS_RECV_Q_SOFT_LIMIT, 0.0, FRACTION_TOP,
                                 &p->recv_q_soft_limit)))
        return rc;
    if ((rc = params_init_double(conf, VEXA_PARAMS_MAX_THROTTLE, 0.0, FRACTION_TOP, &p->max_throttle)))
        return rc;
    int64_t hard = 0;
    // The raw value goes through a local, so the record only ever receives the scaled limit. A
    // caller that changes this key later must apply the same scaling.
    if ((rc = params_init_int64(conf, VEXA_PARAMS_RECV_Q_HARD_LIMIT, &hard))) return rc;
    p->recv_q_hard_limit = vexa_params_scale_hard_limit(hard);
    if ((rc = params_init_bool(conf, VEXA_PARAMS_FC_MASTER_SLAVE, &p->fc_master_slave))) return rc;
    if ((rc = params_init_bool(conf, VEXA_PARAMS_SYNC_DONOR, &p->sync_donor))) return rc;
    return 0;
}

// The six switches forward to the logger and return its result; they touch no connection.
long vexa_conf_set_log_file(FILE* file) { return ov_conf_set_log_file(file); }
long vexa_conf_set_log_callback(void (*cb)(int, const char*))
{
    return ov_conf_set_log_callback(cb);
}
long vexa_conf_self_tstamp_on() { return ov_conf_self_tstamp_on(); }
long vexa_conf_self_tstamp_off() { return ov_conf_self_tstamp_off(); }
long vexa_conf_debug_on() { return ov_conf_debug_on(); }
long vexa_conf_debug_off() { return ov_conf_debug_off(); }

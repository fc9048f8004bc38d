// The service's nine configuration keys ("vexa.*"): their registration with defaults,
// their reading and checking into a vexa_params record at connection creation, and the
// six log switches of the exported interface.
//
// The record is a plain value inside the connection.  Thread safety: registration and
// reading run before the connection exists; the fields that run-time changes write
// while other threads read them are atomics inside the connection, not here.
#ifndef VEXA_PARAMS_HPP
#define VEXA_PARAMS_HPP

#include <cstdint>
#include <cstdio>

#include "ov_config.h"

extern const char* const VEXA_PARAMS_FC_FACTOR;
extern const char* const VEXA_PARAMS_FC_LIMIT;
extern const char* const VEXA_PARAMS_FC_MASTER_SLAVE;
extern const char* const VEXA_PARAMS_FC_DEBUG;
extern const char* const VEXA_PARAMS_SYNC_DONOR;
extern const char* const VEXA_PARAMS_MAX_PKT_SIZE;
extern const char* const VEXA_PARAMS_RECV_Q_HARD_LIMIT;
extern const char* const VEXA_PARAMS_RECV_Q_SOFT_LIMIT;
extern const char* const VEXA_PARAMS_MAX_THROTTLE;

// Turns the configured hard limit into the one in force.
constexpr double vexa_fc_hard_limit_fix = 0.9;

struct vexa_params {
    double  fc_resume_factor;
    double  recv_q_soft_limit;
    double  max_throttle;
    int64_t recv_q_hard_limit;
    int64_t fc_base_limit;
    int64_t max_packet_size;
    int64_t fc_debug;
    bool    fc_master_slave;
    bool    sync_donor;
};

// True when any of the nine registrations failed (all are attempted).
bool vexa_params_register(ov_config_t* config);
// 0, or the first error; the record is then partly filled.
[[nodiscard]] long vexa_params_init(vexa_params* params, ov_config_t* config);

// The configured hard limit as it is in force: value x 0.9, truncated.
int64_t vexa_params_scale_hard_limit(int64_t configured);

long vexa_conf_set_log_file(FILE* file);
long vexa_conf_set_log_callback(void (*callback)(int, const char*));
long vexa_conf_self_tstamp_on();
long vexa_conf_self_tstamp_off();
long vexa_conf_debug_on();
long vexa_conf_debug_off();

#endif // VEXA_PARAMS_HPP

// The state-transfer throttle: while this node is JOINER it counts the payload bytes
// queued since the reset and, above a soft limit, computes pauses so that the admitted
// rate falls linearly from the measured one at the soft limit to max_throttle of it at
// the hard limit.  At the hard limit it stops the group until the transfer ends
// (max_throttle 0) or reports -ENOMEM.
//
// A plain record inside the connection.  Thread safety: only the receive thread (and
// vexa_create) use it, except `debug`, which run-time changes write (atomic).
#ifndef VEXA_FC_HPP
#define VEXA_FC_HPP

#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct vexa_fc {
    ssize_t              hard_limit;
    ssize_t              soft_limit;
    double               max_throttle;
    ssize_t              init_size;
    ssize_t              size;
    ssize_t              last_sleep;
    ssize_t              act_count;
    double               max_rate;
    double               scale;
    double               offset;
    int64_t              start; // monotonic ns
    std::atomic<int64_t> debug;
    ssize_t              sleep_count;
    double               sleeps;
};
typedef vexa_fc vexa_fc_t;

// 0, or -EINVAL after an ERROR line.
[[nodiscard]] long vexa_fc_init(vexa_fc_t* fc, ssize_t hard_limit, double soft_limit, double max_throttle);
void               vexa_fc_reset(vexa_fc_t* fc, ssize_t queue_size);
void               vexa_fc_debug(vexa_fc_t* fc, int64_t debug);
// 0 (no pause), a pause in ns, VEXA_TIME_ETERNITY (until the transfer ends), -ENOMEM.
[[nodiscard]] long long vexa_fc_process(vexa_fc_t* fc, ssize_t act_size);

#endif // VEXA_FC_HPP

// The state-transfer throttle.
#include "vexa_fc.hpp"

#include <cerrno>
#include <cmath>

#include "ov_date.hpp"
#include "ov_log.h"
#include "vexa_backend.hpp"

namespace {

// Counts the bytes queued during a state transfer and turns growth above the soft limit into
// pauses. vexa_fc_init checks and stores the limits, vexa_fc_reset starts a new measurement, and
// vexa_fc_process then takes each action size and answers with a pause, zero or an error. The
// first call above the soft limit measures the arrival rate and fixes the line from which later
// calls read their desired rate. vexa_fc_debug only sets how often the counters are logged.
int64_t mono_now() { return ov::datetime::Date::monotonic().get_utc(); }

bool due(const vexa_fc_t* fc)
{
    // Loaded once, since another thread may store a zero between the test and the modulo. With d =
    // 100 every hundredth action is logged; zero or less turns this logging off.
    int64_t const d = fc->debug.load(std::memory_order_relaxed);
    return d > 0 && fc->act_count % d == 0;
}

} // namespace

long vexa_fc_init(vexa_fc_t* fc, ssize_t hard_limit, double soft_limit, double max_throttle)
{
    if (hard_limit < 0) {
        ov_error("Bad value for slave queue hard limit: %zd (should be > 0)", hard_limit);
        return -EINVAL;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(soft_limit >= 0.0 && soft_limit < 1.0)) {
        ov_error("Bad value for slave queue soft limit: %f (should belong to [0.0,1.0) )", soft_limit);
        return -EINVAL;
    }
    if (!(max_throttle >= 0.0 && max_throttle < 1.0)) {
        ov_error("Bad value for max throttle: %f (should belong to [0.0,1.0) )", max_throttle);
        return -EINVAL;
    }
    fc->hard_limit   = hard_limit;
    fc->soft_limit   = static_cast<ssize_t>(static_cast<double>(hard_limit) * soft_limit);
    fc->max_throttle = max_throttle;
    fc->init_size = fc->size = fc->last_sleep = fc->act_count = 0;
    fc->max_rate = fc->scale = fc->offset = 0.0;
    fc->start = 0;
    fc->debug.store(0, std::memory_order_relaxed);
    fc->sleep_count = 0;
    fc->sleeps      = 0.0;
    return 0;
}

void vexa_fc_reset(vexa_fc_t* fc, ssize_t queue_size)
{
    fc->init_size = fc->size = queue_size;
    fc->start                = mono_now();
    fc->last_sleep = fc->act_count = fc->sleep_count = 0;
    fc->scale = fc->offset = fc->sleeps = 0.0;
    fc->max_rate                       = -1.0;
}

void vexa_fc_debug(vexa_fc_t* fc, int64_t debug) { fc->debug.store(debug, std::memory_order_relaxed); }

long long vexa_fc_process(vexa_fc_t* fc, ssize_t act_size)
{
    fc->size += act_size;
    fc->act_count += 1;
    if (fc->size <= fc->soft_limit) {
        if (due(fc)) {
            ov_info("FC: queue size: %zdb (%4.1f%% of soft limit)", fc->size,
                    fc->soft_limit > 0 ? 100.0 * fc->size / fc->soft_limit : 0.0);
        }
        return 0;
    }
    if (fc->size >= fc->hard_limit) {
        if (fc->max_throttle == 0.0) return VEXA_TIME_ETERNITY;
        ov_error("Recv queue hard limit exceeded. Can't continue.");
        return -ENOMEM;
    }
    int64_t const now      = mono_now();
    double        interval = static_cast<double>(now - fc->start) * 1e-9;
    // last_sleep is zero after a reset, which marks the first passage of the soft limit.
    if (fc->last_sleep == 0) {
        // Each division is guarded: a zero interval or a queue that did not grow since the
        // reset would give infinities that turn into nonsense pauses.
        double const grown = static_cast<double>(fc->size - fc->init_size);
        fc->max_rate       = (interval > 0.0 && grown > 0.0) ? grown / interval : 0.0;
        // k is negative and makes the desired rate max_rate * (1 + k * (size - soft_limit)). With
        // limits 500 and 1000 and max_throttle 0.25, k is -0.0015: the full rate at 500, 0.625 of
        // it at 750, 0.25 at 1000.
        double const k = (1.0 - fc->max_throttle) / static_cast<double>(fc->soft_limit - fc->hard_limit);
        fc->scale      = fc->max_rate * k;
        fc->offset     = (1.0 - k * static_cast<double>(fc->soft_limit)) * fc->max_rate;
        fc->last_sleep = fc->soft_limit;
        // Keeps only the share of the time that belongs to the bytes above the soft limit: 600
        // bytes in 6 s with the limit at 500 leave 1 s, and start moves to match.
        if (grown > 0.0) interval = interval * static_cast<double>(fc->size - fc->soft_limit) / grown;
        fc->start = static_cast<int64_t>(static_cast<double>(now) - interval * 1e9);
        ov_warn("Soft recv queue limit exceeded, starting replication throttle. Measured avg. "
                "rate: %f bytes/sec; Throttle parameters: scale=%f, offset=%f",
                fc->max_rate, fc->scale, fc->offset);
    }
    double const desired = static_cast<double>(fc->size) * fc->scale + fc->offset;
    // No rate measured (or a non-positive one): no pause can be computed.
    double sleep = desired > 0.0 ? static_cast<double>(fc->size - fc->last_sleep) / desired - interval : 0.0;
    if (due(fc)) {
        ov_info("FC: queue size: %zdb, length: %zd, measured rate: %fb/s, desired rate: %fb/s, "
                "interval: %5.3fs, sleep: %5.4fs. Sleeps initiated: %zd, for a total of %6.3fs",
                fc->size, fc->act_count,
                interval > 0.0 ? static_cast<double>(fc->size - fc->last_sleep) / interval : 0.0,
                desired, interval, sleep, fc->sleep_count, fc->sleeps);
        fc->sleep_count = 0;
        fc->sleeps      = 0.0;
    }
    // A shorter pause is skipped without touching start or last_sleep, so the shortfall carries
    // over to the next call.
    if (!(sleep >= 0.001)) return 0;
    fc->start = now;
    fc->sleep_count += 1;
    fc->last_sleep = fc->size;
    fc->sleeps += sleep;
    double const ns = sleep * 1e9;
    // Saturate: a pause is never longer than "until the transfer ends".
    if (ns >= static_cast<double>(VEXA_TIME_ETERNITY)) return VEXA_TIME_ETERNITY - 1;
    return static_cast<long long>(ns);
}

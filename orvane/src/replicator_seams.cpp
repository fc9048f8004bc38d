#include "replicator_seams.hpp"

#include "ov_sleep.hpp"

#include <mutex>
#include <string>

namespace orvane {
namespace seams {

namespace {

std::mutex                                     sleeper_mtx;
std::function<void(std::chrono::microseconds)> sleeper;

} // namespace

int group_register_params(ov::Config&)
{
    // The loop-back backend has no keys of its own.
    return 0;
}

void ist_register_params(ov::Config& conf)
{
    conf.add("ist.recv_addr");
    conf.add("ist.recv_bind");
    conf.add("ist.keep_keys");
}

void retry_sleep(std::chrono::microseconds const d)
{
    std::function<void(std::chrono::microseconds)> s;
    {
        std::lock_guard<std::mutex> lock(sleeper_mtx);
        s = sleeper;
    }
    if (s) {
        s(d);
    } else {
        ov::sleep_for(ov::datetime::Period(std::chrono::nanoseconds(d).count()));
    }
}

void set_retry_sleeper(std::function<void(std::chrono::microseconds)> s)
{
    std::lock_guard<std::mutex> lock(sleeper_mtx);
    sleeper = std::move(s);
}

} // namespace seams
} // namespace orvane

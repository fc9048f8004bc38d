// The bound on repeated log lines, driven by the simulated clock.
#include "ov_log_rate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim_time.hpp"

namespace {

using ov::LogRate;
using ov::datetime::Period;

TEST(LogRate, KindIgnoresTheNumbers)
{
    EXPECT_EQ("Maximum writeset size exceeded by #: # (Message too long)\n\t at f.cpp:g():#",
              LogRate::kind("Maximum writeset size exceeded by 208: 90 (Message too long)\n\t at "
                            "f.cpp:g():313"));
    EXPECT_EQ(LogRate::kind("trx 5 failed"), LogRate::kind("trx 123456 failed"));
    EXPECT_NE(LogRate::kind("trx 5 failed"), LogRate::kind("trx 5 aborted"));
    EXPECT_EQ("#", LogRate::kind("42"));
    EXPECT_EQ("", LogRate::kind(""));
}

// One line of a kind per interval, whatever its numbers; the next one written says how
// many were held back; other kinds are not held back by it.
TEST(LogRate, OneLineOfAKindPerInterval)
{
    orv_testing::SimTime clock(1000);
    LogRate              rate(Period("PT5S"));
    std::string          note;

    EXPECT_TRUE(rate.admit("exceeded by 208", note));
    EXPECT_EQ("", note);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rate.admit("exceeded by " + std::to_string(i), note));
    EXPECT_TRUE(rate.admit("another failure", note)) << "a different kind";

    clock.advance(Period("PT4.9S"));
    EXPECT_FALSE(rate.admit("exceeded by 1", note));
    clock.advance(Period("PT0.1S"));
    EXPECT_TRUE(rate.admit("exceeded by 2", note));
    EXPECT_EQ(" (1001 similar lines not logged)", note);

    // Nothing held back in the next interval: no note.
    clock.advance(Period("PT5S"));
    EXPECT_TRUE(rate.admit("exceeded by 3", note));
    EXPECT_EQ("", note);
}

// The table of kinds stays bounded; a dropped kind starts again with its next line.
TEST(LogRate, KindsAreBounded)
{
    orv_testing::SimTime clock(1000);
    LogRate              rate(Period("PT5S"), 2);
    std::string          note;
    EXPECT_TRUE(rate.admit("a", note));
    clock.advance(Period("PT1S"));
    EXPECT_TRUE(rate.admit("b", note));
    EXPECT_TRUE(rate.admit("c", note)); // "a", the oldest, makes way
    EXPECT_TRUE(rate.admit("a", note));
    EXPECT_FALSE(rate.admit("c", note));
}

TEST(LogRate, ConcurrentCallersLetOneLineThrough)
{
    orv_testing::SimTime clock(1000);
    LogRate              rate(Period("PT5S"));
    std::atomic<int>     written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::string note;
            for (int i = 0; i < 1000; ++i) written += rate.admit("failed " + std::to_string(i), note);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, written.load());
}

} // namespace

// Test helper: the seed of a randomized test.  A TestSeed takes GoogleTest's random seed
// (a new one each run; --gtest_random_seed=N replays run N, and --gtest_shuffle prints
// it) and, while it lives, adds "random seed N (replay with --gtest_random_seed=N)" to
// every failure reported in the test.  Belongs to the test that made it.
#ifndef ORV_TESTING_TEST_SEED_HPP
#define ORV_TESTING_TEST_SEED_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orv_testing {

class TestSeed {
public:
    TestSeed()
        : seed_(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed())),
          trace_(__FILE__, __LINE__,
                 "random seed " + std::to_string(seed_) +
                     " (replay with --gtest_random_seed=" + std::to_string(seed_) + ")")
    {}
    TestSeed(const TestSeed&)            = delete;
    TestSeed& operator=(const TestSeed&) = delete;

    uint32_t value() const { return seed_; }
    operator uint32_t() const { return seed_; }

private:
    uint32_t const        seed_;
    ::testing::ScopedTrace trace_;
};

} // namespace orv_testing

#endif // ORV_TESTING_TEST_SEED_HPP

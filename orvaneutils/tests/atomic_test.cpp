// ov::Atomic: the changing operations return the new value, concurrent changes are
// not lost, and a signed counter wraps without overflow.
#include "ov_atomic.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

// Runs the same checks on ov::Atomic for four integer types, signed and unsigned, and a separate
// one for int at its limits. The typed tests cover the value each operation returns in a single
// thread and the total left by four threads changing one counter.
template <typename T>
class AtomicTest : public ::testing::Test {};

using AtomicTypes = ::testing::Types<int, long, long long, unsigned long>;
TYPED_TEST_SUITE(AtomicTest, AtomicTypes);

TYPED_TEST(AtomicTest, OperationsReturnNewValue)
{
    using T = TypeParam;
    ov::Atomic<T> a(T(5));
    EXPECT_EQ(a.load(), T(5));
    // The checks form a chain in which each expected value builds on the one before: 5 + 3 = 8, 8
    // - 2 = 6, up to 7, back to 6, then 10 and 0.
    EXPECT_EQ(a.add_and_fetch(T(3)), T(8));
    EXPECT_EQ(a.sub_and_fetch(T(2)), T(6));
    EXPECT_EQ(++a, T(7));
    EXPECT_EQ(--a, T(6));
    EXPECT_EQ(a += T(4), T(10));
    EXPECT_EQ(a -= T(10), T(0));
    a.store(T(42));
    EXPECT_EQ(a(), T(42));
    a = T(1);
    EXPECT_EQ(a.load(), T(1));
}

TYPED_TEST(AtomicTest, ConcurrentChangesAreNotLost)
{
    using T = TypeParam;
    ov::Atomic<T>            a(T(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // One round adds 1 + 2 - 1 = 2, so 4 threads of 10000 rounds leave 80000. A lost
                // update would change that sum.
                ++a;
                a += T(2);
                --a;
            }
        });
    }
    // The total is final only after every thread has been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.load(), T(4 * 10000 * 2));
}

TEST(Atomic, SignedWrapsAround)
{
    ov::Atomic<int> a(std::numeric_limits<int>::max());
    // Plain int arithmetic would be undefined here; the atomic must step from the maximum to the
    // minimum and back.
    EXPECT_EQ(++a, std::numeric_limits<int>::min());
    EXPECT_EQ(--a, std::numeric_limits<int>::max());
}

} // namespace

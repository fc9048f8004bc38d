// Tests of ov::MemPool: hits and misses, the retention rule, the printed form, no heap
// allocation once warm, and the thread-safe pool under concurrent use.
//
// The global operator new and delete are replaced in this executable only, to count
// allocations and to make one fail on request.

#include "ov_mempool.hpp"

#include "pfs_test_callback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool>   counting{false};
std::atomic<size_t> news{0};
// Set just before the allocation that should fail, since it hits whichever one comes next in any
// thread.
std::atomic<bool>   fail_next{false};

void* counted_new(size_t size)
{
    // The exchange clears the flag in the same step, so one request makes exactly one allocation
    // fail.
    if (fail_next.exchange(false)) throw std::bad_alloc();
    if (counting) ++news;
    // malloc(0) may return null, but operator new has to return a usable pointer for size 0, hence
    // at least one byte.
    void* const p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
// Memory from the operators above comes from malloc, so every form of delete has to end in free,
// including the sized ones that compilers call since C++14.
void  operator delete(void* p) noexcept { std::free(p); }
void  operator delete[](void* p) noexcept { std::free(p); }
void  operator delete(void* p, size_t) noexcept { std::free(p); }
void  operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

template <bool ts> std::string printed(const ov::MemPool<ts>& pool)
{
    std::ostringstream os;
    os << pool;
    return os.str();
}

class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override { orv_testing::install_pfs_test_callback(); }
};

TEST_F(MemPoolTest, MissThenHitReturnsTheSameBuffer)
{
    ov::MemPool<false> pool(64, 2, "P");
    EXPECT_EQ(printed(pool), "MemPool(P): hit ratio: 0, misses: 0, in use: 0, in pool: 0");
    void* const a = pool.acquire();
    EXPECT_EQ(pool.misses(), 1u);
    EXPECT_EQ(pool.hits(), 0u);
    EXPECT_EQ(printed(pool), "MemPool(P): hit ratio: 0, misses: 1, in use: 1, in pool: 0");
    pool.recycle(a);
    EXPECT_EQ(printed(pool), "MemPool(P): hit ratio: 0, misses: 1, in use: 0, in pool: 1");
    EXPECT_EQ(pool.acquire(), a);
    EXPECT_EQ(pool.hits(), 1u);
    // The ratio is hits over all acquisitions: 1 / (1 + 1) = 0.5 here, and 1 / (1 + 2) = 0.333333
    // after the next miss. With no acquisitions it is printed as 0.
    EXPECT_EQ(printed(pool), "MemPool(P): hit ratio: 0.5, misses: 1, in use: 1, in pool: 0");
    void* const b = pool.acquire();
    EXPECT_EQ(printed(pool),
              "MemPool(P): hit ratio: 0.333333, misses: 2, in use: 2, in pool: 0");
    pool.recycle(a);
    pool.recycle(b);
    EXPECT_EQ(pool.buf_size(), 64);
}

TEST_F(MemPoolTest, KeepsTheReservePlusHalfOfWhatWasAllocated)
{
    ov::MemPool<false> pool(16, 2, "R");
    std::vector<void*> bufs;
    for (int i = 0; i < 10; ++i) bufs.push_back(pool.acquire());
    ASSERT_EQ(pool.allocd(), 10u);
    // Expected (pooled, allocd) after each return: kept while pooled < 2 + allocd / 2.
    const std::pair<size_t, size_t> after[] = {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10},
                                               {6, 10}, {7, 10}, {7, 9},  {7, 8},  {7, 7}};
    // With 10 allocated the limit is 2 + 5 = 7, so seven returns are kept. The eighth finds 7
    // pooled and is freed, leaving 9 allocated; the limit is then 2 + 4 = 6, and the last two are
    // freed as well.
    for (size_t i = 0; i < bufs.size(); ++i) {
        SCOPED_TRACE(i);
        pool.recycle(bufs[i]);
        EXPECT_EQ(pool.pooled(), after[i].first);
        EXPECT_EQ(pool.allocd(), after[i].second);
    }
    EXPECT_EQ(printed(pool), "MemPool(R): hit ratio: 0, misses: 10, in use: 0, in pool: 7");
}

TEST_F(MemPoolTest, NullNameIsPrinted)
{
    ov::MemPool<false> pool(8, 0, nullptr);
    EXPECT_EQ(printed(pool), "MemPool((null)): hit ratio: 0, misses: 0, in use: 0, in pool: 0");
}

TEST_F(MemPoolTest, SteadyStateMakesNoHeapAllocation)
{
    ov::MemPool<false> plain(256, 4, "plain");
    ov::MemPool<true>  safe(256, 4, "safe");
    auto               cycle = [](auto& pool) {
        // An array on the stack, so that the cycle itself allocates nothing and any count comes
        // from the pool.
        void* bufs[4];
        for (void*& b : bufs) b = pool.acquire();
        for (void* b : bufs) pool.recycle(b);
    };
    cycle(plain); // warm up: 4 misses
    cycle(safe);
    news     = 0;
    counting = true;
    for (int i = 0; i < 1000; ++i) {
        cycle(plain);
        cycle(safe);
    }
    // Switched off before the checks, whose strings would be counted otherwise.
    counting = false;
    EXPECT_EQ(news.load(), 0u);
    EXPECT_EQ(plain.hits(), 4000u);
    // 4000 hits of 4004 acquisitions, the 4 misses being the warm-up.
    EXPECT_EQ(printed(safe),
              "MemPool(safe): hit ratio: 0.999001, misses: 4, in use: 0, in pool: 4");
}

TEST_F(MemPoolTest, FailedAllocationCountsTheMissButNoBuffer)
{
    ov::MemPool<false> plain(32, 1, "plain");
    ov::MemPool<true>  safe(32, 1, "safe");
    fail_next = true;
    EXPECT_THROW(plain.acquire(), std::bad_alloc);
    // The miss is counted although the allocation threw, but the number of buffers is not raised,
    // so none is shown in use.
    EXPECT_EQ(printed(plain), "MemPool(plain): hit ratio: 0, misses: 1, in use: 0, in pool: 0");
    fail_next = true;
    EXPECT_THROW(safe.acquire(), std::bad_alloc);
    EXPECT_EQ(printed(safe), "MemPool(safe): hit ratio: 0, misses: 1, in use: 0, in pool: 0");
}

TEST_F(MemPoolTest, ThreadSafePoolUnderConcurrentUse)
{
    ov::MemPool<true> pool(64, 8, "shared");
    int const         threads = 8;
    int const         rounds  = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&pool, t] {
            for (int i = 0; i < rounds; ++i) {
                unsigned char* const a = static_cast<unsigned char*>(pool.acquire());
                unsigned char* const b = static_cast<unsigned char*>(pool.acquire());
                // First and last byte are marked with 0 to 7 here and 100 to 107 in b. If two
                // holders were given the same buffer, one could find the other's mark.
                a[0] = a[63] = static_cast<unsigned char>(t);
                b[0] = b[63] = static_cast<unsigned char>(t + 100);
                EXPECT_EQ(a[0], t);
                pool.recycle(a);
                // Checked after a has been returned: recycling one buffer must leave the other
                // untouched.
                EXPECT_EQ(b[63], t + 100);
                pool.recycle(b);
            }
        });
    }
    // The counts are settled once all workers have ended, so the text is made after this.
    for (auto& w : workers) w.join();
    std::string const text = printed(pool);
    // Every buffer came back: none in use; the hit ratio covers all 32000 acquisitions.
    EXPECT_NE(text.find(", in use: 0, in pool: "), std::string::npos) << text;
}

} // namespace

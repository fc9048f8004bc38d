// Tests of the cache's sequence-number index: assignment with gaps and duplicates, the
// batched release walk with pins, reads for state transfer, history resets, and a
// concurrency run of allocation, assignment, release and pins.

#include "trovel.hpp"

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_uuid.hpp"
#include "pfs_test_callback.hpp"
#include "cache_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cerrno>
#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace trovel;
using orv_testing::LogCapture;
using orv_testing::PfsCall;
using orv_testing::PfsRecorder;
using trovel_testing::CacheEnv;
using trovel_testing::header;

std::string text(const ov::UUID& u)
{
    std::ostringstream os;
    os << u;
    return os.str();
}

size_t cache_locks(const std::vector<PfsCall>& calls)
{
    size_t n = 0;
    for (const PfsCall& c : calls) {
        n += (c.tag == XELT_PFS_INSTR_TAG_TROVEL_MUTEX && c.op == XELT_PFS_INSTR_OPS_LOCK);
    }
    return n;
}

class SeqnoTest : public ::testing::Test {
protected:
    SeqnoTest() : cache_(env_.open()), in_(*cache_) {}

    // A fresh ring buffer of `size` payload bytes entered at `seqno`.
    void* assign(seqno_t seqno, seqno_t depends = SEQNO_ILL, int size = 8)
    {
        void* const p = cache_->malloc(size);
        EXPECT_NE(nullptr, p);
        cache_->seqno_assign(p, seqno, depends);
        bufs_[seqno] = p;
        return p;
    }
    void assign_range(seqno_t first, seqno_t last)
    {
        for (seqno_t s = first; s <= last; ++s) assign(s);
    }
    bool released(seqno_t s) { return BH_is_released(header(bufs_.at(s))); }
    // How many of [first, last] are released.
    int released_in(seqno_t first, seqno_t last)
    {
        int n = 0;
        for (seqno_t s = first; s <= last; ++s) n += released(s);
        return n;
    }

    CacheEnv                  env_;
    std::unique_ptr<Trovel>   cache_;
    TrovelInspector           in_;
    std::map<seqno_t, void*>  bufs_;
};

TEST_F(SeqnoTest, AssignmentWithGaps)
{
    void* const p10 = assign(10, 7);
    EXPECT_EQ(10, in_.index_begin());
    EXPECT_EQ(11, in_.index_end());
    EXPECT_EQ(10, header(p10)->seqno_g);
    EXPECT_EQ(7, header(p10)->seqno_d);
    EXPECT_EQ(10, in_.seqno_max());

    assign(13);
    EXPECT_EQ(10, in_.index_begin());
    EXPECT_EQ(14, in_.index_end());
    EXPECT_EQ(nullptr, in_.slot(11));
    EXPECT_EQ(nullptr, in_.slot(12));
    EXPECT_THROW(cache_->seqno_lock(12), ov::NotFound);

    cache_->seqno_release(13);
    EXPECT_EQ(13, in_.seqno_released());

    // A late seqno below the released point pulls it back so the walk passes it.
    assign(11);
    EXPECT_EQ(10, in_.seqno_released());
    EXPECT_EQ(13, in_.seqno_max());
    EXPECT_FALSE(released(11));
    cache_->seqno_release(13);
    EXPECT_TRUE(released(11));

    // Below the whole range: the index grows downwards.
    assign(8);
    EXPECT_EQ(8, in_.index_begin());
    EXPECT_EQ(nullptr, in_.slot(9));
    EXPECT_EQ(13, in_.seqno_max());
}

TEST_F(SeqnoTest, AssigningAnIndexedSeqnoIsFatalAndChangesNothing)
{
    void* const first = assign(5);
    cache_->seqno_release(5);
    seqno_t const released_before = in_.seqno_released();
    void* const second = cache_->malloc(8);
    ASSERT_NE(nullptr, second);

    try {
        cache_->seqno_assign(second, 5, 3);
        FAIL() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        std::ostringstream expect;
        expect << "Attempt to reuse the same seqno: 5. New buffer: " << header(second)
               << ", previous buffer: " << header(first) << " (FATAL)";
        EXPECT_EQ(0, std::string(e.what()).find(expect.str())) << e.what();
    }
    EXPECT_EQ(first, in_.slot(5));
    EXPECT_EQ(SEQNO_NONE, header(second)->seqno_g);
    EXPECT_EQ(SEQNO_ILL, header(second)->seqno_d);
    EXPECT_EQ(5, header(first)->seqno_g);
    EXPECT_EQ(released_before, in_.seqno_released());

    // The cache mutex was let go as the error left.
    EXPECT_EQ(5, cache_->seqno_min());
}

TEST_F(SeqnoTest, ANullBufferIsRefusedBeforeAnythingMoves)
{
    assign(5);
    cache_->seqno_release(5);

    // Above the highest seqno (would raise seqno_max) and below it (would lower the
    // released point): either way nothing moves.
    EXPECT_THROW(cache_->seqno_assign(nullptr, 9, 1), std::invalid_argument);
    EXPECT_THROW(cache_->seqno_assign(nullptr, 3, 1), std::invalid_argument);
    EXPECT_EQ(5, in_.seqno_max());
    EXPECT_EQ(5, in_.seqno_released());
    EXPECT_EQ(5, in_.index_begin());
    EXPECT_EQ(6, in_.index_end());
}

// 1..100 indexed, nothing released: the walk's passes are its cache-mutex locks.
TEST_F(SeqnoTest, ReleaseWalkInBatches)
{
    assign_range(1, 100);

    PfsRecorder rec;
    cache_->seqno_release(100);
    // 1-32, 33-64, then the last 36 at once since fewer than two batches remain.
    EXPECT_EQ(3u, cache_locks(rec.calls()));
    EXPECT_EQ(100, released_in(1, 100));
    EXPECT_EQ(100, in_.seqno_released());

    // Nothing above the released point: one look and no change.
    rec.clear();
    cache_->seqno_release(100);
    EXPECT_EQ(1u, cache_locks(rec.calls()));
    EXPECT_EQ(100, in_.seqno_released());
}

TEST_F(SeqnoTest, ReleaseUpToAPointLeavesTheRest)
{
    assign_range(1, 100);
    cache_->seqno_release(40);
    EXPECT_EQ(40, released_in(1, 40));
    EXPECT_EQ(0, released_in(41, 100));
    EXPECT_EQ(40, in_.seqno_released());
}

TEST_F(SeqnoTest, ReleaseWithNothingAboveTheReleasedPointLogsAndReturns)
{
    assign_range(1, 5);
    cache_->seqno_release(5);

    ov_conf_debug_on();
    {
        LogCapture cap;
        cache_->seqno_release(9);
        EXPECT_TRUE(cap.contains("Releasing seqno 9 before 6 was assigned.")) ;
    }
    ov_conf_debug_off();
    EXPECT_EQ(5, in_.seqno_released());
}

TEST_F(SeqnoTest, APinInTheFirstBatchEndsTheWalkAtOnce)
{
    assign_range(1, 100);
    cache_->seqno_lock(20);

    ov_conf_debug_on();
    LogCapture  cap;
    PfsRecorder rec;
    cache_->seqno_release(100);
    ov_conf_debug_off();

    EXPECT_EQ(1u, cache_locks(rec.calls()));
    EXPECT_EQ(0, released_in(1, 100));
    EXPECT_TRUE(cap.contains("Trovel::seqno_release requested: 100 locked: 20 - waiting"));
}

TEST_F(SeqnoTest, APinInALaterBatchMakesTheWalkWaitForItsRemoval)
{
    assign_range(1, 100);
    cache_->seqno_lock(50);

    PfsRecorder rec;
    std::thread walker([this] { cache_->seqno_release(100); });

    // The first pass, the blocked second one and at least one retry.
    bool const waiting = rec.wait_for(
        [](const std::vector<PfsCall>& calls) { return cache_locks(calls) >= 3; },
        std::chrono::seconds(10));
    EXPECT_TRUE(waiting);
    EXPECT_EQ(32, released_in(1, 100));
    EXPECT_EQ(32, in_.seqno_released());

    cache_->seqno_unlock();
    walker.join();
    EXPECT_EQ(100, released_in(1, 100));
}

TEST_F(SeqnoTest, PinsKeepTheLowestUntilAllAreGone)
{
    assign_range(1, 30);
    EXPECT_EQ(SEQNO_MAX, in_.seqno_locked());

    cache_->seqno_lock(20);
    cache_->seqno_lock(10);
    EXPECT_EQ(10, in_.seqno_locked());
    EXPECT_EQ(2, in_.seqno_locked_count());

    cache_->seqno_unlock();
    EXPECT_EQ(10, in_.seqno_locked());
    cache_->seqno_unlock();
    EXPECT_EQ(SEQNO_MAX, in_.seqno_locked());
    EXPECT_EQ(0, in_.seqno_locked_count());

    // Without a pin: no change, the count stays 0.
    cache_->seqno_unlock();
    EXPECT_EQ(SEQNO_MAX, in_.seqno_locked());
    EXPECT_EQ(0, in_.seqno_locked_count());

    EXPECT_THROW(cache_->seqno_lock(31), ov::NotFound);
    EXPECT_EQ(0, in_.seqno_locked_count());
}

TEST_F(SeqnoTest, APinnedBufferIsNotDiscarded)
{
    assign_range(1, 10);
    cache_->seqno_lock(6);
    cache_->seqno_release(5);
    EXPECT_FALSE(in_.discard_seqno(6));
    EXPECT_TRUE(in_.discard_seqno(5));
    EXPECT_EQ(6, cache_->seqno_min());
}

TEST_F(SeqnoTest, GetBuffersStopsAtTheFirstGap)
{
    assign(5, 4, 100);
    assign(6, 5, 8);
    assign(8, 6, 8);

    std::vector<Trovel::Buffer> v(10);
    ASSERT_EQ(2u, cache_->seqno_get_buffers(v, 5));
    EXPECT_EQ(5, v[0].seqno_g());
    EXPECT_EQ(4, v[0].seqno_d());
    EXPECT_EQ(bufs_[5], v[0].ptr());
    EXPECT_EQ(104, v[0].size()); // 100 rounded up with the header to 144, less 40
    EXPECT_EQ(6, v[1].seqno_g());
    EXPECT_EQ(8, v[1].size());
    EXPECT_EQ(nullptr, v[2].ptr()); // untouched

    struct Case {
        seqno_t start;
        size_t  records;
        size_t  expect;
    } const cases[] = {
        {5, 1, 1},  // capacity reached
        {7, 10, 0}, // a gap
        {8, 10, 1}, // end of the index
        {4, 10, 0}, // below the index
        {9, 10, 0}, // above it
        {5, 0, 0},  // no room at all
    };
    for (const Case& c : cases) {
        std::vector<Trovel::Buffer> w(c.records);
        EXPECT_EQ(c.expect, cache_->seqno_get_buffers(w, c.start)) << "from " << c.start;
    }
}

TEST_F(SeqnoTest, GetPtr)
{
    void* const p = assign(3, 2, 100);
    seqno_t     d = 0;
    int64_t     size = 0;
    EXPECT_EQ(p, cache_->seqno_get_ptr(3, d, size));
    EXPECT_EQ(2, d);
    EXPECT_EQ(104, size);
    EXPECT_THROW(cache_->seqno_get_ptr(4, d, size), ov::NotFound);
}

TEST_F(SeqnoTest, ResetToAnOlderPositionOfTheSameHistoryTrimsTheTail)
{
    assign_range(1, 15);
    assign(18); // a gap at 16 and 17
    assign(20);
    cache_->seqno_release(5);
    void* const top = bufs_[20];

    LogCapture cap;
    cache_->seqno_reset(ov::UUID(), 10); // the cache's own (nil) history
    EXPECT_FALSE(cap.contains("Trovel history reset"));
    EXPECT_EQ(1, in_.index_begin());
    EXPECT_EQ(11, in_.index_end());
    EXPECT_EQ(10, in_.seqno_max());
    EXPECT_EQ(10, in_.seqno_released());
    EXPECT_EQ(SEQNO_ILL, header(top)->seqno_g); // discarded although not released

    // Exactly at the highest seqno: nothing changes.
    cache_->seqno_reset(ov::UUID(), 10);
    EXPECT_EQ(11, in_.index_end());
    EXPECT_FALSE(cap.contains("Trovel history reset"));
}

TEST_F(SeqnoTest, ResetToANewHistoryClearsTheIndex)
{
    ov::UUID const other(nullptr, 0);
    struct Case {
        const char* name;
        ov::UUID    gid;
        seqno_t     seqno;
    } const cases[] = {
        {"undefined seqno", ov::UUID(), SEQNO_ILL},
        {"a seqno ahead of the cache", ov::UUID(), 21},
        {"another history", other, 5},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache_->reset();
        bufs_.clear();
        assign_range(1, 20);
        cache_->seqno_release(20);

        LogCapture cap;
        cache_->seqno_reset(c.gid, c.seqno);
        std::string const line = "Trovel history reset: " + text(ov::UUID()) + ":20 -> " +
                                 text(c.gid) + ":" + std::to_string(c.seqno);
        EXPECT_TRUE(cap.contains(line)) << line;
        EXPECT_EQ(SEQNO_ILL, cache_->seqno_min());
        EXPECT_EQ(0, in_.index_begin());
        EXPECT_EQ(0, in_.seqno_max());
        EXPECT_EQ(0, in_.seqno_released());
        EXPECT_EQ(c.gid, in_.gid());

        // The new history starts from scratch.
        assign(1);
        EXPECT_EQ(1, cache_->seqno_min());
    }
}

// Page space comes back only through the index: a full reset must not strand the
// page buffers it held, released or not.
TEST(SeqnoPages, AFullResetGivesIndexedPageBuffersBack)
{
    CacheEnv env({{"trovel.size", "1K"}}); // 1000 bytes are above half the ring
    auto     cache = env.open();
    TrovelInspector in(*cache);

    for (seqno_t s = 1; s <= 4; ++s) {
        void* const p = cache->malloc(1000);
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(BUFFER_IN_PAGE, header(p)->store);
        cache->seqno_assign(p, s, s - 1);
    }
    cache->seqno_release(2);
    EXPECT_EQ(3, cache->seqno_min()); // page buffers leave the index once released
    ASSERT_EQ(1u, in.ps().total_pages());

    cache->seqno_reset(ov::UUID(nullptr, 0), 1);
    EXPECT_EQ(0u, in.ps().total_pages()); // both limits 0: the idle page goes
}

// Producers allocate, assign and (for unordered buffers) free; a releaser follows the
// assigned seqnos; a donor pins, reads and unpins.  Run under ThreadSanitizer too.
TEST(SeqnoConcurrency, AllocateAssignFreeWhileReleasing)
{
    CacheEnv env({{"trovel.size", "256K"}, {"trovel.page_size", "64K"}});
    auto     cache = env.open();

    constexpr int     PRODUCERS = 4;
    constexpr seqno_t PER_PRODUCER = 2000;
    constexpr seqno_t TOTAL = PRODUCERS * PER_PRODUCER;

    std::atomic<seqno_t> next{1};
    std::atomic<seqno_t> assigned{0};
    std::atomic<bool>    done{false};
    std::atomic<int>     failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < PRODUCERS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            for (seqno_t i = 0; i < PER_PRODUCER; ++i) {
                int const size = 1 + static_cast<int>(rng() % 3000);
                // An unordered action that is freed after dispatch.
                void* const tmp = cache->malloc(size);
                if (tmp == nullptr) {
                    ++failures;
                } else {
                    cache->free(tmp);
                }

                void* const p = cache->malloc(size);
                if (p == nullptr) {
                    ++failures;
                    continue;
                }
                static_cast<char*>(p)[0] = static_cast<char>(i);
                seqno_t const s = next.fetch_add(1);
                cache->seqno_assign(p, s, s - 1);
                ++assigned;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            seqno_t const cut = next.load() - 1 - 50;
            if (cut > 0) cache->seqno_release(cut);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        std::vector<Trovel::Buffer> v(64);
        while (!done.load()) {
            seqno_t const start = cache->seqno_min();
            if (start <= 0) continue;
            try {
                cache->seqno_lock(start);
            } catch (const ov::NotFound&) {
                continue; // discarded meanwhile
            }
            size_t const n = cache->seqno_get_buffers(v, start);
            for (size_t i = 0; i < n; ++i) {
                if (v[i].seqno_g() != start + static_cast<seqno_t>(i)) ++failures;
            }
            cache->seqno_unlock();
        }
    });

    for (int t = 0; t < PRODUCERS; ++t) threads[t].join();
    done = true;
    for (size_t t = PRODUCERS; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(TOTAL, assigned.load());

    cache->seqno_release(TOTAL);
    TrovelInspector in(*cache);
    EXPECT_EQ(TOTAL, in.seqno_max());
    for (seqno_t s = in.index_begin(); s < in.index_end(); ++s) {
        const void* const p = in.slot(s);
        if (p != nullptr) {
            ASSERT_TRUE(BH_is_released(header(p))) << s;
        }
    }
}

} // namespace

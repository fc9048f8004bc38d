// Tests of the write-set cache facade: sizes and the store choice of allocation,
// release of unordered and ordered buffers, the discards by seqno, resizing and its
// fatal stops, the counters and pool size, reset, construction and the C interface.

#include "trovel.h"
#include "trovel.hpp"

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "cache_harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace trovel;
using orv_testing::LogCapture;
using trovel_testing::CacheEnv;
using trovel_testing::header;

// Expected sizes and store choices below are worked out from this value, so it must stay equal to
// the ring size CacheEnv configures by default. Half of it, 32768 bytes with the header, is the
// largest buffer the ring takes.
constexpr int RING = 64 * 1024; // the harness's ring size

// Fixture for tests that need only the default settings; tests with their own parameters build a
// CacheEnv themselves. The inspector reads the same cache the test drives, so counters and index
// positions can be checked after each call.
class TrovelTest : public ::testing::Test {
protected:
    TrovelTest() : cache_(env_.open()), in_(*cache_) {}

    // Returns a buffer already entered in the index at `s`, depending on the seqno before it. The
    // null check is a non-fatal EXPECT because googletest's ASSERT macros need a function that
    // returns void.
    void* ordered(seqno_t s, int size = 8)
    {
        void* const p = cache_->malloc(size);
        EXPECT_NE(nullptr, p);
        cache_->seqno_assign(p, s, s - 1);
        return p;
    }

    // Declaration order matters: the cache is opened from env_ and in_ refers to the cache, so
    // they are built in this order and destroyed in reverse.
    CacheEnv                env_;
    std::unique_ptr<Trovel> cache_;
    TrovelInspector         in_;
};

// Refused sizes must leave the malloc counter alone, since it counts only requests that were
// really tried.
TEST_F(TrovelTest, NonPositiveSizesGetNothingAndCountNothing)
{
    EXPECT_EQ(nullptr, cache_->malloc(0));
    EXPECT_EQ(nullptr, cache_->malloc(-5));
    EXPECT_EQ(0, in_.mallocs());
}

TEST_F(TrovelTest, BufferSizesIncludeTheHeaderRoundedTo8)
{
    // Size is payload plus a 40-byte header, rounded up to a multiple of 8: 1 gives 41 and so 48,
    // 9 gives 49 and so 56, 100 gives 140 and so 144. The last case lands exactly on half the
    // ring.
    struct Case {
        int      payload;
        uint64_t size;
    } const cases[] = {{1, 48}, {8, 48}, {9, 56}, {100, 144}, {RING / 2 - 40, RING / 2}};
    for (const Case& c : cases) {
        void* const p = cache_->malloc(c.payload);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.size, header(p)->size) << c.payload;
        EXPECT_EQ(SEQNO_NONE, header(p)->seqno_g);
        EXPECT_EQ(SEQNO_ILL, header(p)->seqno_d);
        EXPECT_EQ(0u, header(p)->flags);
        cache_->free(p);
    }
    EXPECT_EQ(5, in_.mallocs());
    EXPECT_EQ(5, in_.frees());
}

// Allocation tries memory, then the ring, then pages, and the limits apply to the rounded size
// with its header. A payload of RING / 2 - 39 comes to 32769 and rounds to 32776, just over half
// the ring; 961 comes to 1001 and rounds to 1008, just over the memory limit.
TEST(TrovelStoreChoice, MemoryThenRingThenPages)
{
    struct Case {
        const char* mem_size;
        int         payload;
        int32_t     store;
    } const cases[] = {
        {"0", 100, BUFFER_IN_RB},              // no memory store by default
        {"0", RING / 2 - 40, BUFFER_IN_RB},    // exactly half the ring
        {"0", RING / 2 - 39, BUFFER_IN_PAGE},  // above half the ring
        {"1000", 100, BUFFER_IN_MEM},
        {"1000", 960, BUFFER_IN_MEM},          // 1000 bytes with the header
        {"1000", 961, BUFFER_IN_RB},           // above the memory limit
    };
    for (const Case& c : cases) {
        CacheEnv    env({{"trovel.mem_size", c.mem_size}});
        auto        cache = env.open();
        void* const p = cache->malloc(c.payload);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.store, header(p)->store) << c.mem_size << "/" << c.payload;
        cache->free(p);
    }
}

// Each request takes 1040 bytes, so at most 63 fit in the 65536-byte ring. Nothing is released
// meanwhile, so the ring cannot make room by discarding and the next request has to go to a page.
TEST_F(TrovelTest, AFullRingSendsRequestsToPages)
{
    std::vector<void*> held;
    for (;;) {
        void* const p = cache_->malloc(1000);
        ASSERT_NE(nullptr, p);
        held.push_back(p);
        if (header(p)->store == BUFFER_IN_PAGE) break;
        // Ends the loop with a failure if no page buffer ever turns up.
        ASSERT_LT(held.size(), 100u);
    }
    EXPECT_EQ(1u, in_.ps().total_pages());
    for (void* p : held) cache_->free(p);
    EXPECT_EQ(0u, in_.ps().total_pages()); // idle and both limits 0
}

TEST_F(TrovelTest, FreeingNullWarnsAndChangesNothing)
{
    LogCapture cap;
    cache_->free(nullptr);
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ(OV_LOG_WARN, cap.lines()[0].first);
    EXPECT_NE(std::string::npos, cap.lines()[0].second.find("Attempt to free a null pointer"));
    EXPECT_EQ(0, in_.frees());
}

// The seqno decides what free does. Without one the 48 bytes go back at once; with one the buffer
// is only marked released and keeps its index slot and its memory until it is discarded. Both
// calls count as frees.
TEST(TrovelFree, MemoryBuffersUnorderedAtOnceOrderedLater)
{
    CacheEnv env({{"trovel.mem_size", "1000"}});
    auto     cache = env.open();
    TrovelInspector in(*cache);

    void* const unordered = cache->malloc(8);
    ASSERT_EQ(BUFFER_IN_MEM, header(unordered)->store);
    EXPECT_EQ(48u, in.mem().allocated_pool_size());
    cache->free(unordered);
    EXPECT_EQ(0u, in.mem().allocated_pool_size());

    void* const p = cache->malloc(8);
    cache->seqno_assign(p, 1, 0);
    cache->free(p);
    EXPECT_TRUE(BH_is_released(header(p)));
    EXPECT_EQ(48u, in.mem().allocated_pool_size());
    EXPECT_EQ(p, in.slot(1));
    EXPECT_EQ(1, in.seqno_released());
    EXPECT_EQ(2, in.frees());
}

// The header keeps its seqno and the slot keeps its pointer, so the write set can still be found
// by seqno after its owner has let it go.
TEST_F(TrovelTest, FreeingAnOrderedRingBufferOnlyMarksIt)
{
    void* const p = ordered(1);
    cache_->free(p);
    EXPECT_TRUE(BH_is_released(header(p)));
    EXPECT_EQ(1, header(p)->seqno_g);
    EXPECT_EQ(p, in_.slot(1));
    EXPECT_EQ(1, in_.seqno_released());
}

TEST(TrovelFree, AnOrderedPageBufferLeavesTheIndexWithItsReleasedElders)
{
    CacheEnv env({{"trovel.size", "1K"}}); // 1000 bytes go to pages
    auto     cache = env.open();
    TrovelInspector in(*cache);

    // Sized 4 so that p[s] is the buffer of seqno s; p[0] stays unused.
    std::vector<void*> p(4);
    for (seqno_t s = 1; s <= 3; ++s) {
        p[s] = cache->malloc(1000);
        ASSERT_EQ(BUFFER_IN_PAGE, header(p[s])->store);
        cache->seqno_assign(p[s], s, s - 1);
    }

    // 1 is still held: 2 cannot leave, and the walk must come back for it.
    cache->free(p[2]);
    // The release walk starts just above the released point, so leaving it at 1 makes 2 the next
    // seqno to visit.
    EXPECT_EQ(1, in.seqno_released());
    EXPECT_EQ(p[2], in.slot(2));

    // Only 1 goes with its own release; 2 waits for a later one.
    cache->free(p[1]);
    EXPECT_EQ(1, in.seqno_released());
    EXPECT_EQ(2, cache->seqno_min());

    // Discarding goes upwards from the lowest indexed seqno, so this call takes 2, marked earlier,
    // and then 3, which empties the index.
    cache->free(p[3]);
    EXPECT_EQ(3, in.seqno_released());
    EXPECT_EQ(SEQNO_ILL, cache->seqno_min());
    EXPECT_EQ(0u, in.ps().total_pages()); // its last buffer gone, the page went too
}

// discard_seqno(n) removes buffers from the lowest seqno up to n and returns false if it cannot
// get all the way. With 1 to 8 released, the three obstacles are tried in turn, and they differ in
// how much is gone when the call fails.
TEST_F(TrovelTest, DiscardBySeqnoStopsAtPinsFreezePointsAndHeldBuffers)
{
    for (seqno_t s = 1; s <= 10; ++s) ordered(s);
    cache_->seqno_release(8);

    // A pin at or below the target is checked before anything is removed, so the failed call
    // leaves even 1 to 4 in place. A target below the pin, such as 3, goes through.
    cache_->seqno_lock(5);
    EXPECT_FALSE(in_.discard_seqno(5));
    EXPECT_EQ(1, cache_->seqno_min()); // nothing discarded
    EXPECT_TRUE(in_.discard_seqno(3));
    EXPECT_EQ(4, cache_->seqno_min());
    cache_->seqno_unlock();

    // Here the walk does make progress before it stops: 4 and 5 are discarded and 6 becomes the
    // lowest. SEQNO_ILL lifts the freeze again.
    in_.freeze_in_record(6);
    EXPECT_FALSE(in_.discard_seqno(8));
    EXPECT_EQ(6, cache_->seqno_min());
    in_.freeze_in_record(SEQNO_ILL);

    // 6, 7 and 8 go, then the walk meets 9, so a false result does not mean that the index is
    // unchanged.
    EXPECT_FALSE(in_.discard_seqno(10)); // 9 is not released
    EXPECT_EQ(9, cache_->seqno_min());
}

// The steps build on each other: one buffer is allocated, grown in place, moved within the ring
// and moved to a page. Only its first 100 bytes are ever written, so those are what each move is
// checked against.
TEST_F(TrovelTest, ReallocRules)
{
    // A null pointer allocates, counted as malloc.
    void* p = cache_->realloc(nullptr, 100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(144u, header(p)->size);
    EXPECT_EQ(1, in_.mallocs());
    EXPECT_EQ(0, in_.reallocs());
    std::memset(p, 'a', 100);

    // The newest ring buffer grows in place.
    void* const q = cache_->realloc(p, 200);
    EXPECT_EQ(p, q);
    EXPECT_EQ(240u, header(q)->size);
    EXPECT_EQ(1, in_.reallocs());

    // Not the newest any more: it moves, its payload with it.
    void* const other = cache_->malloc(8);
    void* const moved = cache_->realloc(q, 300);
    ASSERT_NE(nullptr, moved);
    EXPECT_NE(q, moved);
    EXPECT_EQ(std::string(100, 'a'), std::string(static_cast<char*>(moved), 100));
    EXPECT_EQ(SEQNO_ILL, header(q)->seqno_g); // the old one was discarded

    // Beyond the ring's half: the store refuses, a page takes it.
    void* const big = cache_->realloc(moved, RING);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(BUFFER_IN_PAGE, header(big)->store);
    EXPECT_EQ(std::string(100, 'a'), std::string(static_cast<char*>(big), 100));
    // The three are the resizes to 200, 300 and RING; the call with a null pointer went to the
    // malloc counter.
    EXPECT_EQ(3, in_.reallocs());
    EXPECT_EQ(0, in_.frees()); // moves are not counted as frees

    // A negative size is refused and the buffer stays as it was.
    EXPECT_EQ(nullptr, cache_->realloc(other, -1));
    EXPECT_EQ(48u, header(other)->size);
    EXPECT_FALSE(BH_is_released(header(other)));

    // Size 0 frees.
    int64_t const frees = in_.frees();
    EXPECT_EQ(nullptr, cache_->realloc(other, 0));
    EXPECT_EQ(frees + 1, in_.frees());
    EXPECT_TRUE(BH_is_released(header(other)));
    cache_->free(big);
}

TEST(TrovelRealloc, AFailedResizeKeepsTheOldBuffer)
{
    // Page files cannot be created: a resize beyond half the ring has nowhere to go.
    CacheEnv env;
    // The ring file gets a path of its own, so pointing trovel.dir at a missing directory breaks
    // only the creation of pages. Both must be set before open() reads them.
    env.conf().set("trovel.name", env.rb_file());
    env.conf().set("trovel.dir", env.dir() + "/missing");
    auto cache = env.open();

    void* const p = cache->malloc(100);
    ASSERT_NE(nullptr, p);
    std::memset(p, 'x', 100);

    LogCapture cap;
    EXPECT_EQ(nullptr, cache->realloc(p, RING));
    EXPECT_TRUE(cap.contains("Cannot create new cache page"));
    // After a null result the caller still owns the old buffer, as with the standard realloc: same
    // size, same payload, not released.
    EXPECT_EQ(144u, header(p)->size);
    EXPECT_EQ(std::string(100, 'x'), std::string(static_cast<char*>(p), 100));
    EXPECT_FALSE(BH_is_released(header(p)));
    EXPECT_EQ(nullptr, cache->malloc(RING)); // nor does a fresh request
}

// An ordered buffer's size must not change once it has a seqno, and the cache aborts instead of
// returning an error.
TEST(TrovelDeathTest, ResizingAnOrderedBufferStopsTheProcess)
{
    // The ring is mapped without fork inheritance: the child must build its own cache.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CacheEnv env;
    auto     cache = env.open();
    void* const p = cache->malloc(8);
    cache->seqno_assign(p, 5, 4);
    EXPECT_DEATH(cache->realloc(p, 100),
                 "Internal program error: changing size of an ordered buffer, seqno: 5\\. "
                 "Aborting\\.");
}

// Googletest restores its flags after each test, so the death test style has to be set again here.
TEST(TrovelDeathTest, CorruptStoreCodesStopTheProcess)
{
    // The ring is mapped without fork inheritance: the child must build its own cache.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CacheEnv env;
    auto     cache = env.open();
    TrovelInspector in(*cache);

    void* const p = cache->malloc(8);
    header(p)->store = 9;
    EXPECT_DEATH(cache->realloc(p, 100), "Memory corruption: unrecognized store: 9");

    // Freeing such a buffer only marks it; discarding it stops the process.
    header(p)->store = BUFFER_IN_RB;
    cache->seqno_assign(p, 1, 0);
    // Set only after the assignment, so that free() is the first call to meet the bad code; for an
    // ordered buffer it does not look at the store.
    header(p)->store = 9;
    cache->free(p);
    EXPECT_TRUE(BH_is_released(header(p)));
    EXPECT_DEATH(in.discard_seqno(1), "Corrupt buffer header: addr: .*store: 9");
    // The discard ran in the child process only, so here the buffer is still indexed and needs a
    // valid store code before the cache is destroyed.
    header(p)->store = BUFFER_IN_RB;
}

// The ring's share is 1320 bytes of file head plus the space touched so far: 1000 bytes of payload
// add 1040, and freeing them does not lower the figure.
TEST_F(TrovelTest, AllocatedPoolSize)
{
    EXPECT_EQ(1320u, cache_->allocated_pool_size()); // the ring's untouched file head
    void* const p = cache_->malloc(1000);
    EXPECT_EQ(1320u + 1040u, cache_->allocated_pool_size());
    cache_->free(p);
    EXPECT_EQ(1320u + 1040u, cache_->allocated_pool_size()); // a high-water mark
}

// A limit of 0 means no limit, and a limit has to be exceeded, not just reached. Two pages make
// 131072 bytes, which equals 128K but is above 100K.
TEST(TrovelCleanup, RequiredWhenPagesExceedTheConfiguredLimits)
{
    struct Case {
        const char* key;
        const char* value;
        bool        expect;
    } const cases[] = {
        {"trovel.keep_pages_count", "0", false},
        {"trovel.keep_pages_count", "2", false},
        {"trovel.keep_pages_count", "1", true},
        {"trovel.keep_pages_size", "128K", false},
        {"trovel.keep_pages_size", "100K", true},
    };
    for (const Case& c : cases) {
        CacheEnv env({{"trovel.size", "1K"}, {c.key, c.value}});
        auto     cache = env.open();
        // Two 64K pages, each held by one buffer.
        void* const a = cache->malloc(40000);
        void* const b = cache->malloc(40000);
        ASSERT_EQ(BUFFER_IN_PAGE, header(b)->store);
        EXPECT_EQ(c.expect, cache->cleanup_required()) << c.key << "=" << c.value;
        cache->free(a);
        cache->free(b);
    }
}

TEST_F(TrovelTest, ResetEmptiesEverything)
{
    for (seqno_t s = 1; s <= 3; ++s) ordered(s);
    cache_->seqno_lock(2);
    void* const p = cache_->malloc(8);
    cache_->realloc(p, 16);
    // Moving to another history gives reset() a non-default gid to clear. It also empties the
    // index, which is why seqnos 1 to 3 are assigned once more.
    cache_->seqno_reset(ov::UUID(nullptr, 0), 3);
    for (seqno_t s = 1; s <= 3; ++s) ordered(s);

    cache_->reset();
    EXPECT_EQ(0, in_.mallocs());
    EXPECT_EQ(0, in_.reallocs());
    EXPECT_EQ(0, in_.frees());
    EXPECT_EQ(0, in_.seqno_max());
    EXPECT_EQ(0, in_.seqno_released());
    EXPECT_EQ(SEQNO_MAX, in_.seqno_locked());
    EXPECT_EQ(0, in_.seqno_locked_count());
    EXPECT_EQ(ov::UUID(), in_.gid());
    EXPECT_EQ(SEQNO_ILL, cache_->seqno_min());
    EXPECT_EQ(0, in_.index_begin());

    // Assigning seqno 1 again would throw if the index still held it, so this shows that the cache
    // is usable and not just zeroed.
    void* const again = cache_->malloc(8);
    ASSERT_NE(nullptr, again);
    cache_->seqno_assign(again, 1, 0);
    EXPECT_EQ(1, cache_->seqno_min());
}

TEST(TrovelLifecycle, DestructionLogsTheCountersAtDebug)
{
    CacheEnv env;
    auto     cache = env.open();
    cache->free(cache->malloc(8));
    // Refused, so the log below must still show one malloc.
    cache->malloc(0);

    ov_conf_debug_on();
    {
        LogCapture cap;
        // This resets the unique_ptr and so runs the destructor; it is not Trovel::reset(), which
        // would zero the counters.
        cache.reset();
        EXPECT_TRUE(cap.contains("\nTrovel mallocs : 1\nTrovel reallocs: 0\nTrovel frees   : 1"));
    }
    ov_conf_debug_off();
}

// Three buffers of 1040 bytes share the first page, so one file tells whether all were given back.
// The environment outlives the inner scope, so the file's absence at the end is the cache's doing
// and not that of a vanished directory.
TEST(TrovelLifecycle, DestructionTakesIndexedPageBuffersAlong)
{
    CacheEnv env({{"trovel.size", "1K"}});
    std::string const page = env.dir() + "/trovel.page.000000";
    {
        auto cache = env.open();
        for (seqno_t s = 1; s <= 3; ++s) {
            void* const p = cache->malloc(1000);
            ASSERT_EQ(BUFFER_IN_PAGE, header(p)->store);
            cache->seqno_assign(p, s, s - 1);
        }
        cache->seqno_release(1); // released or not, the index holds them all
        // Proves that the path is right; otherwise the final check would pass for a misspelt name
        // too.
        ASSERT_EQ(0, ::access(page.c_str(), F_OK));

        LogCapture cap;
        cache.reset();
        EXPECT_FALSE(cap.contains("Could not delete"));
    }
    EXPECT_NE(0, ::access(page.c_str(), F_OK)); // the removal thread was joined
}

TEST(TrovelLifecycle, TheRingFileGoesIntoTheDataDirectory)
{
    orv_testing::TempDir data;
    ov::Config           conf;
    Trovel::Params::register_params(conf);
    conf.set("trovel.size", "4K");
    {
        Trovel cache(conf, data.path());
        struct stat st;
        ASSERT_EQ(0, ::stat(data.file("orvane.cache").c_str(), &st));
        // The file is the configured 4K plus the 1320-byte head, 5416 bytes in all.
        EXPECT_EQ(4096 + 1320, st.st_size);
    }
    // The constructor writes the path it settled on back into the caller's configuration.
    EXPECT_EQ(data.file("orvane.cache"), conf.get("trovel.name"));
}

TEST(TrovelLifecycle, AFailingConstructionPropagates)
{
    CacheEnv env({{"trovel.size", "12Q"}});
    try {
        // The bad size is noticed when the cache is opened, not when the environment is set up, so
        // only this call needs to be inside the try block.
        env.open();
        FAIL() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }

    ov::Config bare; // keys not registered
    EXPECT_THROW(Trovel(bare, "/tmp"), ov::NotFound);
}

// The C functions work on the C++ objects through casts: the configuration handle is an ov::Config
// and the cache handle a Trovel. Errors must not cross this boundary as exceptions, so creation
// reports them as a null result.
TEST(TrovelC, Interface)
{
    CacheEnv          env;
    ov_config_t* const conf = reinterpret_cast<ov_config_t*>(&env.conf());

    {
        LogCapture cap;
        // A null directory, a null configuration and one without registered keys each fail with a
        // single log line, hence the count of 3.
        EXPECT_EQ(nullptr, trovel_create(conf, nullptr));
        EXPECT_EQ(nullptr, trovel_create(nullptr, ""));
        ov::Config bare;
        EXPECT_EQ(nullptr, trovel_create(reinterpret_cast<ov_config_t*>(&bare), ""));
        EXPECT_EQ(3u, cap.lines().size());
    }

    trovel_destroy(nullptr);

    trovel_t* const gc = trovel_create(conf, "");
    ASSERT_NE(nullptr, gc);
    // The test assigns seqnos through the C++ object behind the handle, so both views must show
    // the same state.
    Trovel&         cache = *reinterpret_cast<Trovel*>(gc);

    // An empty index gives -1, so callers must treat it as "nothing cached" and not as a position.
    EXPECT_EQ(-1, trovel_seqno_min(gc));
    EXPECT_EQ(nullptr, trovel_malloc(gc, 0));
    for (seqno_t s = 5; s <= 7; ++s) {
        void* const p = trovel_malloc(gc, 10);
        ASSERT_NE(nullptr, p);
        cache.seqno_assign(p, s, s - 1);
    }
    EXPECT_EQ(5, trovel_seqno_min(gc));

    void* p = trovel_malloc(gc, 10);
    p = trovel_realloc(gc, p, 20);
    ASSERT_NE(nullptr, p);
    // 20 bytes and the header make 60, rounded up to 64.
    EXPECT_EQ(64u, header(p)->size);
    trovel_free(gc, p);
    // The header is still readable because the ring stays mapped until the cache is destroyed, so
    // this check has to come before trovel_destroy.
    EXPECT_TRUE(BH_is_released(header(p)));

    trovel_destroy(gc);
}

} // namespace

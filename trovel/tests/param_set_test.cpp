// Tests of run-time changes of the cache's keys: refused keys and their texts, the sizes
// and keep limits reaching the registry and the stores, and the purge freeze point.

#include "trovel.hpp"

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "cache_harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace trovel;
using orv_testing::LogCapture;
using trovel_testing::CacheEnv;
using trovel_testing::header;

// The exception's errno and whether its text starts with `text`; "" for no exception.
std::string outcome(Trovel& cache, const std::string& key, const std::string& value)
{
    // Turns whatever param_set throws into one comparable string: the errno, a space and the whole
    // message, so an EINVAL refusal begins with "22 ". An accepted change gives "", and an
    // exception of an unlisted type escapes and fails the test.
    try {
        cache.param_set(key, value);
    } catch (const ov::Exception& e) {
        return std::to_string(e.get_errno()) + " " + e.what();
    } catch (const ov::NotFound&) {
        return "NotFound";
    }
    return "";
}

TEST(ParamSet, RefusedAndUnknownKeys)
{
    CacheEnv env;
    auto     cache = env.open();
    // Read after the open but before the refused calls, so the later check compares with the path
    // in use rather than with a literal.
    std::string const name = env.conf().get("trovel.name");

    struct Case {
        const char* key;
        const char* value;
        std::string expect; // prefix of the outcome
    } const cases[] = {
        {"trovel.name", "/other", "1 Can't change ring buffer name in runtime.: 1 ("},
        {"trovel.dir", "/other", "1 Can't change data dir in runtime.: 1 ("},
        {"trovel.size", "1G", "1 Can't change ring buffer size in runtime.: 1 ("},
        {"trovel.recover", "yes", "22 'trovel.recover' has a meaning only on startup.: 22 ("},
        {"trovel.mem_size", "lots", "22 Invalid value 'lots' for integer type."},
        {"trovel.mem_size", "-1", "22 Invalid value '-1' for trovel.mem_size"},
        {"trovel.keep_pages_size", "1.5G", "22 Invalid value '1.5G' for integer type."},
        {"trovel.keep_pages_count", "-2", "22 Invalid value '-2' for trovel.keep_pages_count"},
        {"trovel.page_size", "4G", "22 "},
        {"trovel.freeze_purge_at_seqno", "soon", "22 Invalid value 'soon' for integer type."},
        {"trovel.debug", "1", "NotFound"},
        {"vexa.fc_limit", "16", "NotFound"},
    };
    for (const Case& c : cases) {
        std::string const got = outcome(*cache, c.key, c.value);
        // A prefix match: find() must return 0, and the rest of the message may vary. If the value
        // was accepted, got is "", find() returns npos and the row fails.
        EXPECT_EQ(0u, got.find(c.expect)) << c.key << "=" << c.value << ": " << got;
    }

    // Nothing changed.
    EXPECT_EQ(name, env.conf().get("trovel.name"));
    EXPECT_EQ("64K", env.conf().get("trovel.size"));
    EXPECT_EQ("0", env.conf().get("trovel.mem_size"));
    EXPECT_EQ("64K", env.conf().get("trovel.page_size"));
    EXPECT_EQ("-1", env.conf().get("trovel.freeze_purge_at_seqno"));
    // The registry's strings and the parsed parameters are held separately, so a refused call has
    // to leave both as they were.
    TrovelInspector in(*cache);
    EXPECT_EQ(0u, in.params().mem_size());
    EXPECT_EQ(64u * 1024, in.params().page_size());
}

TEST(ParamSet, MemorySizeWarnsUnlessZero)
{
    CacheEnv env;
    auto     cache = env.open();
    TrovelInspector in(*cache);

    {
        LogCapture cap;
        EXPECT_EQ("", outcome(*cache, "trovel.mem_size", "1024"));
        EXPECT_TRUE(cap.contains("trovel.mem_size parameter is buggy and DEPRECATED, use it with care."));
    }
    EXPECT_EQ("1K", env.conf().get("trovel.mem_size")); // the parsed number, written back
    EXPECT_EQ(1024u, in.params().mem_size());
    // The 100 bytes fit the new 1024-byte limit. The ring has room as well, so landing in memory
    // shows that the memory store is tried first.
    void* const p = cache->malloc(100);
    EXPECT_EQ(BUFFER_IN_MEM, header(p)->store);
    cache->free(p);

    {
        // A fresh capture, so that the warning logged for 1024 is not counted against the change
        // to 0.
        LogCapture cap;
        EXPECT_EQ("", outcome(*cache, "trovel.mem_size", "0"));
        EXPECT_FALSE(cap.contains("DEPRECATED"));
    }
    EXPECT_EQ("0", env.conf().get("trovel.mem_size"));
    EXPECT_EQ(BUFFER_IN_RB, header(cache->malloc(100))->store);
}

TEST(ParamSet, PageSizeAffectsNewPagesOnly)
{
    // With a 1K ring, a 1000-byte request plus its 40-byte header (1040) is too big for the ring
    // and has to go to a page.
    CacheEnv env({{"trovel.size", "1K"}});
    auto     cache = env.open();
    TrovelInspector in(*cache);

    void* const a = cache->malloc(1000); // a 64K page
    EXPECT_EQ("", outcome(*cache, "trovel.page_size", "0x8000"));
    EXPECT_EQ("32K", env.conf().get("trovel.page_size"));
    EXPECT_EQ(32u * 1024, in.params().page_size());
    // The page that already exists keeps its 64K; the new size is used when the next page is made.
    EXPECT_EQ(64u * 1024, in.ps().total_size());

    // 64536 bytes plus the header make 64576. The first page has at most 65536 - 1040 = 64496
    // left, and a 32K page would be too small, so the new page is made exactly as large as the
    // request.
    void* const b = cache->malloc(64 * 1024 - 1000); // does not fit: a new, smaller page
    ASSERT_EQ(BUFFER_IN_PAGE, header(b)->store);
    EXPECT_EQ(2u, in.ps().total_pages());
    EXPECT_EQ(64u * 1024 + 64u * 1024 - 1000 + 40, in.ps().total_size()); // request wins
    // Needs 30040 bytes. The first page still has that much room but is not used again once a
    // newer page exists, and the second page is full, so a 32K page is added.
    void* const c = cache->malloc(30000); // a third page, at the new size
    EXPECT_EQ(64u * 1024 + 64u * 1024 - 1000 + 40 + 32u * 1024, in.ps().total_size());
    for (void* p : {a, b, c}) cache->free(p);
}

TEST(ParamSet, KeepLimitsApplyAtOnce)
{
    CacheEnv env({{"trovel.size", "1K"}, {"trovel.keep_pages_count", "5"}});
    auto     cache = env.open();
    TrovelInspector in(*cache);

    // Configured at start: at most one page kept by count, whatever the number.
    void* const a = cache->malloc(40000);
    // Two buffers of 40040 bytes with their headers do not fit one 64K page, so each buffer in
    // this test has a page of its own and page counts equal buffer counts.
    void* const b = cache->malloc(40000);
    cache->free(a);
    cache->free(b);
    EXPECT_EQ(1u, in.ps().total_pages());

    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_count", "6"));
    EXPECT_EQ("6", env.conf().get("trovel.keep_pages_count"));
    EXPECT_EQ(6u, in.params().keep_pages_count());
    void* held[3];
    for (void*& p : held) p = cache->malloc(40000);
    for (void* p : held) cache->free(p);
    // The idle page kept from before is not reused for the three requests: 1 + 3 = 4 pages, which
    // the limit of 6 allows.
    EXPECT_EQ(4u, in.ps().total_pages());

    // 0 lifts the count limit: with a ring, idle pages go at once.
    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_count", "0"));
    EXPECT_EQ(0u, in.ps().total_pages());

    // A byte limit lowered at run time deletes what it no longer allows.
    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_count", "6"));
    for (void*& p : held) p = cache->malloc(40000);
    for (void* p : held) cache->free(p);
    EXPECT_EQ(3u, in.ps().total_pages());
    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_size", "128K"));
    EXPECT_EQ("128K", env.conf().get("trovel.keep_pages_size"));
    // Three idle 64K pages are 192K. The 128K limit leaves two, and the third is deleted inside
    // param_set, without waiting for another allocation or free.
    EXPECT_EQ(2u, in.ps().total_pages());
    EXPECT_FALSE(cache->cleanup_required());
}

TEST(ParamSet, KeepCountZeroKeepsTheLastPageWhenPagesAreTheOnlyStore)
{
    CacheEnv env({{"trovel.size", "0"}});
    auto     cache = env.open();
    TrovelInspector in(*cache);

    // Raising the count to 3 first makes the second call a real change back to 0 at run time.
    // Unlike the case with a ring above, the last idle page must survive here.
    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_count", "3"));
    EXPECT_EQ("", outcome(*cache, "trovel.keep_pages_count", "0"));
    cache->free(cache->malloc(100));
    EXPECT_EQ(1u, in.ps().total_pages());
}

TEST(ParamSet, FreezePoint)
{
    CacheEnv env;
    auto     cache = env.open();
    TrovelInspector in(*cache);

    {
        LogCapture cap;
        // With no seqno assigned yet, "now" resolves to 1.
        EXPECT_EQ("", outcome(*cache, "trovel.freeze_purge_at_seqno", "now"));
        EXPECT_TRUE(cap.contains("Freezing trovel purge at 1"));
    }
    EXPECT_EQ("1", env.conf().get("trovel.freeze_purge_at_seqno"));
    // Lifts the freeze again, so that the table below starts without a freeze point.
    EXPECT_EQ("", outcome(*cache, "trovel.freeze_purge_at_seqno", "-1"));

    // Each buffer takes 8 + 40 = 48 bytes, so all 151 need 7248 bytes and fit the 64K ring without
    // pushing any out.
    for (seqno_t s = 100; s <= 250; ++s) {
        void* const p = cache->malloc(8);
        cache->seqno_assign(p, s, s - 1);
    }

    // The rows share one cache and their order matters. "now" gives 100 because nothing from 100
    // to 250 has been released. The refused 300 and 99 lie outside the cached range and leave that
    // 100 in place, and the last row sets the 120 that the purge check below relies on.
    struct Case {
        const char* value;
        std::string expect;
        const char* line;
        seqno_t     point; // in the record afterwards
    } const cases[] = {
        {"now", "", "Freezing trovel purge at 100", 100},
        {"300", "NotFound", "Freezing trovel purge failed  (seqno not found in trovel)", 100},
        {"99", "NotFound", "Freezing trovel purge failed  (seqno not found in trovel)", 100},
        {"250", "", "Freezing trovel purge at 250", 250},
        {"-1", "", "Freezing trovel purge at -1", -1},
        {"120", "", "Freezing trovel purge at 120", 120},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.expect, outcome(*cache, "trovel.freeze_purge_at_seqno", c.value)) << c.value;
        EXPECT_TRUE(cap.contains(c.line)) << c.value;
        EXPECT_EQ(c.point, in.params().freeze_purge_at_seqno()) << c.value;
        // The registry gets the resolved number, so after "now" it reads "100", not the word.
        EXPECT_EQ(std::to_string(c.point), env.conf().get("trovel.freeze_purge_at_seqno"));
    }

    // Frozen at 120: releasing everything and filling the ring purges only below it.
    cache->seqno_release(250);
    // 200 buffers of 1040 bytes are 208000 bytes, more than three times the ring, so every
    // released seqno that may be purged is pushed out.
    for (int i = 0; i < 200; ++i) cache->free(cache->malloc(1000));
    // 100 to 119 are gone, while the freeze point itself is kept.
    EXPECT_EQ(120, cache->seqno_min());

    // Lifted: the ring reclaims again.
    EXPECT_EQ("", outcome(*cache, "trovel.freeze_purge_at_seqno", "-1"));
    for (int i = 0; i < 200; ++i) cache->free(cache->malloc(1000));
    // The same load now empties the cache of seqnos, and an empty cache reports SEQNO_ILL.
    EXPECT_EQ(SEQNO_ILL, cache->seqno_min());
}

} // namespace

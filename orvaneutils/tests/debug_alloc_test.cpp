/*
 * Checks the counting allocator through its return values, its statistics, the header in front of
 * each block and the messages it logs. The counters belong to the whole process and are not reset,
 * so every test takes a Delta first and compares only the changes since then. Misuse is tried on
 * hand-made blocks in local arrays, which allows their bytes to be inspected afterwards.
 */
#include "ov_debug_alloc.h"

#include "log_capture.hpp"
#include "ov_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The fields are signed so that a difference between two snapshots can be negative, as when a
// block older than the first snapshot is freed.
struct Stats {
    ssize_t total, allocs, reallocs, frees;
};

Stats stats()
{
    Stats s;
    ov_mem_stats(&s.total, &s.allocs, &s.reallocs, &s.frees);
    return s;
}

// Counter changes since construction.
struct Delta {
    // The initializer takes the snapshot when the Delta is constructed, so it must be declared
    // before the calls under test.
    Stats before = stats();
    Stats now() const
    {
        Stats const s = stats();
        return Stats{s.total - before.total, s.allocs - before.allocs,
                     s.reallocs - before.reallocs, s.frees - before.frees};
    }
};

void expect_delta(const Delta& d, ssize_t total, ssize_t allocs, ssize_t reallocs,
                  ssize_t frees)
{
    Stats const s = d.now();
    EXPECT_EQ(total, s.total);
    EXPECT_EQ(allocs, s.allocs);
    EXPECT_EQ(reallocs, s.reallocs);
    EXPECT_EQ(frees, s.frees);
}

// Added to every expected total, because the byte count includes one header per live block. The
// signed type matches the counters it is compared with.
constexpr ssize_t head = sizeof(mem_head_t);

TEST(DebugAlloc, RefusedSizesCountNothing)
{
    Delta d;
    EXPECT_EQ(nullptr, ov_malloc_dbg(0, "f.c", 1));
    EXPECT_EQ(nullptr, ov_calloc_dbg(0, 8, "f.c", 2));
    EXPECT_EQ(nullptr, ov_calloc_dbg(8, 0, "f.c", 3));
    // Sizes whose block would not fit: never a short block.
    EXPECT_EQ(nullptr, ov_malloc_dbg(SIZE_MAX - 8, "f.c", 4));
    // The product is exactly SIZE_MAX + 1 and would wrap to zero.
    EXPECT_EQ(nullptr, ov_calloc_dbg(SIZE_MAX / 2 + 1, 2, "f.c", 5));
    // The product, SIZE_MAX - 15, still fits; only adding the header overflows. Checking the
    // multiplication alone would miss this case.
    EXPECT_EQ(nullptr, ov_calloc_dbg(SIZE_MAX / 16, 16, "f.c", 6));
    expect_delta(d, 0, 0, 0, 0);
}

TEST(DebugAlloc, MallocAndFreeCount)
{
    Delta d;
    void* const p = ov_malloc_dbg(100, "a.c", 10);
    ASSERT_NE(nullptr, p);
    // The header sits in front of the caller's bytes, so its size must preserve the alignment that
    // malloc promises for any type.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignof(max_align_t));
    expect_delta(d, 100 + head, 1, 0, 0);
    // Stepping back by one header from the caller's pointer reaches the bookkeeping. There used is
    // the requested size, while allocated includes the header.
    const mem_head_t* const h = static_cast<const mem_head_t*>(p) - 1;
    EXPECT_STREQ("a.c", h->file);
    EXPECT_EQ(10u, h->line);
    EXPECT_EQ(100u, h->used);
    EXPECT_EQ(static_cast<size_t>(100 + head), h->allocated);
    EXPECT_EQ(OV_MEM_SIGNATURE, h->signature);
    std::memset(p, 0xab, 100);
    ov_free_dbg(p, "a.c", 11);
    // Only the byte total falls back to zero; the call counters keep growing, so the allocation
    // still shows.
    expect_delta(d, 0, 1, 0, 1);
}

TEST(DebugAlloc, CallocZeroesAndCountsTheWholeBlock)
{
    Delta d;
    unsigned char* const p = static_cast<unsigned char*>(ov_calloc_dbg(10, 7, "c.c", 1));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(0, p[i]) << i;
    // The header is counted once for the block, not once per element: 10 * 7 + head.
    expect_delta(d, 70 + head, 1, 0, 0);
    ov_free_dbg(p, "c.c", 2);
    expect_delta(d, 0, 1, 0, 1);
}

TEST(DebugAlloc, Realloc)
{
    Delta d;
    // A null pointer allocates: counted as an allocation.
    char* p = static_cast<char*>(ov_realloc_dbg(nullptr, 16, "r.c", 1));
    ASSERT_NE(nullptr, p);
    expect_delta(d, 16 + head, 1, 0, 0);
    // Copies 16 of the literal's 17 bytes, which fills the block exactly and leaves out the
    // terminating zero.
    std::memcpy(p, "0123456789abcdef", 16);

    p = static_cast<char*>(ov_realloc_dbg(p, 4000, "r.c", 2));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, "0123456789abcdef", 16));
    // The new size replaces the old one in the total, so the first 16 bytes are not counted on top
    // of the 4000.
    expect_delta(d, 4000 + head, 1, 1, 0);
    const mem_head_t* const h = reinterpret_cast<const mem_head_t*>(p) - 1;
    EXPECT_EQ(2u, h->line);
    EXPECT_EQ(4000u, h->used);

    // Too large: null, the old block stays valid and counted.
    EXPECT_EQ(nullptr, ov_realloc_dbg(p, SIZE_MAX - 8, "r.c", 3));
    EXPECT_EQ(0, std::memcmp(p, "0123456789abcdef", 16));
    expect_delta(d, 4000 + head, 1, 1, 0);

    // Size 0 frees.
    EXPECT_EQ(nullptr, ov_realloc_dbg(p, 0, "r.c", 4));
    // This counts as a free, not as another realloc.
    expect_delta(d, 0, 1, 1, 1);
}

TEST(DebugAlloc, FreeNullLogsOnlyAtDebugLevel)
{
    Delta d;
    {
        orv_testing::LogCapture cap;
        ov_free_dbg(nullptr, "n.c", 5);
        EXPECT_TRUE(cap.lines().empty());
    }
    ov_conf_debug_on();
    {
        // A fresh capture for the debug pass, so exactly one line is expected in it.
        orv_testing::LogCapture cap;
        ov_free_dbg(nullptr, "n.c", 6);
        ASSERT_EQ(1u, cap.lines().size());
        EXPECT_EQ(OV_LOG_DEBUG, cap.lines()[0].first);
        EXPECT_TRUE(cap.contains("Attempt to free NULL pointer at file: n.c, line: 6"));
    }
    // Switched off again because the setting would otherwise stay on for later tests.
    ov_conf_debug_off();
    expect_delta(d, 0, 0, 0, 0);
}

// Blocks that did not come from these functions, or were freed already, are reported
// and left alone.  They live inside `arena` here, so reading their header is safe and
// a stray free() of them would crash.
TEST(DebugAlloc, MisuseIsReportedAndTheBlockLeftAlone)
{
    alignas(max_align_t) unsigned char arena[256];
    std::memset(arena, 0x5a, sizeof(arena));
    // The offset keeps the header in front of the pointer inside the array. It is read as 0x5a
    // bytes, which do not form the signature.
    void* const foreign = arena + 64;

    // Imitates the header of a freed block: the signature is still valid but both sizes are zero.
    // The file and line remain, and the messages below quote them. Reading a block that was really
    // freed would be undefined behaviour.
    mem_head_t freed_head{};
    freed_head.file      = "orig.c";
    freed_head.line      = 77;
    freed_head.used      = 0;
    freed_head.allocated = 0;
    freed_head.signature = OV_MEM_SIGNATURE;
    alignas(max_align_t) unsigned char freed_block[sizeof(mem_head_t) + 32];
    std::memcpy(freed_block, &freed_head, sizeof(freed_head));
    std::memset(freed_block + sizeof(mem_head_t), 0x11, 32);
    void* const freed = freed_block + sizeof(mem_head_t);

    struct Case {
        const char* what;
        bool        realloc;
        void*       ptr;
        const char* line;
    };
    Delta d;
    orv_testing::LogCapture cap;
    for (const Case& c :
         {Case{"free foreign", false, foreign,
               "Attempt to free uninitialized pointer at file: m.c, line: 9"},
          Case{"free freed", false, freed,
               "Attempt to free pointer the second time at file: m.c, line: 9. Was allocated "
               "at file: orig.c, line: 77."},
          Case{"realloc foreign", true, foreign,
               "Attempt to realloc uninitialized pointer at file: m.c, line: 9"},
          Case{"realloc freed", true, freed,
               "Attempt to realloc pointer after it was freed at file: m.c, line: 9. Was "
               "allocated at file: orig.c, line: 77."}}) {
        // Cleared for each case, so that a single line is expected and index 0 belongs to this
        // call.
        cap.clear();
        if (c.realloc) {
            EXPECT_EQ(nullptr, ov_realloc_dbg(c.ptr, 100, "m.c", 9)) << c.what;
        } else {
            ov_free_dbg(c.ptr, "m.c", 9);
        }
        ASSERT_EQ(1u, cap.lines().size()) << c.what;
        EXPECT_EQ(OV_LOG_ERROR, cap.lines()[0].first) << c.what;
        EXPECT_TRUE(cap.contains(c.line)) << c.what << ": " << cap.lines()[0].second;
    }
    // Every byte must be as it was, headers included: reporting misuse may not write to the block.
    for (unsigned char b : arena) ASSERT_EQ(0x5a, b);
    EXPECT_EQ(0, std::memcmp(freed_block, &freed_head, sizeof(freed_head)));
    for (size_t i = sizeof(mem_head_t); i < sizeof(freed_block); ++i) {
        ASSERT_EQ(0x11, freed_block[i]);
    }
    expect_delta(d, 0, 0, 0, 0);
}

} // namespace

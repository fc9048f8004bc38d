// Tests of the memory store: its limit, eviction of released buffers from the index
// front (whichever store holds them) and what stops it, resizing, the history reset; and
// the ring buffer's discarding of index entries that live in the other stores.

#include "trovel_mem_store.hpp"
#include "trovel_page.hpp"
#include "trovel_page_store.hpp"
#include "trovel_rb_store.hpp"

#include "ov_uuid.hpp"
#include "support/store_harness.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace trovel;
using orv_testing::TempDir;
using trovel_testing::Harness;
using trovel_testing::release;

class MemStoreTest : public ::testing::Test {
protected:
    Harness h_;
};

TEST_F(MemStoreTest, ZeroLimitRefusesWithoutTouchingTheIndex)
{
    MemStore held(1000, h_.index, 0, h_.locked);
    void* const p = held.malloc(48);
    h_.assign(p, 1);
    release(p);

    MemStore mem(0, h_.index, 0, h_.locked);
    EXPECT_EQ(nullptr, mem.malloc(48));
    EXPECT_EQ(1U, h_.index.size());
    EXPECT_EQ(1, ptr2BH(p)->seqno_g);
}

TEST_F(MemStoreTest, AllocatesFreshBuffersUpToTheLimit)
{
    MemStore mem(1000, h_.index, MemStore::DEBUG | 2, h_.locked);
    void* const p = mem.malloc(48);
    ASSERT_NE(nullptr, p);
    BufferHeader* const bh = ptr2BH(p);
    EXPECT_EQ(48U, bh->size);
    EXPECT_EQ(static_cast<MemOps*>(&mem), bh->ctx);
    EXPECT_EQ(SEQNO_NONE, bh->seqno_g);
    EXPECT_EQ(SEQNO_ILL, bh->seqno_d);
    EXPECT_EQ(0U, bh->flags);
    EXPECT_EQ(BUFFER_IN_MEM, bh->store);
    EXPECT_EQ(48U, mem.allocated_pool_size());

    EXPECT_EQ(nullptr, mem.malloc(1008)); // above the limit
    void* const q = mem.malloc(952);      // exactly up to it
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(1000U, mem.allocated_pool_size());
    EXPECT_EQ(nullptr, mem.malloc(48)); // nothing to evict

    mem.free(ptr2BH(p)); // never ordered: gone at once
    EXPECT_EQ(952U, mem.allocated_pool_size());
}

// Buffers of 200 bytes entered at seqnos 1..4 in a store of 1000; then one of 600 asked
// for, which fits only after two of them are evicted.
TEST_F(MemStoreTest, EvictionFromTheIndexFront)
{
    struct Case {
        const char* what;
        bool        released[4];
        seqno_t     locked;
        bool        ok;
        seqno_t     begin_after; // index front afterwards
    };
    Case const cases[] = {
        {"released buffers are evicted, oldest first", {true, true, true, true}, SEQNO_MAX,
         true, 3},
        {"an unreleased front stops it", {false, true, true, true}, SEQNO_MAX, false, 1},
        {"an unreleased second stops it after one", {true, false, true, true}, SEQNO_MAX,
         false, 2},
        {"a pin at the front stops it", {true, true, true, true}, 1, false, 1},
        {"a pin above stops it there", {true, true, true, true}, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h_.index.clear(SEQNO_NONE);
        h_.locked = c.locked;
        MemStore mem(1000, h_.index, 0, h_.locked);
        std::vector<void*> bufs;
        for (int i = 0; i < 4; ++i) {
            bufs.push_back(mem.malloc(200));
            h_.assign(bufs.back(), i + 1);
            if (c.released[i]) release(bufs.back());
        }
        EXPECT_EQ(800U, mem.allocated_pool_size()); // ordered buffers stay when freed

        void* const p = mem.malloc(600);
        EXPECT_EQ(c.ok, p != nullptr);
        EXPECT_EQ(c.begin_after, h_.index.index_begin());
        EXPECT_EQ(c.ok ? 1000U : 1000U - 200U * size_t(c.begin_after),
                  mem.allocated_pool_size());
    }
}

TEST_F(MemStoreTest, FreeAndDiscardOfOrderedBuffers)
{
    MemStore mem(1000, h_.index, 0, h_.locked);
    void* const p = mem.malloc(96);
    h_.assign(p, 5);
    release(p);
    EXPECT_EQ(96U, mem.allocated_pool_size());
    EXPECT_EQ(1U, h_.index.size());

    h_.index.pop_front();
    ptr2BH(p)->seqno_g = SEQNO_ILL;
    mem.discard(ptr2BH(p));
    EXPECT_EQ(0U, mem.allocated_pool_size());
}

TEST_F(MemStoreTest, Realloc)
{
    MemStore mem(1000, h_.index, 0, h_.locked);
    void* p = mem.malloc(400);
    std::memset(p, 'a', 360);

    void* const shrunk = mem.realloc(p, 96);
    ASSERT_NE(nullptr, shrunk);
    EXPECT_EQ(96U, ptr2BH(shrunk)->size);
    EXPECT_EQ(96U, mem.allocated_pool_size());
    EXPECT_EQ(std::string(56, 'a'), std::string(static_cast<char*>(shrunk), 56));

    void* const other = mem.malloc(800);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(nullptr, mem.realloc(shrunk, 208)); // 112 more do not fit
    EXPECT_EQ(96U, ptr2BH(shrunk)->size);
    EXPECT_EQ(nullptr, mem.realloc(shrunk, 1008)); // above the limit

    void* const grown = mem.realloc(shrunk, 200);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(1000U, mem.allocated_pool_size());
    EXPECT_EQ(std::string(56, 'a'), std::string(static_cast<char*>(grown), 56));
    mem.free(ptr2BH(grown));
    mem.free(ptr2BH(other));
    EXPECT_EQ(0U, mem.allocated_pool_size());
}

TEST_F(MemStoreTest, SeqnoResetFreesOrderedBlocksOnly)
{
    MemStore mem(1000, h_.index, 0, h_.locked);
    void* const ordered   = mem.malloc(96);
    void* const released  = mem.malloc(96);
    void* const unordered = mem.malloc(96);
    h_.assign(ordered, 1);
    h_.assign(released, 2);
    release(released);
    mem.seqno_reset();
    h_.index.clear(SEQNO_NONE);
    EXPECT_EQ(96U, mem.allocated_pool_size());
    EXPECT_EQ(SEQNO_NONE, ptr2BH(unordered)->seqno_g);
    mem.reset();
    EXPECT_EQ(0U, mem.allocated_pool_size());
}

// The index front holds buffers of the three stores; each is handed to its own store.
class CrossStoreTest : public MemStoreTest {
protected:
    TempDir    dir_;
    ov::UUID   gid_;
    MemStore   mem_{1000, h_.index, 0, h_.locked};
    RingBuffer rb_{dir_.file("rb"), 1000, h_.index, gid_, 0, false, h_.locked};
    PageStore  ps_{dir_.path(), 0, 4096, 0, false};
};

TEST_F(CrossStoreTest, MemoryEvictionDiscardsRingAndPageBuffers)
{
    void* const ring = rb_.malloc(400);
    void* const page = ps_.malloc(96);
    void* const heap = mem_.malloc(960);
    h_.assign(ring, 1);
    h_.assign(page, 2);
    h_.assign(heap, 3);
    release(ring);
    BH_release(ptr2BH(page)); // page buffers come back through the index
    release(heap);

    std::ostringstream before;
    rb_.print(before);
    EXPECT_NE(std::string::npos, before.str().find("\nfree   : 600"));

    // Only the heap buffer frees room here, but the walk passes the others first.
    void* const p = mem_.malloc(96);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(h_.index.empty());
    EXPECT_EQ(96U, mem_.allocated_pool_size());
    EXPECT_EQ(SEQNO_ILL, ptr2BH(ring)->seqno_g);
    std::ostringstream after;
    rb_.print(after);
    EXPECT_NE(std::string::npos, after.str().find("\nfree   : 1000"));
    EXPECT_EQ(0U, ps_.total_pages()); // its last buffer gone, the page was deleted
}

TEST_F(CrossStoreTest, RingDiscardHandsEntriesToTheirStores)
{
    void* const heap = mem_.malloc(96);
    void* const page = ps_.malloc(96);
    void* const ring = rb_.malloc(96);
    h_.assign(heap, 10);
    h_.assign(page, 12); // 11 is a gap
    h_.assign(ring, 13);
    for (void* p : {heap, ring}) release(p);
    BH_release(ptr2BH(page));

    EXPECT_TRUE(rb_.discard_seqno(12));
    EXPECT_EQ(13, h_.index.index_begin());
    EXPECT_EQ(0U, mem_.allocated_pool_size());
    EXPECT_EQ(0U, ps_.total_pages());
    EXPECT_EQ(13, ptr2BH(ring)->seqno_g);

    // Seqnos below the index discard nothing.
    EXPECT_TRUE(rb_.discard_seqno(5));
    EXPECT_EQ(1U, h_.index.size());
    EXPECT_TRUE(rb_.discard_seqno(13));
    EXPECT_TRUE(h_.index.empty());
}

TEST(MemStoreDeathTest, CorruptStoreCodeAborts)
{
    EXPECT_DEATH(
        {
            Harness  h;
            MemStore mem(100, h.index, 0, h.locked);
            void* const p = mem.malloc(96);
            h.assign(p, 1);
            release(p);
            ptr2BH(p)->store = 7;
            mem.malloc(96);
        },
        "Corrupt buffer header: addr: .*store: 7");
}

} // namespace

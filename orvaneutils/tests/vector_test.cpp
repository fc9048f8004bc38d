// Tests of the reserved containers: in-object storage first, the heap after it, and
// copies that never share storage.

#include "ov_vector.hpp"

#include "ov_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReservedAllocatorTest, InObjectFirstReclaimedOnlyFromItsEnd)
{
    alignas(int) int                 storage[4];
    ov::ReservedAllocator<int, 4>    a(storage);

    int* const whole = a.allocate(4);
    EXPECT_EQ(whole, storage);
    // The four places are used up, so this block has to come from outside the array.
    int* const heap = a.allocate(1);
    EXPECT_TRUE(heap < storage || heap >= storage + 4);
    a.deallocate(heap, 1);
    a.deallocate(whole, 4);
    EXPECT_EQ(a.used(), 0u);

    int* const first  = a.allocate(2);
    int* const second = a.allocate(2);
    EXPECT_EQ(first, storage);
    EXPECT_EQ(second, storage + 2);
    a.deallocate(first, 2); // not the most recent block: stays taken
    // Only the block that ends at the used mark can be given back. Freeing second lowers the mark
    // from 4 to 2, and first's two places stay taken.
    EXPECT_EQ(a.used(), 4u);
    a.deallocate(second, 2);
    EXPECT_EQ(a.used(), 2u);
    EXPECT_EQ(a.allocate(2), storage + 2);
}

TEST(VectorTest, StaysInObjectUpToItsCapacity)
{
    ov::Vector<ov_buf, 16> v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_GE(v->capacity(), 16u);
    for (int i = 0; i < 16; ++i) v->push_back(ov_buf{&v, i});
    EXPECT_FALSE(v.in_heap());
    // The 17th element exceeds the capacity and moves all of them to the heap; the loop below
    // checks that none was lost.
    v->push_back(ov_buf{nullptr, 16});
    EXPECT_TRUE(v.in_heap());
    ASSERT_EQ(v.size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i].size, i);
}

TEST(VectorTest, CopiesHaveTheirOwnStorage)
{
    ov::Vector<std::string, 2> a;
    a->push_back("one");
    a->push_back("two");

    ov::Vector<std::string, 2> b(a);
    EXPECT_FALSE(b.in_heap());
    ASSERT_EQ(b.size(), 2u);
    b[0] = "changed";
    EXPECT_EQ(a[0], "one");

    a->push_back("three"); // a moves to the heap, b is untouched
    EXPECT_TRUE(a.in_heap());
    EXPECT_FALSE(b.in_heap());

    // The source has three elements and the target has room for two, so the assignment must also
    // grow b.
    b = a;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2], "three");
    a->clear();
    EXPECT_EQ(b[0], "one");

    // A std::vector copied out of the object must not allocate from its storage.
    ov::Vector<std::string, 2>::container_type out(b());
    // A null buffer means the copied allocator has no in-object storage, so out cannot write into
    // b.
    EXPECT_EQ(out.get_allocator().buffer(), nullptr);
    out.push_back("four");
    EXPECT_EQ(b.size(), 3u);
}

TEST(VectorTest, ResizeAndReserve)
{
    ov::Vector<int, 4> v;
    v.resize(3, 7);
    EXPECT_FALSE(v.in_heap());
    EXPECT_EQ(v[2], 7);
    // Reserving more than 4 moves the elements at once, and their values must survive.
    v.reserve(100);
    EXPECT_TRUE(v.in_heap());
    EXPECT_EQ(v[0], 7);
    v.resize(0);
    EXPECT_EQ(v.size(), 0u);
}

TEST(ReservedContainerTest, StorageIsZeroFilledAndReservedWhole)
{
    typedef std::vector<long, ov::ReservedAllocator<long, 8>> C;
    ov::ReservedContainer<C, 8> rc;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rc.reserved_buffer()[i], 0);
    // The pointers match before any element is added, so the storage was reserved on construction.
    EXPECT_EQ(rc->data(), rc.reserved_buffer());
    rc->assign(8, 5L);
    EXPECT_EQ(rc.reserved_buffer()[7], 5);
}

} // namespace

// Tests of ov::Allocator: the caller's buffer, heap pages within the budget, and spill
// files once the budget refuses a request.
//
// mmap is interposed in this executable only (the shared libc interposer), so that a
// test can make the map of a spill file fail.

#include "ov_alloc.hpp"

#include "libc_interposer.hpp"
#include "ov_exception.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orv_testing::TempDir;

// Runs an ov::Allocator through sequences of alloc() calls and checks the returned address, the
// new_page flag and the totals from size() and count(). A request is met from the caller's buffer
// first, then from heap pages while the budget lasts, then from spill files whose names start with
// what PrefixName prints. file_size() observes those files from outside, with -1 standing for no
// file. Tests that write files declare the TempDir before the allocator, so the allocator is
// destroyed while its directory still exists.
typedef ov::Allocator::page_size_type size_type;

size_t const KiB = 1024;
size_t const MiB = 1024 * KiB;

// The allocator appends a dot and a six-digit number to this text, so the prefix "ws" gives
// ws.000000, ws.000001 and so on.
class PrefixName : public ov::Allocator::BaseName {
public:
    explicit PrefixName(const std::string& prefix) : prefix_(prefix) {}
    void print(std::ostream& os) const override { os << prefix_; }

private:
    std::string prefix_;
};

// Any stat() failure gives -1, which differs from the 0 of an empty file.
off_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(AllocatorTest, ZeroSizeReturnsNullAndCountsNothing)
{
    ov::byte_t    buf[64];
    ov::Allocator a(ov::Allocator::BASE_NAME_DEFAULT, buf, sizeof(buf), 4 * MiB, 64 * MiB);
    // Preset to true so that the false checked below proves alloc() wrote the flag.
    bool          new_page = true;
    EXPECT_EQ(a.alloc(0, new_page), nullptr);
    EXPECT_FALSE(new_page);
    EXPECT_EQ(a.size(), 0u);
    // The count starts at 1 before any page exists, so later tests expect one more than the pages
    // they caused.
    EXPECT_EQ(a.count(), 1u);
}

TEST(AllocatorTest, CallerBufferFirstThenHeap)
{
    ov::byte_t buf[100];
    // The pattern lets the loop after the allocator's destruction detect a write by the allocator
    // itself; the test does not write through the pointers it gets.
    std::memset(buf, 0xAB, sizeof(buf));
    {
        ov::Allocator a(ov::Allocator::BASE_NAME_DEFAULT, buf, sizeof(buf), 4 * MiB, 64 * MiB);
        bool          new_page = true;
        ov::byte_t*   p        = a.alloc(40, new_page);
        EXPECT_EQ(p, buf);
        EXPECT_FALSE(new_page);
        EXPECT_EQ(a.alloc(60, new_page), buf + 40); // exactly fills the buffer
        EXPECT_FALSE(new_page);
        EXPECT_EQ(a.size(), 100u);

        // The buffer is full at 40 + 60 = 100 bytes, so even one byte has to open a heap page.
        ov::byte_t* const q = a.alloc(1, new_page);
        EXPECT_TRUE(new_page);
        EXPECT_TRUE(q < buf || q >= buf + sizeof(buf));
        EXPECT_EQ(a.count(), 2u);
        // Requests are packed without alignment padding: 7 bytes follow directly after the 1-byte
        // one. The total becomes 100 + 1 + 7 = 108.
        EXPECT_EQ(a.alloc(7, new_page), q + 1);
        EXPECT_FALSE(new_page);
        EXPECT_EQ(a.size(), 108u);
        EXPECT_FALSE(a.file_phase());
    }
    for (ov::byte_t b : buf) ASSERT_EQ(b, 0xAB); // the caller's buffer was never written
}

TEST(AllocatorTest, HeapPageSizes)
{
    struct Case {
        const char* what;
        size_t      budget;
        size_t      request;
        size_t      page; // expected size of the first heap page
    };
    // The page is the larger of the request and 64 KiB, capped by the budget: 100000 exceeds 65536
    // and is taken as it is, while a budget of 1000 cuts the minimum page to 1000 although only 10
    // bytes were asked for.
    const Case cases[] = {
        {"small request gets the minimum page", 4 * MiB, 1, 64 * KiB},
        {"request above the minimum gets exactly its size", 4 * MiB, 100000, 100000},
        {"budget below the minimum caps the page", 1000, 10, 1000},
        {"request equal to the budget", 5000, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ov::Allocator a(ov::Allocator::BASE_NAME_DEFAULT, nullptr, 0, size_type(c.budget),
                        64 * MiB);
        bool        new_page = false;
        ov::byte_t* p        = a.alloc(size_type(c.request), new_page);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(new_page); // no caller buffer: the first request starts a page
        const ov::Allocator::Page& page = a.current_page();
        EXPECT_EQ(page.base(), p);
        // Used bytes plus bytes left give the whole page, whatever the request took from it.
        EXPECT_EQ(size_t(page.size()) + page.left(), c.page);
        std::memset(p, 1, c.request);
    }
}

TEST(AllocatorTest, SpillsToFilesOnceTheBudgetRefuses)
{
    TempDir const    dir;
    PrefixName const name(dir.file("ws"));
    std::string const f0 = dir.file("ws.000000");
    std::string const f1 = dir.file("ws.000001");
    {
        ov::Allocator a(name, nullptr, 0, 4 * MiB, 64 * MiB);
        bool          new_page = false;
        // Each 1 MiB request exceeds the minimum page and gets a page of its own, so four of them
        // use up the 4 MiB budget exactly.
        for (int i = 0; i < 4; ++i) {
            ov::byte_t* const p = a.alloc(size_type(MiB), new_page);
            ASSERT_TRUE(new_page);
            std::memset(p, i, MiB);
        }
        EXPECT_FALSE(a.file_phase());
        EXPECT_EQ(file_size(f0), -1);

        // The budget is spent: a file page of the disk page size.
        ov::byte_t* p = a.alloc(100, new_page);
        EXPECT_TRUE(new_page);
        EXPECT_TRUE(a.file_phase());
        EXPECT_EQ(file_size(f0), off_t(64 * MiB));
        std::memset(p, 7, 100);

        // Larger than a disk page: a file of exactly the request.
        p = a.alloc(size_type(65 * MiB), new_page);
        EXPECT_TRUE(new_page);
        EXPECT_EQ(file_size(f1), off_t(65 * MiB));
        // Touching the last byte shows that the mapping covers the whole request.
        p[65 * MiB - 1] = 1;

        // Small requests stay on file pages: no way back to the heap.
        p = a.alloc(1, new_page);
        EXPECT_TRUE(new_page);
        EXPECT_EQ(p, a.current_page().base());
        EXPECT_EQ(file_size(dir.file("ws.000002")), off_t(64 * MiB));
        // The initial 1, four heap pages and three file pages make 8.
        EXPECT_EQ(a.count(), 8u);
        EXPECT_EQ(a.size(), 4 * MiB + 100 + 65 * MiB + 1);
    }
    // The files must be gone once the allocator's scope has ended.
    EXPECT_EQ(file_size(f0), -1);
    EXPECT_EQ(file_size(f1), -1);
    EXPECT_EQ(file_size(dir.file("ws.000002")), -1);
}

TEST(AllocatorTest, HeapRefusalSwitchesForGoodEvenIfSmallerRequestsWouldFit)
{
    TempDir const    dir;
    PrefixName const name(dir.file("sp"));
    ov::Allocator    a(name, nullptr, 0, size_type(200 * KiB), size_type(MiB));
    bool             new_page = false;
    ASSERT_NE(a.alloc(size_type(150 * KiB), new_page), nullptr); // heap: 50 KiB left
    ASSERT_NE(a.alloc(size_type(100 * KiB), new_page), nullptr); // refused: file page
    EXPECT_TRUE(a.file_phase());
    EXPECT_EQ(file_size(dir.file("sp.000000")), off_t(MiB));
    // The file page has 1024 - 100 = 924 KiB left, too little for 950 KiB.
    ASSERT_NE(a.alloc(size_type(950 * KiB), new_page), nullptr); // does not fit the page
    EXPECT_TRUE(new_page);
    EXPECT_EQ(file_size(dir.file("sp.000001")), off_t(MiB)); // not the 50 KiB of heap
}

TEST(AllocatorTest, FailedSpillFileIsENOMEMAndReusesItsNumber)
{
    TempDir const     dir;
    std::string const sub = dir.file("later");
    PrefixName const  name(sub + "/f");
    // A zero budget sends the very first request to a file. Its directory does not exist yet, so
    // creating the file fails.
    ov::Allocator     a(name, nullptr, 0, 0, size_type(MiB));
    bool              new_page = false;
    try {
        a.alloc(10, new_page);
        FAIL() << "spill file in a missing directory";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOMEM);
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open file '" + sub + "/f.000000'", 0),
                  0u)
            << e.what();
    }
    // A failed request must leave both totals as they were, so that the caller can try again.
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ov::byte_t* const p = a.alloc(10, new_page);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(new_page);
    // The number is used up only by success: the retry gets 000000 again, not 000001.
    EXPECT_EQ(file_size(sub + "/f.000000"), off_t(MiB));
}

TEST(AllocatorTest, UnmappableSpillFileIsRemovedAndItsNumberReused)
{
    TempDir const     dir;
    PrefixName const  name(dir.file("mf"));
    std::string const f0 = dir.file("mf.000000");
    ov::Allocator     a(name, nullptr, 0, 0, size_type(MiB));
    bool              new_page = false;

    orv_testing::libc_faults.fail_file_maps = true;
    try {
        a.alloc(10, new_page);
        // ADD_FAILURE lets the test run on, whereas FAIL would return here and leave the map fault
        // switched on for later tests.
        ADD_FAILURE() << "spill file mapped";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOMEM);
        // The 12 is the Linux value of ENOMEM, printed as part of the message.
        EXPECT_EQ(std::string(e.what()).rfind("mmap() on '" + f0 + "' failed: 12 (", 0), 0u)
            << e.what();
    }
    orv_testing::libc_faults.fail_file_maps = false;
    EXPECT_EQ(file_size(f0), -1); // created, then removed when it could not be mapped
    EXPECT_EQ(a.count(), 1u);

    ASSERT_NE(a.alloc(10, new_page), nullptr);
    EXPECT_EQ(file_size(f0), off_t(MiB));
}

TEST(AllocatorTest, DefaultBaseName)
{
    std::ostringstream os;
    ov::Allocator::BASE_NAME_DEFAULT.print(os);
    EXPECT_EQ(os.str(), "alloc");
}

} // namespace

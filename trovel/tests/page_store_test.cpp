// Tests of the page store and its pages: file names, page sizes, carving and resizing
// buffers, the keep limits, removal of idle pages by the removal thread, the destructor's
// report, and a removal thread that cannot be started.

#include "trovel_page.hpp"
#include "trovel_page_store.hpp"

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "pfs_test_callback.hpp"
#include "support/store_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace trovel;
using orv_testing::LogCapture;
using orv_testing::PfsRecorder;
using orv_testing::TempDir;
using trovel_testing::file_exists;
using trovel_testing::file_size;

constexpr size_t PAGE = 4096;

Page* page_of(void* ptr) { return static_cast<Page*>(ptr2BH(ptr)->ctx); }

size_t removals(const std::vector<orv_testing::PfsCall>& calls, xelt_pfs_instr_ops_t op)
{
    size_t n = 0;
    for (const auto& c : calls) {
        if (c.type == XELT_PFS_INSTR_TYPE_THREAD &&
            c.tag == XELT_PFS_INSTR_TAG_TROVEL_REMOVEFILE_THREAD && c.op == op)
            ++n;
    }
    return n;
}

// Waits until `n` removal threads have finished (each removes its file before).
bool wait_removals(const PfsRecorder& rec, size_t n)
{
    return rec.wait_for(
        [n](const std::vector<orv_testing::PfsCall>& calls) {
            return removals(calls, XELT_PFS_INSTR_OPS_DESTROY) >= n;
        },
        std::chrono::seconds(10));
}

std::string page_name(const TempDir& dir, int n)
{
    std::ostringstream os;
    os << dir.path() << "/trovel.page." << std::setw(6) << std::setfill('0') << n;
    return os.str();
}

class PageStoreTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(PageStoreTest, FileNamesFollowTheDirectoryAndTheCounter)
{
    for (const std::string& d : {dir_.path(), dir_.path() + "/"}) {
        PageStore ps(d, 0, PAGE, 0, true);
        void* const a = ps.malloc(PAGE);     // fills the first page
        void* const b = ps.malloc(48);       // a second one
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(page_name(dir_, 0), page_of(a)->name());
        EXPECT_EQ(page_name(dir_, 1), page_of(b)->name());
        EXPECT_EQ(2U, ps.count());
        ps.discard(ptr2BH(a));
        ps.discard(ptr2BH(b));
    }

    // No directory: relative to the working directory.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
    {
        PageStore ps("", 0, PAGE, 0, true);
        void* const a = ps.malloc(48);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ("trovel.page.000000", page_of(a)->name());
        EXPECT_TRUE(file_exists(dir_.path() + "/trovel.page.000000"));
        ps.discard(ptr2BH(a));
    }
    ASSERT_EQ(0, ::chdir(cwd));
}

TEST_F(PageStoreTest, BuffersCarriedFreshHeadersAndPagesGrowToTheRequest)
{
    PageStore ps(dir_.path(), 0, PAGE, 0, true);

    void* const big = ps.malloc(2 * PAGE);
    ASSERT_NE(nullptr, big);
    BufferHeader* const bh = ptr2BH(big);
    EXPECT_EQ(SEQNO_NONE, bh->seqno_g);
    EXPECT_EQ(SEQNO_ILL, bh->seqno_d);
    EXPECT_EQ(2 * PAGE, bh->size);
    EXPECT_EQ(0U, bh->flags);
    EXPECT_EQ(BUFFER_IN_PAGE, bh->store);
    Page* const first = page_of(big);
    EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(bh->ctx));
    EXPECT_EQ(&ps, PageStore::page_store(first));
    EXPECT_EQ(2 * PAGE, first->size());
    EXPECT_EQ(off_t(2 * PAGE), trovel_testing::file_size(first->name()));

    // The page is full after that one buffer.
    void* const small = ps.malloc(48);
    ASSERT_NE(nullptr, small);
    Page* const second = page_of(small);
    EXPECT_NE(first, second);
    EXPECT_EQ(PAGE, second->size());
    EXPECT_EQ(2U, ps.total_pages());
    EXPECT_EQ(3 * PAGE, ps.total_size());
    EXPECT_EQ(2 * PAGE + 48, ps.allocated_pool_size());

    // A buffer that does not fit the current page opens a new one, although the first
    // page would have had room for it once its buffer is gone.
    void* const rest = ps.malloc(PAGE - 48);
    EXPECT_EQ(second, page_of(rest));
    void* const third = ps.malloc(48);
    EXPECT_NE(second, page_of(third));
    EXPECT_EQ(3U, ps.count());

    for (void* p : {big, small, rest, third}) ps.discard(ptr2BH(p));
}

TEST_F(PageStoreTest, Realloc)
{
    struct Case {
        const char* what;
        size_t      first;   // sizes of two buffers in one 4 KiB page (second may be 0)
        size_t      second;
        bool        last;    // resize the page's last buffer (else the first)
        size_t      to;
        const char* where;   // "same", "page" (moved within), "new" (new page)
        size_t      hdr;     // header size afterwards
    };
    Case const cases[] = {
        {"last shrinks in place", 1024, 0, true, 512, "same", 512},
        {"last grows within space", 1024, 0, true, PAGE - 8, "same", PAGE - 8},
        {"last grows by all the space", 1024, 0, true, PAGE, "new", PAGE},
        {"inner grows within page", 512, 512, false, 1024, "page", 1024},
        {"inner grows past page", 2048, 1024, false, 2048 + 1024, "new", 3072},
        {"inner shrinks: unchanged", 1024, 1024, false, 512, "same", 1024},
    };
    for (const Case& c : cases) {
        // A byte limit far above what is used keeps idle pages for the checks below.
        PageStore ps(dir_.path(), size_t(1) << 30, PAGE, 0, false);
        void* const a = ps.malloc(c.first);
        void* const b = c.second ? ps.malloc(c.second) : nullptr;
        void* const target = c.last ? (b ? b : a) : a;
        Page* const page = page_of(target);
        std::memset(target, 'x', ptr2BH(target)->size - sizeof(BufferHeader));

        void* const r = ps.realloc(target, c.to);
        ASSERT_NE(nullptr, r) << c.what;
        std::string const where(c.where);
        if (where == "same") {
            EXPECT_EQ(target, r) << c.what;
        } else if (where == "page") {
            EXPECT_NE(target, r) << c.what;
            EXPECT_EQ(page, page_of(r)) << c.what;
        } else {
            EXPECT_NE(page, page_of(r)) << c.what;
        }
        EXPECT_EQ(c.hdr, ptr2BH(r)->size) << c.what;
        size_t const kept = std::min(c.first, c.to) - sizeof(BufferHeader);
        EXPECT_EQ(std::string(kept, 'x'), std::string(static_cast<char*>(r), kept)) << c.what;

        // Whatever moved, the old page counts one buffer fewer for it.
        size_t const live = b ? 2 : 1;
        if (where == "new") {
            EXPECT_EQ(live - 1, page->used()) << c.what;
        } else {
            EXPECT_EQ(live, page->used()) << c.what;
        }
        ps.discard(ptr2BH(r));
        if (b && target != b) ps.discard(ptr2BH(b));
        if (b && target == b) ps.discard(ptr2BH(a));
        ps.reset();
        EXPECT_EQ(0U, ps.total_pages()) << c.what;
    }
}

TEST_F(PageStoreTest, FreeChangesNothing)
{
    PageStore ps(dir_.path(), 0, PAGE, 0, false);
    void* const a = ps.malloc(48);
    ps.free(ptr2BH(a));
    EXPECT_EQ(1U, page_of(a)->used());
    EXPECT_EQ(1U, ps.total_pages());
    ps.discard(ptr2BH(a));
    EXPECT_EQ(0U, ps.total_pages());
}

// Pages of PAGE bytes, each holding one buffer: all buffers handed back, oldest first,
// except those marked held; then the pages left are counted.
TEST_F(PageStoreTest, KeepLimits)
{
    struct Case {
        const char* what;
        size_t      keep_size;
        bool        keep_flag;
        size_t      runtime_count; // set_keep_count after construction, 0: none
        int         pages;
        int         held;          // index of a buffer kept, -1: none
        size_t      left;
    };
    Case const cases[] = {
        {"no limits: every idle page goes", 0, false, 0, 3, -1, 0},
        {"count flag keeps the last page", 0, true, 0, 3, -1, 1},
        {"run-time count of six keeps six", 0, true, 6, 8, -1, 6},
        {"byte limit keeps what fits", 2 * PAGE, false, 0, 5, -1, 2},
        {"an older page in use keeps the ones behind it", 0, false, 0, 3, 0, 3},
        {"idle pages ahead of a used one go", 0, false, 0, 3, 2, 1},
    };
    for (const Case& c : cases) {
        PfsRecorder rec;
        size_t deleted = 0;
        {
            PageStore ps(dir_.path(), c.keep_size, PAGE, 0, c.keep_flag);
            if (c.runtime_count) ps.set_keep_count(c.runtime_count);
            std::vector<void*> bufs;
            for (int i = 0; i < c.pages; ++i) bufs.push_back(ps.malloc(PAGE));
            for (int i = 0; i < c.pages; ++i) {
                if (i != c.held) ps.discard(ptr2BH(bufs[i]));
            }
            EXPECT_EQ(c.left, ps.total_pages()) << c.what;
            EXPECT_EQ(c.left * PAGE, ps.total_size()) << c.what;
            deleted = size_t(c.pages) - c.left;
            ASSERT_TRUE(wait_removals(rec, deleted)) << c.what;
            if (c.held >= 0) ps.discard(ptr2BH(bufs[c.held]));
        }
        // The files of deleted pages are gone; the destructor removed the rest.
        for (int i = 0; i < c.pages; ++i) {
            EXPECT_FALSE(file_exists(page_name(dir_, i))) << c.what << " page " << i;
        }
    }
}

TEST_F(PageStoreTest, LoweredLimitsApplyAtOnce)
{
    PageStore ps(dir_.path(), 0, PAGE, 0, true);
    ps.set_keep_count(6);
    std::vector<void*> bufs;
    for (int i = 0; i < 6; ++i) bufs.push_back(ps.malloc(PAGE));
    for (void* p : bufs) ps.discard(ptr2BH(p));
    EXPECT_EQ(6U, ps.total_pages());

    ps.set_keep_count(2);
    EXPECT_EQ(2U, ps.total_pages());
    ps.set_keep_size(PAGE);
    EXPECT_EQ(1U, ps.total_pages());
    EXPECT_TRUE(file_exists(page_name(dir_, 5))); // the newest stays

    ps.reset(); // whatever the limits
    EXPECT_EQ(0U, ps.total_pages());
    EXPECT_EQ(0U, ps.total_size());
}

TEST_F(PageStoreTest, RemovalThreadIsInstrumentedAndLogs)
{
    PfsRecorder rec;
    LogCapture  cap;
    std::string name;
    {
        PageStore ps(dir_.path(), 0, PAGE, 0, false);
        void* const a = ps.malloc(48);
        name = page_of(a)->name();
        EXPECT_TRUE(cap.contains("Created page " + name + " of size 4096 bytes"));
        ps.discard(ptr2BH(a));
        ASSERT_TRUE(wait_removals(rec, 1));
        EXPECT_FALSE(file_exists(name));
        EXPECT_TRUE(cap.contains("Deleted page " + name));
    }
    auto const calls = rec.calls();
    EXPECT_EQ(1U, removals(calls, XELT_PFS_INSTR_OPS_INIT));
    EXPECT_EQ(1U, removals(calls, XELT_PFS_INSTR_OPS_DESTROY));
}

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(PageStoreTest, UnstartableRemovalThreadRemovesTheFileInPlace)
{
    LogCapture cap;
    // A byte limit of one page keeps an idle page until a second one is made, so the
    // deletion runs inside an allocation.
    PageStore ps(dir_.path(), PAGE, PAGE, 0, false, refuse_thread);
    void* const a = ps.malloc(PAGE);
    std::string const first = page_of(a)->name();
    ps.discard(ptr2BH(a));
    EXPECT_EQ(1U, ps.total_pages());

    void* b = nullptr;
    EXPECT_NO_THROW(b = ps.malloc(PAGE));
    ASSERT_NE(nullptr, b);
    std::memset(b, 'y', PAGE - sizeof(BufferHeader));
    EXPECT_EQ(1U, ps.total_pages());
    EXPECT_FALSE(file_exists(first));
    EXPECT_TRUE(cap.contains("Failed to create page file deletion thread"));
    EXPECT_TRUE(cap.contains("Deleted page " + first));

    // Giving back also deletes without throwing.
    ps.set_keep_size(0);
    std::string const second = page_of(b)->name();
    EXPECT_NO_THROW(ps.discard(ptr2BH(b)));
    EXPECT_EQ(0U, ps.total_pages());
    EXPECT_FALSE(file_exists(second));
}

// Pages that fill up and are replaced come back: the first one deleted (by the count
// limit of one) has its file renamed to the next page's name, by the removal thread, and
// is that next page, its memory kept.  Only one is kept that way; a page of another size
// does not take it; the files of every deleted page go, the kept one's with the store.
TEST_F(PageStoreTest, DeletedFullPagesAreRecycledUnderTheNextName)
{
    PfsRecorder rec;
    LogCapture  cap;
    {
        PageStore   ps(dir_.path(), 0, PAGE, 0, true);
        void* const a = ps.malloc(PAGE);            // page 0, full
        void* const b = ps.malloc(PAGE);            // page 1
        Page* const first = page_of(a);
        ps.discard(ptr2BH(a));                      // page 0 goes, kept for recycling
        ASSERT_TRUE(wait_removals(rec, 1));
        EXPECT_EQ(1U, ps.total_pages());
        EXPECT_EQ(PAGE, ps.total_size());
        EXPECT_FALSE(file_exists(page_name(dir_, 0)));
        EXPECT_TRUE(cap.contains("Deleted page " + page_name(dir_, 0)));

        void* const c = ps.malloc(PAGE - sizeof(BufferHeader)); // page 2: page 0 again
        EXPECT_EQ(first, page_of(c));
        EXPECT_EQ(a, c);
        EXPECT_EQ(page_name(dir_, 2), page_of(c)->name());
        EXPECT_TRUE(cap.contains("Created page " + page_name(dir_, 2) + " of size 4096 bytes"));
        EXPECT_TRUE(file_exists(page_name(dir_, 2)));
        EXPECT_EQ(off_t(PAGE), file_size(page_name(dir_, 2)));
        EXPECT_EQ(3U, ps.count());
        EXPECT_EQ(2U, ps.total_pages());
        // A new page starts over: one buffer, its high-water mark from this buffer only.
        EXPECT_EQ(1U, page_of(c)->used());
        EXPECT_EQ(PAGE - sizeof(BufferHeader), page_of(c)->allocated_pool_size());
        std::memset(c, 'c', PAGE - 2 * sizeof(BufferHeader));

        ps.discard(ptr2BH(b));                      // page 1 goes, kept (page 3's name)
        ASSERT_TRUE(wait_removals(rec, 2));
        EXPECT_FALSE(file_exists(page_name(dir_, 1)));
        EXPECT_TRUE(file_exists(page_name(dir_, 3)));

        // A larger request gets a page of its own size, under the next name, which the
        // kept file had taken: it is resized, not left over.
        void* const d = ps.malloc(2 * PAGE);
        EXPECT_EQ(2 * PAGE, page_of(d)->size());
        EXPECT_EQ(page_name(dir_, 3), page_of(d)->name());
        EXPECT_EQ(off_t(2 * PAGE), file_size(page_name(dir_, 3)));
        ps.discard(ptr2BH(c));
        ps.discard(ptr2BH(d));
    }
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(file_exists(page_name(dir_, i))) << i;
}

TEST_F(PageStoreTest, DestructorReportsPagesInUseAndLeavesThem)
{
    LogCapture cap;
    void*      held = nullptr;
    std::string name;
    {
        PageStore ps(dir_.path(), 0, PAGE, PageStore::DEBUG, false);
        void* const gone = ps.malloc(PAGE);
        held = ps.malloc(104);
        name = page_of(held)->name();
        ps.discard(ptr2BH(gone));
    }
    EXPECT_TRUE(cap.contains(
        "Could not delete 1 page files: some buffers are still \"mmapped\"."));
    EXPECT_TRUE(cap.contains("page file: " + name + ", size: 4096, used: 1\noff: 0, addr: "));
    EXPECT_FALSE(file_exists(page_name(dir_, 0)));
    EXPECT_TRUE(file_exists(name));
    // Still mapped: the holder can use its buffer, and owns the page now.
    std::memset(held, 'z', 104 - sizeof(BufferHeader));
    delete page_of(held);
    EXPECT_TRUE(file_exists(name));
}

TEST_F(PageStoreTest, PagePrintsItsBuffersInDebugMode)
{
    PageStore ps(dir_.path(), 0, PAGE, 0, false);
    std::vector<void*> b;
    for (int i = 0; i < 5; ++i) b.push_back(ps.malloc(64));
    Page* const page = page_of(b[0]);
    // 0 held, 1 and 2 released, 3 held, 4 (the last) released
    for (int i : {1, 2, 4}) BH_release(ptr2BH(b[i]));

    std::ostringstream plain;
    plain << *page;
    EXPECT_EQ("page file: " + page->name() + ", size: 4096, used: 5", plain.str());

    ps.set_debug(-1);
    std::ostringstream dbg;
    dbg << *page;
    std::ostringstream want;
    want << "page file: " << page->name() << ", size: 4096, used: 5"
         << "\noff: 0, " << ptr2BH(b[0]) << "\n..."
         << "\noff: 192, " << ptr2BH(b[3]);
    EXPECT_EQ(want.str(), dbg.str());

    for (void* p : b) ps.discard(ptr2BH(p));
}

TEST_F(PageStoreTest, PageCreationFailureLeavesTheStoreUnchanged)
{
    LogCapture cap;
    PageStore ps(dir_.path() + "/missing", 0, PAGE, 0, false);
    EXPECT_EQ(nullptr, ps.malloc(48));
    EXPECT_TRUE(cap.contains("Cannot create new cache page: "));
    EXPECT_EQ(0U, ps.count());
    EXPECT_EQ(0U, ps.total_pages());
}

TEST_F(PageStoreTest, PageSizesOfFourGiBAreRefused)
{
    for (size_t bad : {size_t(1) << 32, size_t(-1), size_t(-4096)}) {
        try {
            PageStore ps(dir_.path(), 0, bad, 0, false);
            ADD_FAILURE() << bad << " accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno());
        }
    }

    PageStore ps(dir_.path(), 0, PAGE, 0, false);
    EXPECT_THROW(ps.set_page_size(size_t(1) << 32), ov::Exception);
    void* const a = ps.malloc(48);
    EXPECT_EQ(PAGE, page_of(a)->size()); // unchanged
    ps.discard(ptr2BH(a));

    // A new page size affects only pages made afterwards.
    void* const b = ps.malloc(48);
    ps.set_page_size(2 * PAGE);
    void* const c = ps.malloc(PAGE);
    EXPECT_EQ(PAGE, page_of(b)->size());
    EXPECT_EQ(2 * PAGE, page_of(c)->size());
    ps.discard(ptr2BH(b));
    ps.discard(ptr2BH(c));
}

TEST(PageDeathTest, ResetOfAPageInUseAborts)
{
    TempDir dir;
    EXPECT_DEATH(
        {
            Page page(nullptr, dir.file("p"), PAGE, 0);
            page.malloc(48);
            page.reset();
        },
        "Attempt to reset a page '.*' used by 1 buffers. Aborting.");
}

} // namespace

// Tests of ov::MMap: a shared map that writes through to the file, range flushes
// widened to whole pages, advice failures that only warn, and unmapping once.
//
// msync and posix_madvise are interposed in this executable only (the shared libc
// interposer), to see the ranges flushed and to make the advice fail.

#include "ov_mmap.hpp"

#include "libc_interposer.hpp"
#include "log_capture.hpp"
#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_fdesc.hpp"
#include "ov_log.h"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <memory>
#include <string>

namespace {

using orv_testing::LogCapture;
using orv_testing::libc_faults;
using orv_testing::TempDir;

// Sizes and offsets below are multiples of the real page size, so the expected flush ranges in the
// range test hold whatever that size is.
size_t const P = ov_page_size();

// Formats an address through an output stream, so that it can be compared with the addresses found
// in log lines and exception texts.
std::string ptr_text(const void* p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

class MMapTest : public ::testing::Test {
protected:
    // The interposer state is global to the executable. Without the reset, an error set for
    // madvise in one test would also hit the maps of the next.
    void TearDown() override { libc_faults.reset(); }
    TempDir dir_;
};

TEST_F(MMapTest, SparseFileReadsAsZerosAndWritesReachTheFile)
{
    std::string const  path = dir_.file("map");
    ov::FileDescriptor fd(path, 4 * P, false, false);
    ov::MMap           map(fd, true);
    ASSERT_TRUE(map.mapped);
    ASSERT_EQ(map.size, 4 * P);
    const unsigned char* const bytes = static_cast<const unsigned char*>(map.ptr);
    // Nothing has been written to the new file, so its whole length must read as zeros. The assert
    // ends the loop at the first bad byte.
    for (size_t i = 0; i < map.size; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    std::memcpy(static_cast<char*>(map.ptr) + P + 3, "hello", 5);
    map.sync();
    char buf[5] = {};
    // Reading through the descriptor instead of the map shows that the bytes are in the file; a
    // private mapping would leave zeros here.
    ASSERT_EQ(::pread(fd.get(), buf, 5, off_t(P + 3)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Dropping the pages of a shared file map must lose nothing, as the next access takes them
    // from the file again.
    map.dont_need();
    EXPECT_EQ(std::memcmp(static_cast<char*>(map.ptr) + P + 3, "hello", 5), 0);
}

TEST_F(MMapTest, RangeSyncCoversWholePages)
{
    std::string const  path = dir_.file("range");
    ov::FileDescriptor fd(path, 4 * P, false, false);
    ov::MMap           map(fd, false);
    char* const        base = static_cast<char*>(map.ptr);

    // The first two fields are the range asked for, the last two the range that msync must
    // receive.
    struct Case {
        size_t offset, length, want_start, want_len;
    };
    // The start moves down to its page and the length grows by the same amount, so the end stays
    // put. For P + 100 and 10 bytes, the start drops by 100 and the length becomes 110. Two bytes
    // from 2P - 1 straddle a boundary: P - 1 + 2 gives P + 1.
    const Case cases[] = {
        {P + 100, 10, P, 110},
        {P, 10, P, 10},
        {2 * P - 1, 2, P, P + 1},
        {0, 4 * P, 0, 4 * P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        map.sync(base + c.offset, c.length);
        EXPECT_EQ(libc_faults.msync_addr.load(), reinterpret_cast<uintptr_t>(base + c.want_start));
        EXPECT_EQ(libc_faults.msync_len.load(), c.want_len);
    }
    map.sync();
    EXPECT_EQ(libc_faults.msync_addr.load(), reinterpret_cast<uintptr_t>(base));
    EXPECT_EQ(libc_faults.msync_len.load(), 4 * P);

    // Once unmapped, the kernel refuses the range.
    map.unmap();
    try {
        // The address is used as a mere number now. The message must name base, not base + 100,
        // because the start is rounded down before the call.
        map.sync(base + 100, 1);
        FAIL() << "msync of an unmapped range did not fail";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOMEM);
        EXPECT_EQ(std::string(e.what()).rfind("msync(" + ptr_text(base), 0), 0u) << e.what();
    }
}

TEST_F(MMapTest, FailedAdviceOnlyWarns)
{
    std::string const  path = dir_.file("advice");
    ov::FileDescriptor fd(path, P, false, false);
    LogCapture         log;
    // Must be set before the map is built, because the constructor already gives the first two
    // pieces of advice.
    libc_faults.madvise_err = EINVAL;
    ov::MMap map(fd, true);
    EXPECT_TRUE(log.contains("Failed to set MADV_DONTFORK on " + path + ": 22 (Invalid argument)"));
    EXPECT_TRUE(
        log.contains("Failed to set MADV_SEQUENTIAL on " + path + ": 22 (Invalid argument)"));
    map.dont_need();
    EXPECT_TRUE(log.contains("Failed to set MADV_DONTNEED on " + ptr_text(map.ptr) +
                             ": 22 (Invalid argument)"));
    static_cast<char*>(map.ptr)[0] = 'x'; // the map is usable without the advice
    EXPECT_EQ(static_cast<char*>(map.ptr)[0], 'x');
}

TEST_F(MMapTest, UnmapOnceThenDestructorDoesNothing)
{
    std::string const  path = dir_.file("unmap");
    ov::FileDescriptor fd(path, P, false, false);
    LogCapture         log;
    ov_conf_debug_on();
    {
        ov::MMap map(fd, false);
        // Keeps the address for the log check, so the test does not depend on what map.ptr holds
        // after the unmap.
        void* const p = map.ptr;
        map.unmap();
        EXPECT_FALSE(map.mapped);
        EXPECT_TRUE(log.contains("Memory unmapped: " + ptr_text(p) + " (4096 bytes)"));
        // Empties the log so that the checks after the block see just what the destructor writes.
        log.clear();
    }
    ov_conf_debug_off();
    EXPECT_FALSE(log.contains("Memory unmapped"));
    EXPECT_FALSE(log.contains("munmap("));
}

TEST_F(MMapTest, MapOfEmptyFileFails)
{
    std::string const  path = dir_.file("empty");
    // A mapping of length zero is refused with EINVAL (22), so the constructor has to throw and
    // leave no map behind.
    ov::FileDescriptor fd(path, 0, false, false);
    try {
        ov::MMap map(fd, false);
        FAIL() << "mapped an empty file";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EINVAL);
        EXPECT_EQ(std::string(e.what()).rfind("mmap() on '" + path + "' failed: 22 (", 0), 0u)
            << e.what();
    }
}

TEST_F(MMapTest, MapOutlivesClosedAndRemovedFile)
{
    std::string const path = dir_.file("gone");
    // Held by pointer so that the descriptor can be closed while the map is still alive.
    auto fd  = std::make_unique<ov::FileDescriptor>(path, P, false, false);
    ov::MMap map(*fd, false);
    fd->unlink();
    fd.reset();
    // Touches the last mapped byte after both the name and the descriptor are gone; the mapping
    // itself keeps the file's pages alive.
    static_cast<char*>(map.ptr)[P - 1] = 'z';
    EXPECT_EQ(static_cast<char*>(map.ptr)[P - 1], 'z');
}

} // namespace

// Tests of ov::FileDescriptor: creation at a size, free-space refusal, preallocation by
// writing, flushing on close, and that a failed constructor leaves nothing behind.
//
// posix_fallocate, fsync, write and statvfs are interposed in this executable only (the
// shared libc interposer), so that a test can make them fail and see the order of the
// calls on the file.

#include "ov_fdesc.hpp"

#include "libc_interposer.hpp"
#include "log_capture.hpp"
#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using orv_testing::LogCapture;
// The fault switches and the call record are shared by the whole executable, so a setting lasts
// until a test or the fixture resets it.
orv_testing::LibcFaults& faults = orv_testing::libc_faults;
using orv_testing::TempDir;

// Taken from the running system. Tests that spell out byte counts or offsets first assert that it
// is 4096.
size_t const P = ov_page_size();

// Counts the descriptors this process has open. The one used to read the directory is counted too,
// but it is in both the earlier and the later count, so comparing two results still shows a leak.
size_t open_fds()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 when the path cannot be examined, which no real file size can equal.
off_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A file of `len` bytes whose byte i is (i * 7 + 1) & 0xFF, never 0.
void make_file(const std::string& path, size_t len)
{
    std::vector<unsigned char> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 1) & 0xFF);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A fatal assertion in a helper returns from the helper and not from the test that called it.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), len, 0), static_cast<ssize_t>(len));
    ::close(fd);
}

std::vector<unsigned char> read_file(const std::string& path)
{
    // The path must name an existing file, because the length comes from file_size and its -1 is
    // no usable buffer size.
    std::vector<unsigned char> bytes(static_cast<size_t>(file_size(path)));
    int const fd = ::open(path.c_str(), O_RDONLY);
    // The ASSERT macros need a function returning void, so a helper that returns a value has to
    // use EXPECT.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

class FileDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before and after each test, so that neither an earlier test nor one that ended
        // early leaves a fault switched on.
        faults.reset();
        ov_conf_debug_on();
    }
    void TearDown() override
    {
        faults.reset();
        ov_conf_debug_off();
    }
    TempDir dir_;
};

TEST_F(FileDescriptorTest, CreateBringsFileToRequestedSize)
{
    struct Case {
        const char* what;
        long        existing; // length of a file there before, -1 for none
        size_t      size;
        bool        allocate;
        const char* line;     // a log line the call must write
    };
    // Sizes for 4 KiB pages: 3 * P + 1 is 12289, and growing a 100 byte file to 2 * P = 8192
    // leaves 8092 bytes to preallocate. The shrinking case starts at 8192 bytes and ends at 100.
    const Case cases[] = {
        {"no file, size 0", -1, 0, true, "Reusing existing '"},
        {"no file, sparse", -1, 3 * P + 1, false, "Opened file '"},
        {"no file, allocated", -1, 3 * P + 1, true, "Preallocating 12289/12289 bytes in '"},
        {"shorter file, allocated from its end", 100, 2 * P, true,
         "Preallocating 8092/8192 bytes in '"},
        {"shorter file, sparse", 100, 2 * P, false, "Opened file '"},
        {"longer file", long(2 * P), 100, true, "' to 100 bytes."},
        {"same length", 100, 100, false, "Reusing existing '"},
    };
    ASSERT_EQ(P, 4096u) << "the expected lines assume 4 KiB pages";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use one name, so the file of the case before is removed first. For the first
        // case there is none, and the failed unlink does not matter.
        std::string const path = dir_.file("f");
        ::unlink(path.c_str());
        if (c.existing >= 0) make_file(path, size_t(c.existing));
        LogCapture log;
        {
            // Lives in an inner scope so that its destructor has run, and logged the closing line,
            // before the log and the contents are checked.
            ov::FileDescriptor fd(path, c.size, c.allocate, false);
            EXPECT_EQ(fd.size(), off_t(c.size));
            EXPECT_EQ(fd.name(), path);
            EXPECT_GE(fd.get(), 0);
            EXPECT_EQ(file_size(path), off_t(c.size));
        }
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(log.contains("Closed  file '" + path + "'"));
        std::vector<unsigned char> const bytes = read_file(path);
        ASSERT_EQ(bytes.size(), c.size);
        // Bytes up to the smaller of the old and new length must survive and the rest must read as
        // zero. Growing 100 to 8192 keeps 100 bytes, shrinking 8192 to 100 also keeps 100, and a
        // new file keeps none.
        size_t const kept = c.existing < 0 ? 0 : std::min(size_t(c.existing), c.size);
        for (size_t i = 0; i < bytes.size(); ++i) {
            unsigned char const want = i < kept ? (i * 7 + 1) & 0xFF : 0;
            ASSERT_EQ(bytes[i], want) << "byte " << i;
        }
    }
}

TEST_F(FileDescriptorTest, CreatedFileIsSparseWithoutAllocation)
{
    std::string const path = dir_.file("sparse");
    size_t const      size = 64u << 20;
    ov::FileDescriptor fd(path, size, false, false);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(size));
    // st_blocks counts units of 512 bytes whatever the file system's block size. The bound is 8
    // MiB of the 64 MiB, which leaves room for metadata and large blocks.
    EXPECT_LT(st.st_blocks * 512, off_t(size / 8)); // only the last byte was written
}

TEST_F(FileDescriptorTest, OpenExisting)
{
    std::string const path = dir_.file("existing");
    make_file(path, 1234);
    {
        // Opened without a tag or a size: the length is taken from the file and the tag falls back
        // to the record set one.
        ov::FileDescriptor fd(path, false);
        EXPECT_EQ(fd.size(), 1234);
        EXPECT_EQ(fd.tag(), XELT_PFS_INSTR_TAG_RECORDSET_FILE);
    }
    {
        ov::FileDescriptor fd(path, XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE, false);
        EXPECT_EQ(fd.size(), 1234);
        EXPECT_EQ(fd.tag(), XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE);
    }
    // This constructor takes a size, so the same 1234 byte file is grown to 4096.
    ov::FileDescriptor fd(path, XELT_PFS_INSTR_TAG_RINGBUFFER_FILE, 4096, true, true);
    EXPECT_EQ(fd.tag(), XELT_PFS_INSTR_TAG_RINGBUFFER_FILE);
    EXPECT_EQ(fd.size(), 4096);
}

TEST_F(FileDescriptorTest, OpenMissingFileFails)
{
    std::string const path = dir_.file("missing");
    size_t const      fds  = open_fds();
    try {
        ov::FileDescriptor fd(path, false);
        FAIL() << "opened a missing file";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOENT);
        // Compared as a prefix because the location trace follows the message.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open file '" + path +
                                                  "': 2 (No such file or directory)",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(FileDescriptorTest, SizeBeyondFreeSpaceLeavesNothingBehind)
{
    // 2^60 bytes, far more than the free space of an ordinary test machine, so the request is
    // refused without any injected fault.
    size_t const huge = size_t(1) << 60;
    struct Case {
        const char* what;
        long        existing;
    };
    for (const Case& c : {Case{"new file", -1}, Case{"shorter file", 100}}) {
        SCOPED_TRACE(c.what);
        std::string const path = dir_.file("nospace");
        ::unlink(path.c_str());
        if (c.existing >= 0) make_file(path, size_t(c.existing));
        size_t const fds = open_fds();
        // Both rounds use the same path, so the second one also depends on the first having left
        // the file, or its absence, as it was.
        for (bool allocate : {false, true}) {
            try {
                ov::FileDescriptor fd(path, huge, allocate, true);
                FAIL() << "created a file larger than the file system";
            } catch (const ov::Exception& e) {
                EXPECT_EQ(e.get_errno(), ENOSPC);
                std::string const head = "Requested size " + std::to_string(huge) + " for '" +
                                         path + "' exceeds available storage space ";
                EXPECT_EQ(std::string(e.what()).rfind(head, 0), 0u) << e.what();
            }
            EXPECT_EQ(open_fds(), fds);
            if (c.existing < 0) {
                EXPECT_FALSE(exists(path));
            } else {
                // The refusal has to come before the file is resized; otherwise an existing file
                // would keep a new length after the exception.
                ASSERT_EQ(file_size(path), c.existing);
                std::vector<unsigned char> const bytes = read_file(path);
                for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], (i * 7 + 1) & 0xFF);
            }
        }
    }
}

TEST_F(FileDescriptorTest, PreallocationFallsBackToWritingOneBytePerPage)
{
    ASSERT_EQ(P, 4096u);
    // With either error the constructor is expected to go on and write the file itself. EIO, used
    // in the next test, ends in an exception instead.
    for (int err : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(err);
        std::string const path = dir_.file("fallback");
        ::unlink(path.c_str());
        LogCapture log;
        faults.fallocate_err = err;
        faults.record        = true;
        {
            ov::FileDescriptor fd(path, 3 * P + 1, true, false);
            // One byte at the end of each full page, then the last byte of the file, touches all
            // pages of 12289 bytes: 4095, 8191 and 12287 end the three full pages and 12288 is the
            // single byte after them. The record is taken before the destructor runs, so the fsync
            // belongs to the constructor although flushing on close is off.
            std::vector<std::string> const want = {"write 1@4095", "write 1@8191",
                                                   "write 1@12287", "write 1@12288", "fsync"};
            EXPECT_EQ(faults.take(), want);
        }
        faults.reset();
        EXPECT_EQ(file_size(path), off_t(3 * P + 1));
        bool info = false;
        for (const auto& l : log.lines()) {
            if (l.first == OV_LOG_INFO &&
                l.second.find("Preallocating 12289/12289 bytes in '" + path + "'...") !=
                    std::string::npos) {
                info = true;
            }
        }
        EXPECT_TRUE(info);
    }
}

TEST_F(FileDescriptorTest, FailureAfterOpenClosesAndRemovesWhatItCreated)
{
    std::string const path = dir_.file("prealloc");
    size_t const      fds  = open_fds();

    // C++ runs no destructor for an object whose constructor threw, so the constructor itself must
    // close the descriptor and remove a file it created.
    faults.fallocate_err = EIO;
    try {
        ov::FileDescriptor fd(path, 2 * P, true, true);
        FAIL() << "preallocation failure not reported";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EIO);
        EXPECT_EQ(std::string(e.what()).rfind("File preallocation failed: 5 (", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(exists(path));

    // A file that was there before keeps its name and contents.
    make_file(path, 100);
    // The EIO fault set above is still active here.
    EXPECT_THROW(ov::FileDescriptor(path, 2 * P, true, true), ov::Exception);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(file_size(path), 100);

    // Fallback by writing, then the final flush fails.
    ::unlink(path.c_str());
    // Here the fallback has already written to the file when the flush fails, so the cleanup has
    // to remove a file that has reached its full size.
    faults.fallocate_err = EINVAL;
    faults.fsync_err     = EIO;
    try {
        ov::FileDescriptor fd(path, 2 * P, true, false);
        FAIL() << "flush failure not reported";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EIO);
        EXPECT_EQ(std::string(e.what()).rfind("fsync() failed on '" + path + "': 5 (", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(exists(path));
}

TEST_F(FileDescriptorTest, FreeSpaceUnknownProceedsWithWarning)
{
    std::string const path = dir_.file("nostat");
    LogCapture        log;
    // An unknown amount of free space must not block creation: the constructor logs the error and
    // still brings the file to its size.
    faults.statvfs_fail = true;
    ov::FileDescriptor fd(path, P, true, false);
    EXPECT_EQ(file_size(path), off_t(P));
    EXPECT_TRUE(log.contains("statvfs() failed on '" + path +
                             "' partition: 5 (Input/output error). Proceeding anyway."));
}

TEST_F(FileDescriptorTest, DestructorFlushesOnlyWhenAskedAndOnlyLogsFailure)
{
    std::string const path = dir_.file("sync");
    {
        ov::FileDescriptor fd(path, P, false, true);
        // Recording starts after construction, so the list holds just what the destructor calls.
        faults.record = true;
    }
    EXPECT_EQ(faults.take(), std::vector<std::string>{"fsync"});
    {
        ov::FileDescriptor fd(path, P, false, false);
    }
    // The file already has the requested size, so the constructor has nothing to write, and the
    // earlier take() emptied the record. An fsync found here could come only from closing.
    EXPECT_TRUE(faults.take().empty());

    LogCapture log;
    {
        ov::FileDescriptor fd(path, P, false, true);
        // Set after construction so that the flush in the destructor is the one that fails. An
        // exception leaving a destructor would normally terminate the program, so the failure
        // shows up as a log line.
        faults.fsync_err = EIO;
    }
    faults.fsync_err = 0;
    bool error = false;
    for (const auto& l : log.lines()) {
        if (l.first == OV_LOG_ERROR &&
            l.second.find("fsync() failed on '" + path + "': 5 (Input/output error)") !=
                std::string::npos) {
            error = true;
        }
    }
    EXPECT_TRUE(error);
    // The descriptor must still be closed after the failed flush.
    EXPECT_TRUE(log.contains("Closed  file '" + path + "'"));
}

TEST_F(FileDescriptorTest, SyncAndUnlink)
{
    std::string const  path = dir_.file("unlinked");
    ov::FileDescriptor fd(path, P, false, false);
    LogCapture         log;
    fd.sync();
    EXPECT_TRUE(log.contains("Flushing file '" + path + "'"));
    EXPECT_TRUE(log.contains("Flushed file '" + path + "'"));

    // Removing the name leaves the open descriptor valid, as usual on POSIX systems, so the write
    // and the later sync still reach the file.
    fd.unlink();
    EXPECT_FALSE(exists(path));
    char const c = 'x';
    EXPECT_EQ(::pwrite(fd.get(), &c, 1, 10), 1); // still open and usable
    faults.fsync_err = EIO;
    try {
        // Unlike the flush in the destructor, an explicit sync reports failure to its caller by
        // throwing.
        fd.sync();
        FAIL() << "fsync failure not reported";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EIO);
    }
}

} // namespace

// The mapped buffer: heap growth, spilling to "orvmb_XXXXXX" in its directory, growth
// of the file, release, and the failures of each step.
#include "mapped_buffer.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "temp_dir.hpp"

namespace {

constexpr size_t T = 1048576; // the threshold transaction handles use

// The directory is borrowed, so a temporary string must not bind to it.
static_assert(std::is_constructible<orvane::MappedBuffer, const std::string&, size_t>::value,
              "built over a named directory");
static_assert(!std::is_constructible<orvane::MappedBuffer, std::string, size_t>::value &&
                  !std::is_constructible<orvane::MappedBuffer, const char*, size_t>::value,
              "a temporary directory string would dangle");

// Runs each test in a fresh directory of its own as the working directory, and checks
// that the test left no spill file behind.
class MappedBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }

    void TearDown() override
    {
        EXPECT_EQ(spill_files(), std::vector<std::string>{});
        std::filesystem::current_path(old_cwd_);
    }

    // Names of the spill files in the working directory.
    static std::vector<std::string> spill_files()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n.rfind("orvmb_", 0) == 0) names.push_back(n);
        }
        return names;
    }

    static off_t file_size(const std::string& name)
    {
        struct stat st;
        return ::stat(name.c_str(), &st) == 0 ? st.st_size : -1;
    }

    static ov::byte_t pattern(size_t i) { return static_cast<ov::byte_t>(i * 131 + i / 4093); }

    static void fill(orvane::MappedBuffer& b, size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i) b[i] = pattern(i);
    }

    // Index of the first byte below n that lost its value, or n.
    static size_t first_bad(const orvane::MappedBuffer& b, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (b[i] != pattern(i)) return i;
        }
        return n;
    }

    const std::string           cwd_ = ".";
    orv_testing::TempDir        dir_;
    std::filesystem::path       old_cwd_;
};

TEST_F(MappedBufferTest, GrowsOnTheHeapThenInTheFileKeepingItsBytes)
{
    struct Step {
        size_t n;        // resize to
        size_t capacity; // expected afterwards
        bool   in_file;
    };
    const Step steps[] = {
        {0, 0, false},
        {100, 200, false},
        {100, 200, false},
        {150, 200, false},
        {T / 2 + 1, T, false},
        {T, T, false},
        {T + 1, 2 * T, true},
        {2 * T, 2 * T, true},
        {2 * T + 1, 3 * T, true},
        {10, 3 * T, true}, // shrinking keeps the capacity and the file
        {3 * T, 3 * T, true},
    };

    orvane::MappedBuffer b(cwd_, T);
    EXPECT_EQ(b.data(), nullptr);
    size_t written = 0; // bytes below this hold the pattern
    for (const Step& s : steps) {
        SCOPED_TRACE("resize(" + std::to_string(s.n) + ")");
        b.resize(s.n);
        EXPECT_EQ(b.size(), s.n);
        EXPECT_EQ(b.empty(), s.n == 0);
        EXPECT_EQ(b.capacity(), s.capacity);
        EXPECT_EQ(b.end() - b.begin(), static_cast<ptrdiff_t>(s.n));
        EXPECT_EQ(b.data(), b.begin());
        if (s.capacity == 0) {
            EXPECT_EQ(b.data(), nullptr);
        }

        const std::vector<std::string> files = spill_files();
        ASSERT_EQ(files.size(), s.in_file ? 1u : 0u);
        if (s.in_file) {
            EXPECT_EQ(file_size(files[0]), static_cast<off_t>(s.capacity));
        }

        if (s.n < written) written = s.n;
        ASSERT_EQ(first_bad(b, written), written);
        fill(b, written, s.n);
        written = s.n;
    }
}

TEST_F(MappedBufferTest, ClearAndDestructionRemoveTheFile)
{
    {
        orvane::MappedBuffer b(cwd_, T);
        b.clear(); // empty stays empty
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.capacity(), 0u);

        b.resize(T + 1);
        const std::vector<std::string> first = spill_files();
        ASSERT_EQ(first.size(), 1u);

        b.clear();
        EXPECT_EQ(spill_files(), std::vector<std::string>{});
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(b.data(), nullptr);

        // Small again: back on the heap.
        b.resize(10);
        EXPECT_EQ(b.capacity(), 20u);
        EXPECT_EQ(spill_files(), std::vector<std::string>{});

        // The next spill makes a new file.
        fill(b, 0, 10);
        b.resize(3 * T);
        EXPECT_EQ(spill_files().size(), 1u);
        EXPECT_EQ(first_bad(b, 10), 10u);
    }
    // Destruction removed it (TearDown checks too).
    EXPECT_EQ(spill_files(), std::vector<std::string>{});
}

TEST_F(MappedBufferTest, DestructionReportsTheFileSizeAtDebugLevel)
{
    orv_testing::LogCapture cap;
    ov_conf_debug_on();
    {
        orvane::MappedBuffer b(cwd_, T);
        b.resize(T + 1);
    }
    {
        orvane::MappedBuffer heap_only(cwd_, T);
        heap_only.resize(T);
    }
    ov_conf_debug_off();
    EXPECT_TRUE(cap.contains("file size " + std::to_string(2 * T)));
    int reports = 0;
    for (const auto& l : cap.lines()) {
        if (l.second.find("file size ") != std::string::npos) {
            ++reports;
            EXPECT_EQ(l.first, OV_LOG_DEBUG);
        }
    }
    EXPECT_EQ(reports, 1);
}

TEST_F(MappedBufferTest, SpillIntoMissingDirectoryKeepsTheHeapBytes)
{
    const std::string missing = "./no/such/dir";
    orvane::MappedBuffer b(missing, 4096);
    b.resize(3000);
    fill(b, 0, 3000);
    try {
        b.resize(5000);
        FAIL() << "spilled into a missing directory";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind(
                      "mkstemp(./no/such/dir/orvmb_XXXXXX) failed: 2 (No such file or "
                      "directory)",
                      0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(b.size(), 3000u);
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(first_bad(b, 3000), 3000u);
}

TEST_F(MappedBufferTest, SizesBeyondAFileOffsetAreRefused)
{
    const size_t max = std::numeric_limits<size_t>::max();
    const size_t sizes[] = {
        max,                                 // n + threshold wraps
        max - T + 1,                         // the same, by one byte
        static_cast<size_t>(1) << 63,        // capacity above the largest off_t
        (static_cast<size_t>(1) << 63) - T,  // rounds up to exactly 2^63
    };
    orvane::MappedBuffer b(cwd_, T);
    b.resize(64);
    fill(b, 0, 64);
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        try {
            b.resize(n);
            ADD_FAILURE() << "accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), EINVAL);
            EXPECT_EQ(std::string(e.what()).rfind("size exceeds maximum of off_t: 22 (", 0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(b.size(), 64u);
        EXPECT_EQ(b.capacity(), 128u);
        EXPECT_EQ(first_bad(b, 64), 64u);
    }
    EXPECT_EQ(spill_files(), std::vector<std::string>{});
}

TEST_F(MappedBufferTest, ZeroThresholdIsRefused)
{
    try {
        orvane::MappedBuffer b(cwd_, 0);
        FAIL() << "constructed";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EINVAL);
    }
}

// Checks that a resize beyond the file-size limit fails with `text` and leaves the
// buffer released and no file behind; returns what went wrong, empty when nothing.
std::string expect_released(orvane::MappedBuffer& b, size_t n, const std::string& text)
{
    std::ostringstream err;
    try {
        b.resize(n);
        err << "resize(" << n << ") succeeded\n";
    } catch (const ov::Exception& e) {
        if (e.get_errno() != EFBIG) err << "errno " << e.get_errno() << "\n";
        if (std::string(e.what()).rfind(text + ": ", 0) != 0) err << "text: " << e.what() << "\n";
    }
    if (b.size() != 0 || b.capacity() != 0 || b.data() != nullptr) err << "not released\n";
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        if (e.path().filename().string().rfind("orvmb_", 0) == 0) {
            err << "left " << e.path() << "\n";
        }
    }
    return err.str();
}

// Runs in a child, where the file-size limit cannot disturb anything else; exits 0
// when every check held and reports the others on standard error.
[[noreturn]] void resize_past_file_size_limit(const std::string& dir)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim = {8192, 8192};
    std::string failures;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) failures += "setrlimit\n";

    // First spill: the new file cannot take 16 KiB.
    orvane::MappedBuffer first(dir, 8192);
    first.resize(8000);
    for (size_t i = 0; i < 8000; ++i) first[i] = 1;
    failures += expect_released(first, 8193, "ftruncate() failed");

    // Growth of a file that holds 8 KiB already.
    orvane::MappedBuffer grown(dir, 4096);
    grown.resize(4097);
    failures += expect_released(grown, 8193, "fruncate() failed");

    // A released buffer is usable again.
    first.resize(100);
    if (first.capacity() != 200) failures += "reuse\n";

    std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

TEST_F(MappedBufferTest, FailedFileResizeReleasesEverything)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(resize_past_file_size_limit(cwd_), ::testing::ExitedWithCode(0), "");
}

} // namespace

/*
 * Checks the exact text and error number of exceptions raised through the throw macros, and what a
 * process prints when it aborts. The exception tests catch the thrown object through a helper and
 * compare its message in order: reason, added context, error number, then trace. The abort tests
 * run in the child process of a death test, so callbacks and limits set there do not reach other
 * tests. The last test checks the backtrace and memory queries.
 */
#include "ov_abort.h"
#include "ov_exception.hpp"

#include <gtest/gtest.h>

#include "expect_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

std::string sys(int err) { return std::strerror(err); }

TEST(OvException, ThrowErrorMessage)
{
    // Assigned on the same source line as the throw below, so both see one __LINE__ value;
    // splitting that line would break the comparison.
    int line = 0;
    ov::Exception const e = orv_testing::thrown([&] {
        line = __LINE__; ov_throw_error(EINVAL) << "Barrier init failed";
    });
    EXPECT_EQ(e.get_errno(), EINVAL);
    // The throw happens inside a lambda, whose function name is operator(), and the trace adds its
    // own pair of parentheses.
    std::string const expect = "Barrier init failed: 22 (" + sys(EINVAL) + ")\n\t at " +
                               __FILE__ + ":operator()():" + std::to_string(line);
    EXPECT_EQ(expect, e.what());
}

TEST(OvException, EmptyThrowErrorStartsWithErrno)
{
    ov::Exception const e = orv_testing::thrown([] { ov_throw_error(EAGAIN); });
    // With no text streamed in, the reason is empty and the message begins at the colon before the
    // error number.
    std::string const head = ": 11 (" + sys(EAGAIN) + ")\n\t at ";
    EXPECT_EQ(0, std::string(e.what()).compare(0, head.size(), head)) << e.what();
}

TEST(OvException, ThrowFatal)
{
    ov::Exception const e = orv_testing::thrown([] { ov_throw_fatal; });
    EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
    EXPECT_EQ(131, e.get_errno());
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(0, std::string(e.what()).rfind(" (FATAL)\n\t at ", 0)) << e.what();
}

TEST(OvException, TraceAppendsLocation)
{
    ov::Exception e("msg", 1);
    e.trace("f.cpp", "g", 0);
    EXPECT_STREQ("msg\n\t at f.cpp:g():0", e.what());
}

TEST(OvException, ContextGoesBeforeTheTraceAndKeepsTheType)
{
    ov::Exception plain("16 > 0", EMSGSIZE);
    plain.add_context("entry 2 of 3");
    EXPECT_STREQ("16 > 0: entry 2 of 3", plain.what());

    ov::Exception traced("msg", 1);
    traced.trace("f.cpp", "g", 0);
    traced.add_context("where");
    EXPECT_STREQ("msg: where\n\t at f.cpp:g():0", traced.what());

    // The reason alone: without the error number ov_throw_error appends, and the trace.
    ov::Exception const thrown = orv_testing::thrown([] { ov_throw_error(EINVAL) << "port 99999"; });
    EXPECT_EQ("port 99999", thrown.reason());
    ov::Exception with_errno = thrown;
    with_errno.add_context("in 'k'");
    EXPECT_EQ(0u, std::string(with_errno.what()).find("port 99999: in 'k': 22 (")) << with_errno.what();
    EXPECT_EQ("16 > 0: entry 2 of 3", plain.reason());

    struct Derived : ov::Exception {
        Derived() : ov::Exception("d", 2) {}
    };
    try {
        try {
            // The context is added through a base reference and the bare throw passes on the same
            // object, so the outer handler still matches Derived and sees the longer message.
            throw Derived();
        } catch (ov::Exception& e) {
            e.add_context("more");
            throw;
        }
    } catch (const Derived& d) {
        EXPECT_STREQ("d: more", d.what());
        EXPECT_EQ(2, d.get_errno());
    }
}

TEST(OvAbortDeathTest, LogsTerminatedAndCallsCallback)
{
    EXPECT_DEATH(
        {
            ov_abort_register_cb([] { fprintf(stderr, "abort callback ran\n"); });
            ov_abort();
        },
        "Terminated\\.\n(.|\n)*abort callback ran");
}

TEST(OvAbortDeathTest, NoCoreFile)
{
    EXPECT_DEATH(
        {
            struct rlimit allow;
            allow.rlim_cur = allow.rlim_max = RLIM_INFINITY;
            setrlimit(RLIMIT_CORE, &allow);
            ov_abort_register_cb([] {
                // The limit is read while the abort is under way, so the expected 0 must already
                // be in force when callbacks run.
                struct rlimit now;
                getrlimit(RLIMIT_CORE, &now);
                fprintf(stderr, "core limit %llu\n", (unsigned long long)now.rlim_cur);
            });
            ov_abort();
        },
        "core limit 0");
}

TEST(OvSystem, BacktraceAndPages)
{
    // Goes in as the largest number of frames wanted and comes back as the number delivered.
    int size = 16;
    char** frames = ov_backtrace(&size);
    ASSERT_NE(frames, nullptr);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, 16);
    // One free releases the whole result; the strings are not freed one by one.
    std::free(frames);

    EXPECT_GT(ov_page_size(), 0u);
    EXPECT_EQ(ov_page_size(), ov_page_size());
    EXPECT_GT(ov_phys_pages(), 0u);
    EXPECT_GT(ov_avphys_pages(), 0u);
}

} // namespace

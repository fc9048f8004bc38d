// The C-interface boundary: every kind of exception, including the lookup markers that
// are not standard exceptions, becomes the interface's failure result; the logging form
// writes one ERROR line with the context.

#include "ov_c_boundary.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "log_capture.hpp"

namespace {

using ov::CaughtException;

// Exercises both forms of ov::c_boundary, which runs a callable and turns an exception into a
// return value. The first test throws one exception of each kind and lets a handler record the
// CaughtException it receives. The second uses the form that takes a context text and a failure
// value, and checks the log with LogCapture.
TEST(CBoundary, EveryKindOfExceptionIsCaughtAndDescribed)
{
    struct Case {
        const char*            name;
        std::function<void()>  thrower;
        CaughtException::Kind  kind;
        int                    err;
        std::string            what_prefix;
        bool                   standard;
    };
    const Case cases[] = {
        {"ov::Exception", [] { ov_throw_error(EPROTO) << "bad frame"; },
         CaughtException::OV_EXCEPTION, EPROTO, "bad frame", true},
        {"NotFound", [] { throw ov::NotFound(); }, CaughtException::NOT_FOUND, ENOENT,
         "not found", false},
        {"NotSet", [] { throw ov::NotSet(); }, CaughtException::NOT_SET, ENODATA, "not set", false},
        {"bad_alloc", [] { throw std::bad_alloc(); }, CaughtException::BAD_ALLOC, ENOMEM, "",
         true},
        {"logic_error", [] { throw std::logic_error("wrong"); }, CaughtException::STD_EXCEPTION,
         EINVAL, "wrong", true},
        {"int", [] { throw 42; }, CaughtException::UNKNOWN, EINVAL, "unknown exception", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0 is an errno that no row expects, so a handler that was not called shows up in the
        // checks below.
        CaughtException seen{CaughtException::UNKNOWN, 0, ""};
        int const       r = ov::c_boundary(
            [&]() -> int {
                c.thrower();
                // Each row throws, so this value would be seen only if an exception had been lost;
                // the handler's -1 tells the two paths apart.
                return 0;
            },
            [&](const CaughtException& e) {
                seen = e;
                return -1;
            });
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.kind, seen.kind);
        EXPECT_EQ(c.err, seen.err);
        // Only the start is compared, since an ov::Exception message goes on after the text given
        // at the throw.
        EXPECT_EQ(0u, seen.what.rfind(c.what_prefix, 0)) << seen.what;
        EXPECT_EQ(c.standard, ov::is_std_exception(seen));
    }
}

TEST(CBoundary, LoggingFormReturnsTheFailureValueAfterOneErrorLine)
{
    orv_testing::LogCapture cap;
    // On success the callable's own result comes back and nothing is logged.
    EXPECT_EQ(7, ov::c_boundary("ctx_ok()", -1, [] { return 7; }));
    EXPECT_TRUE(cap.lines().empty());

    // The cast gives the failure value the type void*. The lambda has to name its return type,
    // because a body that only throws would be deduced as void.
    void* const none = ov::c_boundary("ctx_fail(3)", static_cast<void*>(nullptr), []() -> void* {
        throw ov::NotFound();
    });
    EXPECT_EQ(nullptr, none);
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ(ov::LOG_ERROR, cap.lines()[0].first);
    // The line is the context, a colon and the description of the exception.
    EXPECT_EQ("ctx_fail(3): not found", cap.lines()[0].second);
}

} // namespace

// Test helpers for exceptions: catch_error() and thrown() return the exception a
// callable throws, expect_error() checks an ov::Exception's error number and text.  Plain functions;
// failures are reported through GoogleTest in the calling test.
#ifndef ORV_TESTING_EXPECT_ERROR_HPP
#define ORV_TESTING_EXPECT_ERROR_HPP

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ov_exception.hpp"

namespace orv_testing {

// Runs f, which must throw E (ov::Exception or a type derived from it, or a marker such
// as ov::NotFound): returns a copy of it, or nothing after a test failure when f
// returned or threw something else.
template <typename E = ov::Exception, typename F> std::optional<E> catch_error(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::nullopt;
    } catch (...) {
        ADD_FAILURE() << "unexpected exception of another type";
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

// The ov::Exception f throws; an empty one (error number 0) after a test failure.
template <typename F> ov::Exception thrown(F&& f)
{
    return catch_error<ov::Exception>(f).value_or(ov::Exception("", 0));
}

// Runs f, which must throw E (ov::Exception or derived) with error number `err` and a
// message containing `text`.
template <typename E = ov::Exception, typename F>
void expect_error(F&& f, int err, const std::string& text)
{
    std::optional<E> const e = catch_error<E>(f);
    if (!e) {
        ADD_FAILURE() << "expected: " << text;
        return;
    }
    EXPECT_EQ(err, e->get_errno()) << e->what();
    EXPECT_NE(std::string(e->what()).find(text), std::string::npos)
        << "'" << e->what() << "' lacks '" << text << "'";
}

} // namespace orv_testing

#endif // ORV_TESTING_EXPECT_ERROR_HPP

/*
 * Drives a progress reporter on a simulated clock and compares the log lines it writes. The
 * constructor logs the 0% line, update() adds to the count and may log, and finish() logs the full
 * total. Two thresholds decide whether update() logs: enough units since the last check, then
 * enough time since the last line. Tests move the clock by hand and drain the captured log between
 * steps, so each comparison sees just the newest lines.
 */
#include "ov_progress.hpp"

#include "ov_date.hpp"
#include "ov_exception.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using ov::datetime::Period;
using ov::datetime::SimClock;

// Runs the test on the simulated clock, starting at an arbitrary non-zero time.
class ProgressTest : public ::testing::Test {
protected:
    ProgressTest() { SimClock::init(1000 * Period::Sec); }
    // The simulated clock is global state, so it is undone here rather than left to later tests.
    ~ProgressTest() override { SimClock::reset(); }

    void advance(long long ns) { SimClock::inc_time(ns); }

    // The lines written since the last call.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        // Keeps the text of each captured entry and drops the other half of the pair.
        for (const auto& l : cap_.lines()) out.push_back(l.second);
        cap_.clear();
        return out;
    }

    using Lines = std::vector<std::string>;
    orv_testing::LogCapture cap_;
};

TEST_F(ProgressTest, LineLayout)
{
    ov::Progress<long> p("Recovering", " bytes", 1234, 1, "PT1S");
    EXPECT_EQ(Lines{"Recovering...  0.0% (   0/1234 bytes) complete."}, lines());
    advance(Period::Sec);
    // 56 of 1234 is 4.538%, shown with one decimal as 4.5.
    p.update(56);
    EXPECT_EQ(Lines{"Recovering...  4.5% (  56/1234 bytes) complete."}, lines());
    // Shows the total as the count although just 56 units were ever reported.
    p.finish();
    EXPECT_EQ(Lines{"Recovering...100.0% (1234/1234 bytes) complete."}, lines());
}

TEST_F(ProgressTest, CountIsPaddedToTheDigitsOfTheTotal)
{
    struct Case {
        unsigned long total;
        const char*   first_line;
    };
    // The totals sit on both sides of a change in digit count. The 16-digit one is odd and above
    // 2^53, so as a double it would round to 10000000000000000 and a floating-point digit count
    // would pad one column too many.
    Case const cases[] = {
        {1, "P...  0.0% (0/1) complete."},
        {9, "P...  0.0% (0/9) complete."},
        {10, "P...  0.0% ( 0/10) complete."},
        {99, "P...  0.0% ( 0/99) complete."},
        {100, "P...  0.0% (  0/100) complete."},
        {9999999999999999UL, "P...  0.0% (               0/9999999999999999) complete."},
        {10000000000000000UL, "P...  0.0% (                0/10000000000000000) complete."},
    };
    for (const Case& c : cases) {
        ov::Progress<unsigned long> p("P", "", c.total, 1);
        EXPECT_EQ(Lines{c.first_line}, lines()) << c.total;
    }
}

TEST_F(ProgressTest, ZeroTotalHasNoDigitsAndNoPercentage)
{
    ov::Progress<long> p("Z", "", 0, 1);
    Lines const l = lines();
    ASSERT_EQ(1u, l.size());
    // Zero divided by zero prints as nan, possibly with a sign, so the test looks for the tail of
    // the line instead of comparing it whole.
    EXPECT_NE(std::string::npos, l[0].find("nan% (0/0) complete.")) << l[0];
}

TEST_F(ProgressTest, ClockIsReadOnlyAfterAUnitIntervalAndReportsAfterTheTimeInterval)
{
    ov::Progress<unsigned long> p("P", "", 100, 16, "PT1S");
    lines();

    advance(2 * Period::Sec);
    p.update(10); // less than a unit interval
    EXPECT_TRUE(lines().empty());
    // The count is now 20, past the 16-unit interval, and two seconds have gone by, so both
    // thresholds are met.
    p.update(10);
    EXPECT_EQ(Lines{"P... 20.0% ( 20/100) complete."}, lines());

    // The unit interval has passed but not the time interval: no line, yet the
    // progress counts as checked, so the next unit interval starts from 40.
    advance(Period::Sec / 2);
    p.update(20);
    EXPECT_TRUE(lines().empty());
    advance(Period::Sec);
    // The count is 55, just 15 units past the check at 40, so the elapsed second and a half is not
    // noticed until one more unit arrives.
    p.update(15);
    EXPECT_TRUE(lines().empty());
    p.update(1);
    EXPECT_EQ(Lines{"P... 56.0% ( 56/100) complete."}, lines());

    // Within the last unit interval the clock is not read at all.
    advance(5 * Period::Sec);
    p.update(34); // 90: only 10 remain
    EXPECT_TRUE(lines().empty());
    p.finish();
    EXPECT_EQ(Lines{"P...100.0% (100/100) complete."}, lines());
}

TEST_F(ProgressTest, DefaultIntervalIsTenSeconds)
{
    EXPECT_STREQ("PT10S", ov::Progress<long>::DEFAULT_INTERVAL);
    ov::Progress<long> p("P", "", 1000, 1);
    lines();
    // One nanosecond short of the interval gives no line, and exactly ten seconds does. The unit
    // interval of 1 makes both updates look at the clock.
    advance(10 * Period::Sec - 1);
    p.update(1);
    EXPECT_TRUE(lines().empty());
    advance(1);
    p.update(1);
    EXPECT_EQ(1u, lines().size());
}

TEST_F(ProgressTest, EmptyTimeIntervalReportsAtEveryCheck)
{
    // The empty text means no waiting time: three lines appear although the clock never moves.
    ov::Progress<long> p("P", "", 10, 2, "");
    lines();
    p.update(2);
    p.update(2);
    p.update(2);
    EXPECT_EQ(3u, lines().size());
    p.update(2); // 8: the last unit interval
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProgressTest, UnsignedCountPastTheTotalDoesNotLookFarFromDone)
{
    ov::Progress<unsigned long> p("P", "", 10, 1, "");
    lines();
    // In unsigned arithmetic 10 - 20 wraps to a huge number, which a plain "units remaining" test
    // would take for a long way to go and log a line.
    p.update(20);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProgressTest, BadIntervalTextThrows)
{
    try {
        // An ISO 8601 duration starts with P, and its time part with T, so this text is refused.
        ov::Progress<long> p("P", "", 10, 1, "10S");
        ADD_FAILURE() << "no exception";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
}

} // namespace

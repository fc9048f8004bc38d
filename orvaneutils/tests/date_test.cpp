/*
 * Pins down how periods are read from text, printed and added up in signed 64-bit nanoseconds, and
 * how dates get their value from the real clocks or a simulated one. Tables of inputs run through
 * the constructor, parse(), from_string and the stream operators, which differ in how they treat
 * blanks, failures and the current value. SimClock is shared by the whole process, so its fixture
 * resets it after each test and the real-clock test first checks that it is off.
 */
#include "ov_date.hpp"

#include "ov_convert.hpp"
#include "ov_exception.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <sstream>
#include <string>

namespace {

using ov::datetime::Date;
using ov::datetime::Period;
using ov::datetime::SimClock;

// Units in nanoseconds. A month is a flat 30 days and a year 360, so 12 months make exactly one
// year and no calendar is involved.
constexpr long long S   = 1000000000LL;
constexpr long long MIN = 60 * S;
constexpr long long H   = 60 * MIN;
constexpr long long D   = 24 * H;
constexpr long long MON = 30 * D;
constexpr long long Y   = 360 * D;

std::string print(const Period& p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

// Parts are matched in the order Y, M, D, H, M, S, and matching stops at the first one out of
// order. In "P1M1Y" the M fills the month place and "1Y" is left over; in "P1D1M" the month place
// is already past, so the M means minutes.
TEST(OvPeriod, Parse)
{
    struct {
        const char* text;
        long long   nsecs;
    } const cases[] = {
        {"PT1S", S},
        {"PT0.5S", 500000000},
        {"P1D", 86400000000000LL},
        {"P1Y", 31104000000000000LL},
        {"P1M", 2592000000000000LL},
        {"PT1M", 60000000000LL},
        {"P", 0},
        {"PT", 0},
        {"P1D1M", D + MIN},        // after the days only minutes can follow
        {"P1H", H},                // the "T" is optional
        {"P1M1Y", MON},            // years after months are not part of the match
        {"P1Y2M3DT4H5M6S", Y + 2 * MON + 3 * D + 4 * H + 5 * MIN + 6 * S},
        {"PT1.25S", S + 250000000},
        {"PT0.123456789S", 123456789},
        {"PT0.0000000019S", 1},    // fraction truncated toward zero
        {"PT1S and more", S},      // text after the matched prefix is ignored
        {"PT1Sx", S},
        {"P296Y", 296 * Y},        // the largest whole number of years that fits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nsecs, Period(c.text).get_nsecs()) << c.text;
    }
}

TEST(OvPeriod, ParseAdds)
{
    // parse() adds to the current value instead of replacing it, so the 5 ns survive both calls.
    Period p(5);
    p.parse("PT1S");
    EXPECT_EQ(S + 5, p.get_nsecs());
    p.parse("PT1M");
    EXPECT_EQ(MIN + S + 5, p.get_nsecs());
}

TEST(OvPeriod, EmptyAndMalformed)
{
    EXPECT_EQ(0, Period("").get_nsecs());
    EXPECT_EQ(0, Period().get_nsecs());
    // The constructor takes empty text as zero, but from_string needs at least one word and throws
    // when there is none.
    EXPECT_THROW(ov::from_string<Period>(""), ov::NotFound);
    EXPECT_THROW(ov::from_string<Period>("   "), ov::NotFound);

    for (const char* bad : {"T1S", "1S", "p1d", " PT1S"}) {
        try {
            Period const p(bad);
            ADD_FAILURE() << "nothing thrown for " << bad;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno()) << bad;
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // leaves the rest of the message open.
            EXPECT_EQ(0, std::string(e.what()).rfind(std::string("regexec(") + bad, 0))
                << e.what();
        }
        // from_string skips leading blanks, so " PT1S" is malformed for the constructor only.
        if (bad[0] != ' ') {
            EXPECT_THROW(ov::from_string<Period>(bad), ov::NotFound) << bad;
        }
    }

    // A failed match leaves the value as it was.
    Period p(7);
    EXPECT_THROW(p.parse("T1S"), ov::Exception);
    EXPECT_EQ(7, p.get_nsecs());
}

TEST(OvPeriod, FromStringReadsFirstWord)
{
    EXPECT_EQ(S, ov::from_string<Period>("PT1S more words").get_nsecs());
    EXPECT_EQ(S, ov::from_string<Period>("  PT1S").get_nsecs());
    EXPECT_EQ(20 * S, ov::from_string<Period>("PT20S").get_nsecs());
}

// Numbers, products and sums beyond the signed 64-bit range are refused, not wrapped.
TEST(OvPeriod, OverflowIsRefused)
{
    // The 64-bit limit lies just under 106752 days, and 296 years are 106560 days. Six more months
    // give 106740 days and fit, seven give 106770 and do not.
    for (const char* text : {
             "P297Y",                    // product of years and the unit
             "P296Y7M",                  // sum of two parts that fit
             "PT9223372036854775807S",   // product of seconds and the unit
             "PT99999999999999999999S",  // digits alone
             "P99999999999999999999Y",
             "PT9223372037S",            // just above the largest whole second
         }) {
        EXPECT_THROW(Period const p(text), ov::NotFound) << text;
        EXPECT_THROW(ov::from_string<Period>(text), ov::NotFound) << text;
    }
    EXPECT_EQ(9223372036 * S, Period("PT9223372036S").get_nsecs());
    EXPECT_EQ(296 * Y + 6 * MON, Period("P296Y6M").get_nsecs());

    // The running sum (which starts from the current value) is checked too.
    Period big(LLONG_MAX - 10);
    // Half a second is a valid period by itself but exceeds the 10 ns left below the limit. The
    // refused part must not change the value.
    EXPECT_THROW(big.parse("PT0.5S"), ov::NotFound);
    EXPECT_EQ(LLONG_MAX - 10, big.get_nsecs());
    EXPECT_THROW(big.parse("PT1S"), ov::NotFound);
    EXPECT_EQ(LLONG_MAX - 10, big.get_nsecs());

    // Parts added before the refused one stay added.
    Period p;
    // parse() is not all or nothing: a caller that catches this exception holds a period that has
    // already grown by one day.
    EXPECT_THROW(p.parse("P1DT99999999999999999999S"), ov::NotFound);
    EXPECT_EQ(D, p.get_nsecs());
}

// Zero and negative periods both print as a bare "P". Seconds have six significant digits, so the
// 16.854775807 seconds at the end of LLONG_MAX appear as 16.8548 and one nanosecond as 1e-09.
TEST(OvPeriod, Print)
{
    struct {
        long long   nsecs;
        const char* text;
    } const cases[] = {
        {31 * D, "P1M1D"},
        {361 * D, "P1Y1D"},
        {1, "PT1e-09S"},
        {0, "P"},
        {-S, "P"},
        {D, "P1D"},
        {90 * S, "PT1M30S"},
        {1500000000, "PT1.5S"},
        {H, "PT1H"},
        {Y + MON + D + H + MIN + S, "P1Y1M1DT1H1M1S"},
        {2 * Y + 3 * H, "P2YT3H"},
        {LLONG_MAX, "P296Y6M11DT23H47M16.8548S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, print(Period(c.nsecs))) << c.nsecs;
        EXPECT_EQ(c.text, ov::to_string(Period(c.nsecs))) << c.nsecs;
    }
}

// Fractions may be rounded in print, so only values in whole seconds are sure to come back
// unchanged. Zero travels as "P", which parses to zero again.
TEST(OvPeriod, WholeSecondsRoundTrip)
{
    for (long long v : {0LL, S, 59 * S, MIN, 90 * S, H + 59 * S, D - S, 31 * D + 7 * S,
                        361 * D + 2 * H + 3 * MIN + 4 * S, 200 * Y + 11 * MON + 29 * D}) {
        EXPECT_EQ(v, Period(print(Period(v))).get_nsecs()) << print(Period(v));
    }
}

TEST(OvPeriod, StreamInputAddsOneWord)
{
    std::istringstream is("PT1S PT2S");
    Period             p(3);
    is >> p;
    EXPECT_EQ(S + 3, p.get_nsecs());
    is >> p;
    EXPECT_EQ(3 * S + 3, p.get_nsecs());
    is >> p;
    // With no word left the extraction fails and the period keeps its sum.
    EXPECT_TRUE(is.fail());
    EXPECT_EQ(3 * S + 3, p.get_nsecs());
}

TEST(OvPeriod, ArithmeticAndComparison)
{
    Period const a(10), b(3);
    EXPECT_EQ(13, (a + b).get_nsecs());
    EXPECT_EQ(7, (a - b).get_nsecs());
    EXPECT_EQ(15, (a + 5).get_nsecs());
    EXPECT_EQ(5, (a - 5).get_nsecs());
    EXPECT_EQ(30, (a * 3).get_nsecs());
    EXPECT_EQ(3, (a / 3).get_nsecs());
    // Integer division drops the remainder toward zero, so -10 / 3 gives -3, not -4.
    EXPECT_EQ(-3, (Period(-10) / 3).get_nsecs());
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a >= b);
    EXPECT_TRUE(a >= Period(10));
    EXPECT_TRUE(a == Period("PT0.00000001S"));
}

// Seconds and nanoseconds are the quotient and remainder of a division by 10^9, so both carry the
// sign of the input: -1500000000 splits into -1 and -500000000.
TEST(OvDate, Timespec)
{
    struct {
        long long utc;
        time_t    sec;
        long      nsec;
    } const cases[] = {
        {0, 0, 0},
        {1500000001LL, 1, 500000001},
        {-1500000000LL, -1, -500000000}, // truncated toward zero
        {LLONG_MAX, LLONG_MAX / S, LLONG_MAX % S},
    };
    for (const auto& c : cases) {
        timespec ts{};
        Date(c.utc)._timespec(ts);
        EXPECT_EQ(c.sec, ts.tv_sec) << c.utc;
        EXPECT_EQ(c.nsec, ts.tv_nsec) << c.utc;
    }
}

TEST(OvDate, ValueOperations)
{
    EXPECT_EQ(LLONG_MAX, Date::max().get_utc());
    EXPECT_EQ(0, Date().get_utc());

    Date const d(100);
    EXPECT_EQ(Date(150), d + Period(50));
    EXPECT_EQ(Date(50), d - Period(50));
    EXPECT_EQ(Period(60), Date(160) - d);
    EXPECT_TRUE(d < Date(101));
    EXPECT_FALSE(Date(101) < d);
    EXPECT_TRUE(d < Date::max());

    std::ostringstream os;
    os << Date(-42) << ' ' << Date::max();
    EXPECT_EQ("-42 9223372036854775807", os.str());
}

TEST(OvDate, Parse)
{
    Date d(5);
    d.parse("");
    EXPECT_EQ(5, d.get_utc());
    try {
        d.parse("2024-01-01");
        FAIL() << "nothing thrown";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_EQ(0, std::string(e.what()).rfind("not implemented (FATAL)", 0)) << e.what();
    }
    // The starting value of 5 shows that neither the empty text nor the refused one touches the
    // date.
    EXPECT_EQ(5, d.get_utc());
}

TEST(OvDate, RealClocks)
{
    // A simulated clock left on by another test would answer the calls below, so the test stops at
    // once in that case.
    ASSERT_FALSE(SimClock::initialized());

    Date const m1 = Date::monotonic();
    Date const m2 = Date::monotonic();
    // Equal readings are allowed, since two calls can fall within one clock tick.
    EXPECT_FALSE(m2 < m1);

    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long const before = ts.tv_sec * S + ts.tv_nsec;
    // Two direct readings bracket this one, so no tolerance is needed, but the wall clock must not
    // be set back in between.
    long long const now    = Date::calendar().get_utc();
    clock_gettime(CLOCK_REALTIME, &ts);
    long long const after = ts.tv_sec * S + ts.tv_nsec;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

class OvSimClock : public ::testing::Test {
protected:
    // gtest runs TearDown even after a failed assertion, so simulated time does not leak into
    // tests that read the real clocks.
    void TearDown() override { SimClock::reset(); }
};

TEST_F(OvSimClock, ReplacesBothClocks)
{
    EXPECT_EQ(0, SimClock::get_time());
    SimClock::init(1000);
    EXPECT_TRUE(SimClock::initialized());
    EXPECT_EQ(Date(1000), Date::monotonic());
    EXPECT_EQ(Date(1000), Date::calendar());
    SimClock::inc_time(Period("PT1S").get_nsecs());
    EXPECT_EQ(Date(1000 + S), Date::monotonic());

    SimClock::reset();
    EXPECT_FALSE(SimClock::initialized());
    EXPECT_EQ(0, SimClock::get_time());
    // The wall clock answers again after the reset, and it is far past the simulated 1.000001
    // seconds since the epoch.
    EXPECT_LT(Date(1000 + S), Date::calendar());
}

} // namespace

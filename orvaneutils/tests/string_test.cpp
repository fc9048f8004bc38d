/*
 * Pins down the text helpers: trimming, splitting with and without escapes, and conversion between
 * text and values. The ov::from_string templates report bad input by throwing ov::NotFound, while
 * the ov_str2 functions store through a pointer and return where parsing stopped. Most tests run a
 * table of inputs and add the input to the failure message, so that a failing row can be told from
 * the others.
 */
#include "ov_string.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(OvString, Trim)
{
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"  a b \t", "a b"}, {"   ", ""},        {"", ""},         {"a", "a"},
        {"\n\v\f\ra\r", "a"}, {"a  b", "a  b"}, {" x", "x"},      {"x ", "x"},
    };
    for (const auto& c : cases) {
        std::string s(c.in);
        // trim changes its argument in place, so each row works on its own copy.
        ov::trim(s);
        EXPECT_EQ(c.out, s) << "input '" << c.in << "'";
    }
}

TEST(OvString, Strsplit)
{
    struct {
        const char* in;
        Strings     out;
    } const cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {"a,b,c", {"a", "b", "c"}},
    };
    // A trailing separator adds no empty token but a leading one does: "a," gives one token and
    // ",a" gives two. A lone "," therefore gives a single empty token.
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, ov::strsplit(c.in, ',')) << "input '" << c.in << "'";
    }
}

TEST(OvString, Tokenize)
{
    struct {
        const char* in;
        char        esc;
        bool        empty;
        Strings     out;
    } const cases[] = {
        // empty tokens dropped
        {"a;;b", '\\', false, {"a", "b"}},
        {"a;b;", '\\', false, {"a", "b"}},
        {";a", '\\', false, {"a"}},
        {"", '\\', false, {}},
        {";;", '\\', false, {}},
        // empty tokens kept
        {"a;;b", '\\', true, {"a", "", "b"}},
        {"a;", '\\', true, {"a", ""}},
        {"", '\\', true, {""}},
        {";", '\\', true, {"", ""}},
        // escapes: removed in every token but the last
        {"x\\;y;z", '\\', false, {"x;y", "z"}},
        {"z;x\\;y", '\\', false, {"z", "x\\;y"}},
        {"a\\\\b;c", '\\', false, {"a\\b", "c"}},
        {"a\\\\\\b;c", '\\', false, {"a\\b", "c"}},
        // an escape character at the start of a token is removed as well
        {"\\a;b", '\\', false, {"a", "b"}},
        // a separator right after an escaped one is never escaped
        {"a\\;;b", '\\', false, {"a;", "b"}},
        // escape character before an escaped separator still escapes it
        {"a\\\\;b", '\\', false, {"a\\\\;b"}},
        // esc 0: backslashes are ordinary characters
        {"x\\;y;z", '\0', false, {"x\\", "y", "z"}},
    };
    // The literals double each backslash: "x\\;y;z" is the text x\;y;z, whose first separator is
    // escaped, so the tokens are x;y and z. With the order turned round, the same piece comes last
    // and keeps its backslash.
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, ov::tokenize(c.in, ';', c.esc, c.empty))
            << "input '" << c.in << "' empty " << c.empty;
    }
}

// The option-string parser splits pairs at '=' after splitting at ';'.
TEST(OvString, TokenizeKeyValue)
{
    EXPECT_EQ((Strings{"k", "v"}), ov::tokenize("k=v", '=', '\\', true));
    EXPECT_EQ((Strings{"k", ""}), ov::tokenize("k=", '=', '\\', true));
    // The first '=' is escaped and stays in the key. The key is not the last token, so its
    // backslash is removed.
    EXPECT_EQ((Strings{"k=x", "v"}), ov::tokenize("k\\=x=v", '=', '\\', true));
    // Further separators split as well, so a caller that wants exactly one pair has to check the
    // number of tokens.
    EXPECT_EQ((Strings{"k", "v", "w"}), ov::tokenize("k=v=w", '=', '\\', true));
}

TEST(OvConvert, FromStringInt)
{
    EXPECT_EQ(42, ov::from_string<int>(" 42"));
    // Reading stops at the first character that cannot belong to the number, and the rest is
    // ignored.
    EXPECT_EQ(42, ov::from_string<int>("42abc"));
    EXPECT_EQ(-7, ov::from_string<int>("-7"));
    EXPECT_EQ(26, ov::from_string<int>("0x1a", std::hex));
    // With std::hex the 0x prefix is optional: 1a is 1 * 16 + 10 = 26 either way.
    EXPECT_EQ(26, ov::from_string<int>("1a", std::hex));
    // Text without a number and numbers outside the range of int fail alike, so the caller cannot
    // tell the two apart by the exception type.
    for (const char* bad : {"abc", "", " ", "99999999999", "-99999999999"}) {
        EXPECT_THROW(ov::from_string<int>(bad), ov::NotFound) << "'" << bad << "'";
    }
}

TEST(OvConvert, FromStringOtherTypes)
{
    EXPECT_EQ(65535, ov::from_string<unsigned short>("65535"));
    EXPECT_THROW(ov::from_string<unsigned short>("65536"), ov::NotFound);
    // These limits need a 64-bit long: 9223372036854775807 is 2^63 - 1, and one more must throw
    // instead of being clamped.
    EXPECT_EQ(LONG_MAX, ov::from_string<long>("9223372036854775807"));
    EXPECT_THROW(ov::from_string<long>("9223372036854775808"), ov::NotFound);
    EXPECT_EQ(LLONG_MIN, ov::from_string<long long>("-9223372036854775808"));
    EXPECT_EQ(ULONG_MAX, ov::from_string<unsigned long>("18446744073709551615"));
    EXPECT_EQ(0xdeadUL, ov::from_string<unsigned long>("0xdead", std::hex));
    EXPECT_DOUBLE_EQ(2.5, ov::from_string<double>("2.5e0 x"));
    EXPECT_THROW(ov::from_string<double>("x"), ov::NotFound);
    // A string is read as one word: leading blanks are skipped and the text ends at the next
    // blank.
    EXPECT_EQ("word", ov::from_string<std::string>("  word rest"));
}

TEST(OvConvert, FromStringBoolWholeText)
{
    struct {
        const char* in;
        bool        value;
    } const good[] = {{"Yes", true}, {"1", true}, {"off", false}, {"FALSE", false},
                      {"sure", true}, {"N", false}};
    for (const auto& c : good) {
        EXPECT_EQ(c.value, ov::from_string<bool>(c.in)) << c.in;
    }
    // Unlike the numbers, a bool must match as a whole: no blanks are skipped and no trailing text
    // is ignored.
    for (const char* bad : {"yes ", " yes", "2", "", "truex", "t"}) {
        EXPECT_THROW(ov::from_string<bool>(bad), ov::NotFound) << "'" << bad << "'";
    }
}

TEST(OvConvert, ToString)
{
    EXPECT_EQ("-5", ov::to_string(-5));
    EXPECT_EQ("0x1a", ov::to_string(26, std::hex));
    // Zero gets no 0x prefix, unlike the 26 above.
    EXPECT_EQ("0", ov::to_string(0, std::hex));
    EXPECT_EQ("18446744073709551615", ov::to_string(ULONG_MAX));
    EXPECT_EQ("0.1", ov::to_string(0.1));
    // Fifteen significant digits are printed, so a double may lose its last bits on the way
    // through text.
    EXPECT_EQ("0.333333333333333", ov::to_string(1.0 / 3));
    EXPECT_EQ("0.1", ov::to_string(0.1, std::hex)); // a double ignores the manipulator
    EXPECT_EQ("true", ov::to_string(true));
    EXPECT_EQ("false", ov::to_string(false));
}

TEST(OvConvert, RoundTrips)
{
    // INT_MIN is included because its magnitude does not fit in an int.
    for (int v : {0, 1, -1, 26, INT_MAX, INT_MIN}) {
        EXPECT_EQ(v, ov::from_string<int>(ov::to_string(v))) << v;
    }
    // Hexadecimal values (log masks) are never negative.
    for (int v : {0, 1, 26, INT_MAX}) {
        EXPECT_EQ(v, ov::from_string<int>(ov::to_string(v, std::hex), std::hex)) << v;
    }
    int               obj = 0;
    const void* const p   = &obj;
    EXPECT_EQ(p, ov::from_string<const void*>(ov::to_string(p)));
    EXPECT_THROW(ov::from_string<const void*>("zz"), ov::NotFound);
}

TEST(OvConvert, Str2ll)
{
    struct {
        const char* in;
        long long   value;
        size_t      consumed;
        int         err;
    } const cases[] = {
        {"10K", 10 * 1024, 3, 0},
        {"10k", 10 * 1024, 3, 0},
        {"0x10", 16, 4, 0},
        {"010", 8, 3, 0},
        {"-2M", -2097152, 3, 0},
        {"3g", 3LL << 30, 2, 0},
        {"1T", 1LL << 40, 2, 0},
        {"3 K", 3, 1, 0},
        {"K", 0, 1, 0},
        {"12x", 12, 2, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"  7", 7, 3, 0},
        {"4194303T", 4194303LL << 40, 8, 0},
        {"-4194304T", -(1LL << 62), 9, 0},
        {"4194304T", LLONG_MAX, 8, ERANGE},
        {"-4194305T", LLONG_MIN, 9, ERANGE},
        {"4503599627370495K", 4503599627370495LL << 10, 17, 0},
        {"4503599627370496K", LLONG_MAX, 17, ERANGE},
        {"99999999999999999999", LLONG_MAX, 20, ERANGE},
        {"99999999999999999999K", LLONG_MAX, 21, ERANGE},
    };
    // A suffix multiplies by a power of 1024 and must touch the number: "3 K" is 3 with one
    // character consumed. With a suffix, results from -2^62 to just below 2^62 are accepted:
    // 4194304T is 2^22 * 2^40 = 2^62 and gives LLONG_MAX with ERANGE, while -4194304T still fits.
    // The suffix counts as consumed even on overflow.
    for (const auto& c : cases) {
        // Starting at -1 shows that input without a number, such as "abc", really stores 0.
        long long v = -1;
        // Success leaves errno as it was, so a value left by the row before would fail this one.
        errno       = 0;
        const char* const end = ov_str2ll(c.in, &v);
        EXPECT_EQ(c.value, v) << c.in;
        EXPECT_EQ(c.consumed, static_cast<size_t>(end - c.in)) << c.in;
        EXPECT_EQ(c.err, errno) << c.in;
    }
}

// A caller that wants to detect overflow has to set errno to 0 before the call.
TEST(OvConvert, Str2llNeverClearsErrno)
{
    long long v;
    errno = ERANGE;
    ov_str2ll("5", &v);
    EXPECT_EQ(ERANGE, errno);
}

TEST(OvConvert, Str2bool)
{
    struct {
        const char* in;
        bool        ok;
        bool        value;
    } const cases[] = {
        {"TRUE", true, true},   {"On", true, true},     {"NOPE", true, false},
        {"yep", true, true},    {"YeAh", true, true},   {"none", true, false},
        {"Off", true, false},   {"no", true, false},    {"false", true, false},
        {"Y", true, true},      {"0", true, false},     {"t", false, false},
        {"yess", false, false}, {"", false, false},     {" yes", false, false},
        {"yes ", false, false}, {"2", false, false},    {"falsey", false, false},
    };
    for (const auto& c : cases) {
        // The opposite of the expected value goes in, so a row passes only if the function writes
        // the result. Rejected text must store false.
        bool              b   = !c.value;
        const char* const end = ov_str2bool(c.in, &b);
        // Success returns the end of the text and rejection returns its start; no row stops in
        // between.
        EXPECT_EQ(c.ok ? c.in + std::strlen(c.in) : c.in, end) << "'" << c.in << "'";
        EXPECT_EQ(c.value, b) << "'" << c.in << "'";
    }
}

TEST(OvConvert, Str2dblAndPtr)
{
    double            d   = 0;
    const char* const txt = "1.5e3xyz";
    // The five characters 1.5e3 are read, and the exponent makes them 1500.
    EXPECT_EQ(txt + 5, ov_str2dbl(txt, &d));
    EXPECT_DOUBLE_EQ(1500.0, d);

    void* p = nullptr;
    const char* const hex = "0x1f0 rest";
    EXPECT_EQ(hex + 5, ov_str2ptr(hex, &p));
    EXPECT_EQ(reinterpret_cast<void*>(0x1f0), p);
    // Pointers are read in base 16 even without a prefix, so ff is 255.
    const char* const bare = "ff";
    EXPECT_EQ(bare + 2, ov_str2ptr(bare, &p));
    EXPECT_EQ(reinterpret_cast<void*>(0xff), p);
}

} // namespace

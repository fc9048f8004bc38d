// Configuration registry: option strings, registration, typed access, printing.

#include "ov_config.hpp"

#include "log_capture.hpp"
#include "ov_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs f, which must throw ov::Exception whose text begins with msg and whose error
// number is err.
void expect_exception(const std::function<void()>& f, const std::string& msg, int err)
{
    // Only ov::Exception is caught here. An exception of another type leaves the helper and fails
    // the test in the framework.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << msg;
    } catch (ov::Exception& e) {
        std::string const what(e.what());
        // Only the beginning is compared, since the error number and the system's wording for it
        // follow the message.
        EXPECT_EQ(what.substr(0, msg.size()), msg) << what;
        // The number is checked both as a field and in the text: on Linux EINVAL is 22, so the
        // four characters after msg must be ": 22".
        EXPECT_EQ(e.get_errno(), err) << what;
        // ThrowError appends ": <errno> (<text>)"
        EXPECT_EQ(what.substr(msg.size(), 2 + std::to_string(err).size()),
                  ": " + std::to_string(err))
            << what;
    }
}

// One row of the table below. A non-null error selects the failure branch, and pairs is then not
// looked at.
struct ParseCase {
    const char* text;
    Pairs       pairs; // expected when error is empty
    const char* error; // beginning of the failure text, or nullptr
};

TEST(ConfigParse, OptionStrings)
{
    // The static parse only splits: it needs no registered keys and keeps repeated ones in order.
    // Keys and values lose their outer blanks, but blanks inside a value stay. The position in
    // "Key without value" counts pieces from 0, not characters, so "b=1; a " reports '1'. In these
    // literals each doubled backslash is a single one in the parsed text.
    const ParseCase cases[] = {
        { "", {}, nullptr },
        { ";;;", {}, nullptr },
        { "  \t ", {}, nullptr },
        { " a = 1 ;", { { "a", "1" } }, nullptr },
        { "a=1;;b=2;", { { "a", "1" }, { "b", "2" } }, nullptr },
        { "a=1; \t ;b=2", { { "a", "1" }, { "b", "2" } }, nullptr },
        { "a=", { { "a", "" } }, nullptr },
        { "a = ;b=x y", { { "a", "" }, { "b", "x y" } }, nullptr },
        { "a=1;a=2", { { "a", "1" }, { "a", "2" } }, nullptr },
        // escaped semicolon: removed before the last piece, kept in it
        { "k=a\\;b;x=1", { { "k", "a;b" }, { "x", "1" } }, nullptr },
        { "x=1;k=a\\;b", { { "x", "1" }, { "k", "a\\;b" } }, nullptr },
        // escaped equals sign only protects in the last piece
        { "k=a\\=b", { { "k", "a\\=b" } }, nullptr },
        { "x=1;k\\=y=2", { { "x", "1" }, { "k=y", "2" } }, nullptr },
        // two backslashes
        { "k=a\\\\b;x=1", { { "k", "a\\b" }, { "x", "1" } }, nullptr },
        { "x=1;k=a\\\\b", { { "x", "1" }, { "k", "a\\\\b" } }, nullptr },
        // malformed pieces
        { "a", {}, "Key without value: 'a' at position '0' in parameter list." },
        { "b=1; a ", {}, "Key without value: 'a' at position '1' in parameter list." },
        { "=1", {}, "Empty key at '=1' in parameter list." },
        { "a=1; = 2", {}, "Empty key at ' = 2' in parameter list." },
        { "a=1=2", {}, "More than one value for key 'a' at 'a=1=2' in parameter list." },
        { "k=a\\=b;x=1", {}, "More than one value for key 'k' at 'k=a=b' in parameter list." },
    };

    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new vector for each case, because a failing parse may leave pairs behind.
        Pairs pv;
        if (c.error == nullptr) {
            ov::Config::parse(pv, c.text);
            EXPECT_EQ(pv, c.pairs);
        } else {
            expect_exception([&] { ov::Config::parse(pv, c.text); }, c.error, EINVAL);
        }
    }
}

TEST(ConfigParse, PairsBeforeFailureStay)
{
    Pairs pv;
    // The third piece is malformed, but the two before it are already stored. Callers that need
    // all or nothing must drop the vector on failure; the member parse gives that promise itself,
    // as MalformedAppliesNothing checks.
    EXPECT_THROW(ov::Config::parse(pv, "a=1;b=2;c"), ov::Exception);
    EXPECT_EQ(pv, (Pairs{ { "a", "1" }, { "b", "2" } }));
}

TEST(ConfigParse, StrayBackslashesEnd)
{
    // Backslashes at token starts and after kept characters: the parse must end with
    // either pairs or a clean failure.
    const char* const texts[] = { "\\", "\\;", ";\\", "\\\\;\\", "a=\\", "\\;a=1;b=2",
                                  "a=\\\\\\;;b=1", "\\=\\=;x=\\", "a\\\\\\=b=c;d=e" };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        Pairs pv;
        // The outcome is deliberately not compared. An exception of another type would still fail
        // the test, and an endless loop would keep it from finishing.
        try {
            ov::Config::parse(pv, t);
        } catch (ov::Exception&) {
        }
    }
}

class ConfigApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        // parse on a registry sets only registered keys. "a" and "b" start with a value that shows
        // whether they were overwritten; "c" starts without one, so is_set shows whether it was
        // reached.
        conf_.add("a", "0");
        conf_.add("b", "0");
        conf_.add("c");
    }
    ov::Config conf_;
};

TEST_F(ConfigApply, UnregisteredKeyLogsAndOthersApply)
{
    orv_testing::LogCapture log;
    // The unknown key comes first on purpose: "a" and "c" after it must still be set, and the
    // exception comes only once they are. A caller that catches it therefore has a partly changed
    // registry.
    EXPECT_THROW(conf_.parse("x=1;a=2; c = z "), ov::NotFound);
    EXPECT_EQ(conf_.get("a"), "2");
    EXPECT_EQ(conf_.get("c"), "z");
    EXPECT_TRUE(conf_.is_set("c"));
    EXPECT_FALSE(conf_.has("x"));

    int errors = 0;
    for (const auto& l : log.lines()) {
        if (l.first == OV_LOG_ERROR) ++errors;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(log.contains("Unrecognized parameter 'x'"));
}

TEST_F(ConfigApply, MalformedAppliesNothing)
{
    // "a=5" and "b=6" are well formed and registered, yet neither is applied. The whole string
    // must be split before the first value is set, unlike the unknown-key case, where the other
    // pairs take effect.
    expect_exception([&] { conf_.parse("a=5;b=6;c"); },
                     "Key without value: 'c' at position '2' in parameter list.", EINVAL);
    EXPECT_EQ(conf_.get("a"), "0");
    EXPECT_EQ(conf_.get("b"), "0");
    EXPECT_FALSE(conf_.is_set("c"));
}

TEST_F(ConfigApply, EmptyValueLastRepeatWinsAndNoOps)
{
    // Strings without any pair are accepted and change nothing.
    conf_.parse("");
    conf_.parse(";;");
    EXPECT_EQ(conf_.get("a"), "0");

    // Pairs are applied in order, so the second "a" wins. "c=" stores an empty text, which counts
    // as a value.
    conf_.parse("a=1;a=2;c=");
    EXPECT_EQ(conf_.get("a"), "2");
    EXPECT_TRUE(conf_.is_set("c"));
    EXPECT_EQ(conf_.get("c"), "");
}

TEST_F(ConfigApply, DebugLineOnEachPair)
{
    orv_testing::LogCapture log;
    // The switch takes no registry, so it is shared by the whole process and has to be turned off
    // again for the tests that follow.
    ov_conf_debug_on();
    conf_.parse("a=1");
    ov_conf_debug_off();
    EXPECT_TRUE(log.contains("Set parameter 'a' = '1'"));
}

TEST(ConfigRegistry, RegistrationAndStates)
{
    ov::Config c;
    // A key is in one of three states: unregistered, registered without a value, or set. For an
    // unregistered key only has answers; is_set, get and set throw.
    EXPECT_FALSE(c.has("k"));
    EXPECT_THROW(c.is_set("k"), ov::NotFound);
    EXPECT_THROW(c.get("k"), ov::NotFound);
    EXPECT_THROW(c.set("k", "v"), ov::NotFound);
    EXPECT_FALSE(c.has("k")); // a failed set does not register

    // The first registration decides; later ones neither replace the value nor clear it.
    c.add("k", "first");
    c.add("k", "second");
    c.add("k");
    EXPECT_TRUE(c.is_set("k"));
    EXPECT_EQ(c.get("k"), "first");

    // A second add does not even fill in a missing value. "u" stays unset until set gives it one.
    c.add("u");
    c.add("u", "value");
    EXPECT_TRUE(c.has("u"));
    EXPECT_FALSE(c.is_set("u"));

    c.add("e", "");
    EXPECT_TRUE(c.is_set("e"));
    EXPECT_EQ(c.get("e"), "");

    c.set("u", "now");
    EXPECT_TRUE(c.is_set("u"));
    EXPECT_EQ(c.get("u"), "now");

    // keys are case-sensitive
    EXPECT_FALSE(c.has("K"));
}

TEST(ConfigRegistry, GetWithoutValue)
{
    ov::Config c;
    c.add("u");

    orv_testing::LogCapture log;
    ov_conf_debug_on();
    // NotSet means that the key is known but has no value, and differs from NotFound for an
    // unknown key. The log line is checked with debugging switched on.
    EXPECT_THROW(c.get("u"), ov::NotSet);
    ov_conf_debug_off();
    EXPECT_TRUE(log.contains("u not set."));

    // A default stands in only for a missing value. An unregistered key still throws NotFound, so
    // a misspelled name is not hidden by the default.
    EXPECT_EQ(c.get("u", "dflt"), "dflt");
    EXPECT_THROW(c.get("absent", "dflt"), ov::NotFound);
    EXPECT_TRUE(c.get<bool>("u", true));
    EXPECT_EQ(c.get<int>("u", 7), 7);
    EXPECT_THROW(c.get<bool>("absent", true), ov::NotFound);
    EXPECT_THROW(c.get<int>("u"), ov::NotSet);

    // Once a value is set the default no longer counts, and text that cannot be converted throws
    // instead of falling back to it.
    c.set("u", "junk");
    expect_exception([&] { c.get<bool>("u", true); }, "Invalid value 'junk' for boolean type.",
                     EINVAL);
}

TEST(ConfigRegistry, TypedReads)
{
    ov::Config c;
    c.add("k");
    // Stores text under "k" and hands back the registry, so that a typed read can follow in the
    // same expression.
    auto with = [&](const char* text) -> ov::Config& {
        c.set("k", text);
        return c;
    };

    // Units are powers of 1024 in either case: "-2M" is -2 * 1048576 = -2097152. The prefix picks
    // the base, so "0x10" is 16 and "010" is 8, not 10.
    const struct {
        const char* text;
        long long   value;
    } ints[] = { { "1K", 1024 },          { "1k", 1024 },        { "0x10", 16 },
                 { "010", 8 },            { "-2M", -2097152 },   { "3G", 3LL << 30 },
                 { "2T", 2LL << 40 },     { "-2147483648", INT_MIN } };
    for (const auto& t : ints) {
        SCOPED_TRACE(t.text);
        // Rows such as "3G" (3221225472) need a 64-bit long here.
        EXPECT_EQ(with(t.text).get<long>("k"), t.value);
        EXPECT_EQ(with(t.text).get<long long>("k"), t.value);
        // Larger values would make the int read throw EOVERFLOW, which is checked separately
        // below.
        if (t.value >= INT_MIN && t.value <= INT_MAX) {
            EXPECT_EQ(with(t.text).get<int>("k"), static_cast<int>(t.value));
        }
    }

    // Reading a negative number as unsigned wraps instead of failing: -1 becomes the largest
    // value.
    EXPECT_EQ(with("-1").get<unsigned long>("k"), ULONG_MAX);
    EXPECT_EQ(with("9223372036854775807").get<long>("k"), LLONG_MAX);

    // Typed reads do not trim, so "1 " and "yes " fail although option strings drop such blanks.
    // In "8388608T" the number itself fits, but 2^23 * 2^40 = 2^63 is one more than the largest
    // long long.
    const struct {
        const char* text;
        const char* type;
    } bad[] = { { "", "integer" },       { "1 ", "integer" },       { " ", "integer" },
                { "12x", "integer" },    { "1.5", "integer" },
                { "9223372036854775808", "integer" }, // out of range
                { "8388608T", "integer" },            // 2^63 after the unit
                { "", "boolean" },       { "yes ", "boolean" },     { "2", "boolean" },
                { "", "double" },        { "1e99999", "double" },   { "1.5x", "double" },
                { "", "pointer" },       { "xyz", "pointer" } };
    for (const auto& t : bad) {
        SCOPED_TRACE(std::string(t.type) + " '" + t.text + "'");
        // Called only to store the text; the lambdas below then read it through c.
        with(t.text);
        std::string const msg =
            std::string("Invalid value '") + t.text + "' for " + t.type + " type.";
        // The type to read is a template argument and cannot come from the table at run time, so
        // each type name picks its own lambda.
        std::function<void()> read;
        std::string const     type(t.type);
        if (type == "integer") {
            read = [&] { (void)c.get<long>("k"); };
        } else if (type == "boolean") {
            read = [&] { (void)c.get<bool>("k"); };
        } else if (type == "double") {
            read = [&] { (void)c.get<double>("k"); };
        } else {
            read = [&] { (void)c.get<void*>("k"); };
        }
        expect_exception(read, msg, EINVAL);
    }

    // The text is a valid integer and only the step to int fails, hence EOVERFLOW and not EINVAL.
    // 2147483648 is INT_MAX + 1.
    expect_exception([&] { (void)with("2147483648").get<int>("k"); },
                     "Value 2147483648 too large for requested type (int).", EOVERFLOW);
    expect_exception([&] { (void)with("-2147483649").get<int>("k"); },
                     "Value -2147483649 too large for requested type (int).", EOVERFLOW);

    // Words are accepted in lower and upper case. Numbers do not follow the C rule that non-zero
    // is true: "0" is false, but "2" is refused above.
    EXPECT_TRUE(with("yes").get<bool>("k"));
    EXPECT_TRUE(with("ON").get<bool>("k"));
    EXPECT_FALSE(with("0").get<bool>("k"));
    EXPECT_DOUBLE_EQ(with("1.5").get<double>("k"), 1.5);
    EXPECT_DOUBLE_EQ(with("-2e3").get<double>("k"), -2000.0);
    EXPECT_EQ(with("0x1234").get<void*>("k"), reinterpret_cast<void*>(0x1234));
}

TEST(ConfigRegistry, Narrowing)
{
    // The limits themselves must pass; 128 and -32769 below lie just one step outside. The message
    // says "too large" for values under the lower limit too.
    EXPECT_EQ(ov::Config::overflow_char(-128), -128);
    EXPECT_EQ(ov::Config::overflow_char(127), 127);
    EXPECT_EQ(ov::Config::overflow_short(-32768), -32768);
    EXPECT_EQ(ov::Config::overflow_short(32767), 32767);
    EXPECT_EQ(ov::Config::overflow_int(INT_MAX), INT_MAX);
    expect_exception([] { ov::Config::overflow_char(128); },
                     "Value 128 too large for requested type (char).", EOVERFLOW);
    expect_exception([] { ov::Config::overflow_short(-32769); },
                     "Value -32769 too large for requested type (short).", EOVERFLOW);
    expect_exception([] { ov::Config::overflow_int(LLONG_MIN); },
                     "Value -9223372036854775808 too large for requested type (int).",
                     EOVERFLOW);
}

TEST(ConfigRegistry, TypedWrites)
{
    ov::Config c;
    c.add("k");

    // The writer picks the largest unit that divides the value exactly. 1536 is 1.5K and so stays
    // in plain digits, 1 << 16 is 64 * 1024 and gives "64K", and 1 << 50 gives "1024T" because T
    // is the largest unit. Zero gets no unit, though every unit divides it.
    const struct {
        long long   val;
        const char* text;
    } units[] = { { 0, "0" },
                  { 1024, "1K" },
                  { 1536, "1536" },
                  { 1LL << 16, "64K" },
                  { 1LL << 20, "1M" },
                  { 3LL << 30, "3G" },
                  { 1LL << 40, "1T" },
                  { 1LL << 50, "1024T" },
                  { -2048, "-2K" },
                  { -1, "-1" },
                  { LLONG_MAX, "9223372036854775807" } };
    for (const auto& u : units) {
        SCOPED_TRACE(u.text);
        c.set_longlong("k", u.val);
        EXPECT_EQ(c.get("k"), u.text);
        EXPECT_EQ(c.get<long long>("k"), u.val);
    }
    // The reader refuses unit values at the edge of the range, so this text does
    // not read back; the writer must still produce it exactly.
    c.set_longlong("k", LLONG_MIN);
    // -2^63 is -(2^23) * 2^40, and 2^23 is 8388608.
    EXPECT_EQ(c.get("k"), "-8388608T");

    enum Kind { KIND_A = 3 << 10 };
    // An enumerator needs no cast and is written as an integer: 3 << 10 is 3072, or "3K".
    c.set("k", KIND_A);
    EXPECT_EQ(c.get("k"), "3K");
    c.set<long>("k", 5L << 20);
    EXPECT_EQ(c.get("k"), "5M");
    // Written as a signed number, so the text is "-1"; the unsigned read wraps it back to the same
    // value.
    c.set<unsigned long>("k", ULONG_MAX);
    EXPECT_EQ(c.get("k"), "-1");
    EXPECT_EQ(c.get<unsigned long>("k"), ULONG_MAX);

    c.set("k", true);
    EXPECT_EQ(c.get("k"), "YES");
    c.set("k", false);
    EXPECT_EQ(c.get("k"), "NO");

    // At most 15 significant digits are kept, so 0.1 stays short but 1.0 / 3 does not read back as
    // exactly the same double. A whole number such as 2.0 loses its fraction.
    const struct {
        double      val;
        const char* text;
    } dbls[] = { { 0.1, "0.1" }, { 1.0 / 3, "0.333333333333333" }, { 1e20, "1e+20" },
                 { 2.0, "2" },   { -1.5e-7, "-1.5e-07" } };
    for (const auto& d : dbls) {
        c.set("k", d.val);
        EXPECT_EQ(c.get("k"), d.text);
    }

    // Null is written as a plain "0", other addresses in hexadecimal with the 0x prefix.
    c.set<const void*>("k", nullptr);
    EXPECT_EQ(c.get("k"), "0");
    c.set<const void*>("k", reinterpret_cast<const void*>(0xabc0));
    EXPECT_EQ(c.get("k"), "0xabc0");
    EXPECT_EQ(c.get<void*>("k"), reinterpret_cast<void*>(0xabc0));

    // char pointers are text, not addresses
    char buf[] = "text";
    c.set("k", static_cast<char*>(buf));
    EXPECT_EQ(c.get("k"), "text");

    ov::Config empty;
    // The typed setters follow the same rule as the text one: they never register a key.
    EXPECT_THROW(empty.set_longlong("k", 1), ov::NotFound);
    EXPECT_THROW(empty.set("k", true), ov::NotFound);
    EXPECT_THROW(empty.set("k", 1.5), ov::NotFound);
    EXPECT_FALSE(empty.has("k"));
}

TEST(ConfigRegistry, Print)
{
    ov::Config c;
    std::ostringstream e;
    e << c;
    EXPECT_EQ(e.str(), "");

    // Added out of order to show that printing sorts by key.
    c.add("c", "x");
    c.add("b");
    c.add("a", "1");
    c.add("B", "up"); // byte order: upper case first

    std::ostringstream set_only, all, op;
    // The flag adds keys without a value. They print as "b = ; ", so in this output an unset key
    // cannot be told from one set to an empty text. The stream operator behaves like false.
    c.print(set_only, false);
    c.print(all, true);
    op << c;
    EXPECT_EQ(set_only.str(), "B = up; a = 1; c = x; ");
    EXPECT_EQ(all.str(), "B = up; a = 1; b = ; c = x; ");
    EXPECT_EQ(op.str(), set_only.str());
}

TEST(ConfigRegistry, ReferenceStaysValid)
{
    ov::Config c;
    c.add("k", "v");
    // Holds the reference while 100 more keys arrive. Storage that moves its elements as it grows
    // would break this, and with it the pointers that ov_config_get_string hands out.
    const std::string& r = c.get("k");
    for (int i = 0; i < 100; ++i) c.add("key" + std::to_string(i), "x");
    EXPECT_EQ(r, "v");
}

} // namespace

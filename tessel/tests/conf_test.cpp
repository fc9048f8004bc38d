// Reading settings: param precedence and conversions, check_range texts, uri_string,
// the framework's key registration and validation.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessel/conf.hpp"
#include "tessel/datagram.hpp"

namespace tessel {
namespace {

using ov::datetime::Period;

// The message of the ov::Exception fn throws (errno checked), or "" when none.
std::string error_of(const std::function<void()>& fn, int err)
{
    // Only ov::Exception is caught. Anything else leaves the helper and fails the calling test
    // under gtest.
    try {
        fn();
    } catch (const ov::Exception& e) {
        // EXPECT and not ASSERT: gtest's ASSERT macros need a void function, and a wrong errno
        // should still let the caller see the message.
        EXPECT_EQ(err, e.get_errno()) << e.what();
        return e.what();
    }
    // No throw looks like a throw with an empty message, so callers that need an error compare
    // against a non-empty text.
    return "";
}

// compare clamps the length to what s has, so an s shorter than the prefix, even the "" of
// error_of, gives false and does not throw.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(Param, Precedence)
{
    ov::Config conf;
    // Three states of a key: k.set has a value, k.unset is registered without one, and k.absent is
    // left out of the registry on purpose.
    conf.add("k.set", "5");
    conf.add("k.unset");
    const ov::URI with("tcp://h:1?k.set=7&k.unset=8&k.absent=9");
    const ov::URI without("tcp://h:1");

    // Each source holds its own number (URI 7 or 8, registry 5, default 3), so the result alone
    // tells which one param used.
    EXPECT_EQ(7, param<int>(conf, with, "k.set", "3"));       // URI over registry
    EXPECT_EQ(5, param<int>(conf, without, "k.set", "3"));    // registry over default
    EXPECT_EQ(8, param<int>(conf, with, "k.unset", "3"));     // URI over default
    EXPECT_EQ(3, param<int>(conf, without, "k.unset", "3"));  // default
    // A key the registry does not know is refused even when the URI has it.
    EXPECT_TRUE(starts_with(error_of([&] { (void)param<int>(conf, with, "k.absent", "3"); }, EINVAL),
                            "Unrecognized parameter 'k.absent'"));
    // param never writes the registry.
    EXPECT_FALSE(conf.is_set("k.unset"));
    // The 7 read from the URI above did not replace the registered 5.
    EXPECT_EQ("5", conf.get("k.set"));
}

TEST(Param, Conversions)
{
    ov::Config    conf;
    // The URI has no query, so the values under test reach param through the registry only.
    const ov::URI uri("tcp://h:1");
    struct Case {
        std::string value;
        std::string kind;
        // Because "" stands for a refusal, a case whose good result prints as nothing cannot go in
        // this table.
        std::string expect; // printed result, or "" for a bad value
    } const cases[] = {
        {"12x", "int", "12"},       {"x12", "int", ""},          {" 42", "int", "42"},
        {"10abc", "long", "10"},    {"-3", "long", "-3"},        {"", "int", ""},
        {"ff", "hex", "255"},       {"18446744073709551615", "ulong", "18446744073709551615"},
        {"yes", "bool", "1"},       {"yes ", "bool", ""},        {"Off", "bool", "0"},
        {"maybe", "bool", ""},      {"PT1S", "period", "PT1S"},  {" PT0.5S rest", "period", "PT0.5S"},
        {"", "period", ""},         {"any text", "string", "any text"},
    };
    for (const Case& c : cases) {
        // From the second round on the key is already there, so this also relies on add accepting
        // a repeated key; set then replaces the value of the round before.
        conf.add("k");
        conf.set("k", c.value);
        SCOPED_TRACE(c.kind + " '" + c.value + "'");
        std::string got;
        const std::string err = error_of(
            [&] {
                // The target type is a template argument, so the kind is matched at run time
                // against one instantiation each. A kind with no line here would leave got empty
                // and fail its case.
                std::ostringstream os;
                // Numbers need only a readable start: "12x" gives 12 and " 42" gives 42, while
                // "x12" has no leading digit and is refused.
                if (c.kind == "int") os << param<int>(conf, uri, "k", "");
                if (c.kind == "long") os << param<long>(conf, uri, "k", "");
                // The manipulator sets the base: "ff" is 15 * 16 + 15 = 255.
                if (c.kind == "hex") os << param<int>(conf, uri, "k", "", std::hex);
                // The value is 2^64 - 1, the top of a 64-bit unsigned long, which a detour through
                // a signed type could not hold.
                if (c.kind == "ulong") os << param<unsigned long>(conf, uri, "k", "");
                // Booleans are stricter than numbers: the whole value must match, so the trailing
                // space in "yes " makes it bad, though the case of "Off" does not matter.
                if (c.kind == "bool") os << param<bool>(conf, uri, "k", "");
                if (c.kind == "period") os << param<Period>(conf, uri, "k", "");
                if (c.kind == "string") os << param<std::string>(conf, uri, "k", "");
                // Reached only when the conversion did not throw, so a refused value leaves got
                // empty.
                got = os.str();
            },
            EINVAL);
        if (c.expect.empty()) {
            EXPECT_TRUE(starts_with(err, "Bad value '" + c.value + "' for parameter 'k'")) << err;
        } else {
            EXPECT_EQ("", err);
            EXPECT_EQ(c.expect, got);
        }
    }
    // A word Period::parse cannot read: its own error passes through.
    conf.set("k", "1S");
    // The text starts with Period's own words and not with "Bad value", and the parameter name is
    // added behind them.
    EXPECT_TRUE(starts_with(error_of([&] { (void)param<Period>(conf, uri, "k", ""); }, EINVAL),
                            "Period 1S not valid, not an ISO 8601 duration such as PT1S: in parameter 'k'"));
}

TEST(CheckRange, BoundsAndTexts)
{
    // The range is half open: for [0,255) the highest accepted value is 254 and the lowest is 0.
    // An accepted value is handed back.
    EXPECT_EQ(254, check_range<int>("k", 254, 0, 255));
    EXPECT_EQ(0, check_range<int>("k", 0, 0, 255));
    // 255 equals the upper bound and so is already outside.
    const std::string hi = error_of([] { (void)check_range<int>("k", 255, 0, 255); }, ERANGE);
    EXPECT_TRUE(starts_with(hi, "parameter 'k' value 255 is out of range [0,255)")) << hi;
    const std::string lo = error_of([] { (void)check_range<long>("k", -1L, 0L, 10L); }, ERANGE);
    EXPECT_TRUE(starts_with(lo, "parameter 'k' value -1 is out of range [0,10)")) << lo;
    // Durations go through the same template: two seconds lie above [0.1 s, 1 s), and the bounds
    // are printed in ISO form.
    const std::string per = error_of(
        [] { (void)check_range<Period>("evs.x", Period("PT2S"), Period("PT0.1S"), Period("PT1S")); }, ERANGE);
    EXPECT_TRUE(starts_with(per, "parameter 'evs.x' value PT2S is out of range [PT0.1S,PT1S)")) << per;
    // A zero duration prints as "P": the seconds say what it is.
    const std::string zero = error_of(
        [] { (void)check_range<Period>("evs.x", Period("PT0S"), Period("PT1S"), Period("PT10S")); }, ERANGE);
    EXPECT_TRUE(starts_with(zero, "parameter 'evs.x' value P is out of range [PT1S,PT10S) (in seconds: 0 "
                                  "is not in [1,10))"))
        << zero;
}

TEST(UriString, Forms)
{
    EXPECT_EQ("tcp://0.0.0.0", uri_string("tcp", "0.0.0.0"));
    EXPECT_EQ("tcp://0.0.0.0:4567", uri_string("tcp", "0.0.0.0", "4567"));
    // The host goes in as given. The caller supplies the brackets that keep the address's colons
    // apart from the one before the port.
    EXPECT_EQ("tcp://[::1]:1", uri_string("tcp", "[::1]", "1"));
}

TEST(FrameworkKeys, RegisteredAndReadable)
{
    ov::Config conf;
    Conf::register_params(conf);
    EXPECT_EQ("auto", conf.get(Conf::SocketRecvBufSize));
    EXPECT_EQ("auto", conf.get(Conf::SocketSendBufSize));
    // Only the presence of the key is asked for; which value it is registered with is not fixed
    // here.
    EXPECT_TRUE(conf.has(Conf::SocketChecksum));
    const ov::URI uri("plenk://h");
    for (const std::string* key :
         {&Conf::PlenkVersion, &Conf::PlenkSegment, &Conf::PlenkGroup, &Conf::PlenkListenAddr,
          &Conf::PlenkMCastAddr, &Conf::PlenkMCastPort, &Conf::PlenkMCastTTL, &Conf::PlenkTimeWait,
          &Conf::PlenkPeerTimeout, &Conf::PlenkMaxInitialReconnectAttempts, &Conf::PlenkPeerAddr,
          &Conf::PlenkIsolate, &Conf::SocketChecksum, &Conf::SocketRecvBufSize,
          &Conf::SocketSendBufSize, &Conf::TcpNonBlocking}) {
        // A key missing from register_params would throw "Unrecognized parameter" here, as in
        // Param.Precedence. Reading as a string keeps the value's format out of the check.
        EXPECT_NO_THROW((void)param<std::string>(conf, uri, *key, "")) << *key;
    }
    EXPECT_EQ(Period("PT5S"), param<Period>(conf, uri, Conf::PlenkTimeWait, Defaults::PlenkTimeWait));
    EXPECT_EQ(Period("PT3S"), param<Period>(conf, uri, Conf::PlenkPeerTimeout, Defaults::PlenkPeerTimeout));
    EXPECT_EQ("4567", Defaults::PlenkTcpPort);
    EXPECT_EQ("base_port", BASE_PORT_KEY);
    EXPECT_EQ("4567", BASE_PORT_DEFAULT);
    EXPECT_EQ(".", BASE_DIR_DEFAULT);

    // A key already there keeps its value.
    ov::Config preset;
    // Added before register_params, which must then leave 65536 alone and not put "auto" over it.
    preset.add(Conf::SocketRecvBufSize, "65536");
    Conf::register_params(preset);
    EXPECT_EQ("65536", preset.get(Conf::SocketRecvBufSize));
}

TEST(FrameworkKeys, RecvBufSizeCheck)
{
    // The whole text must be a size: "64K" passes with its suffix, but "12 bytes" is refused,
    // although param<int> would take a 12 from such a start.
    struct Case {
        const char* value;
        bool        ok;
    } const cases[] = {{"auto", true}, {"65536", true}, {"64K", true}, {"big", false},
                       {"", false},    {"-1", false},   {"12 bytes", false}};
    for (const Case& c : cases) {
        const std::string err = error_of([&] { Conf::check_recv_buf_size(c.value); }, EINVAL);
        EXPECT_EQ(c.ok, err.empty()) << c.value << ": " << err;
    }
}

TEST(FrameworkKeys, CheckParams)
{
    ov::Config empty; // nothing registered: nothing to refuse
    EXPECT_NO_THROW(Conf::check_params(empty));

    ov::Config conf;
    Conf::register_params(conf);
    EXPECT_NO_THROW(Conf::check_params(conf));
    // The reason is tied to the key and not to the kind of mistake: "3", "-1" and "crc" must all
    // produce this text.
    const char* const checksum = "expected 0 (none), 1 (CRC-32) or 2 (CRC-32C)";
    const char* const timeout  = "expected a duration above zero, such as PT3S";
    struct Case {
        const std::string* key;
        const char*        value;
        const char*        why; // null: accepted
    } const cases[] = {
        {&Conf::SocketChecksum, "0", nullptr},       {&Conf::SocketChecksum, "2", nullptr},
        {&Conf::SocketChecksum, "3", checksum},      {&Conf::SocketChecksum, "-1", checksum},
        {&Conf::SocketChecksum, "crc", checksum},    {&Conf::SocketSendBufSize, "1M", nullptr},
        {&Conf::SocketSendBufSize, "lots", "expected 'auto' or a number of bytes"},
        {&Conf::SocketRecvBufSize, "big", "expected 'auto' or a number of bytes"},
        {&Conf::PlenkPeerTimeout, "PT1S", nullptr},  {&Conf::PlenkPeerTimeout, "PT0.5S", nullptr},
        {&Conf::PlenkPeerTimeout, "PT0S", timeout},  {&Conf::PlenkPeerTimeout, "P", timeout},
        {&Conf::PlenkPeerTimeout, "3s", timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.key + "=" + c.value);
        // A fresh registry for each case, so that a value refused in one round cannot make
        // check_params throw in the next.
        ov::Config one;
        Conf::register_params(one);
        one.set(*c.key, c.value);
        const std::string err = error_of([&] { Conf::check_params(one); }, EINVAL);
        if (c.why == nullptr) {
            EXPECT_EQ("", err);
            continue;
        }
        // The buffer sizes name the value and the key in their own order.
        EXPECT_NE(std::string::npos, err.find(c.value)) << err;
        // The parts are searched for anywhere in the message, since their order differs between
        // keys.
        EXPECT_NE(std::string::npos, err.find(*c.key)) << err;
        EXPECT_NE(std::string::npos, err.find(c.why)) << err;
    }
}

TEST(ChecksumType, OnlyZeroOneTwo)
{
    EXPECT_EQ(NetHeader::CS_NONE, NetHeader::checksum_type(0));
    EXPECT_EQ(NetHeader::CS_CRC32, NetHeader::checksum_type(1));
    EXPECT_EQ(NetHeader::CS_CRC32C, NetHeader::checksum_type(2));
    // The neighbours on both sides of 0..2 and one value far off. Any text will do, but the errno
    // must be EINVAL.
    for (int bad : {-1, 3, 100}) {
        EXPECT_NE("", error_of([&] { (void)NetHeader::checksum_type(bad); }, EINVAL)) << bad;
    }
}

} // namespace
} // namespace tessel

// URI parsing, getters, options and recomposition.

#include "ov_uri.hpp"

#include "ov_exception.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Opt = std::optional<std::string>;
const Opt NO;

// Text of a part, or nullopt when it is not set.
template <typename F> Opt part(F f)
{
    // Only ov::NotSet is turned into nullopt. Another exception type leaves this helper and fails
    // the test, so a getter that breaks in a new way is not mistaken for an unset part.
    try {
        return f();
    } catch (ov::NotSet&) {
        return std::nullopt;
    }
}

// Holds both the expected authorities of the table and the ones read back from a URI, so that
// whole lists can be compared with one EXPECT_EQ.
struct Auth {
    Opt user, host, port;
    bool operator==(const Auth& o) const
    {
        return user == o.user && host == o.host && port == o.port;
    }
};

// gtest finds this operator when it prints a failed comparison. Quotes keep the two empty-looking
// states apart: HP("", "5") prints as {-,'','5'}, where the dash is an unset user and '' is a host
// set to nothing.
std::ostream& operator<<(std::ostream& os, const Auth& a)
{
    auto p = [&](const Opt& o) { os << (o ? "'" + *o + "'" : std::string("-")); };
    os << '{';
    p(a.user);
    os << ',';
    p(a.host);
    os << ',';
    p(a.port);
    return os << '}';
}

using Options = std::vector<std::pair<std::string, std::string>>;

// The table loop recognizes this marker by its address, not by its text, so a row has to name the
// constant. Repeating the literal in a row need not give the same pointer.
const char* const NOT_FOUND = "<NotFound>";

// One row of the table. With a null error the parse must succeed and all the later fields are
// checked; with an error set, the loop goes on to the next row before reading them, which is why
// recomposed may be null there.
struct Case {
    const char*       text;
    bool              strict;
    const char*       error; // beginning of the failure text, NOT_FOUND, or nullptr
    Opt               scheme;
    std::vector<Auth> auths;
    std::string       path;
    Options           options;
    Opt               fragment;
    const char*       recomposed;
};

const Auth NOTHING{ NO, NO, NO };
Auth       H(const char* h) { return Auth{ NO, Opt(h), NO }; }
Auth       HP(const char* h, const char* p) { return Auth{ NO, Opt(h), Opt(p) }; }

// Each row is parsed once and then checked through the getters, the authority list, the option
// list and the recomposed text, so a new case needs only a new row.
TEST(URI, Table)
{
    const std::string E;
    // The strict flag can change the meaning of the same text: "h:1" is scheme "h" with path "1"
    // when strict, but host "h" with port "1" when not. Commas separate authorities, and an empty
    // one counts except after a final comma: "a,,b" gives three entries, "a," gives one.
    const Case        cases[] = {
        // one authority
        { "tcp://h:4567", true, nullptr, "tcp", { HP("h", "4567") }, E, {}, NO, "tcp://h:4567" },
        { "tcp://u@h", true, nullptr, "tcp", { { "u", "h", NO } }, E, {}, NO, "tcp://u@h" },
        { "tcp://u:p@h", true, nullptr, "tcp", { { "u:p", "h", NO } }, E, {}, NO, "tcp://u:p@h" },
        { "tcp://u:p@h:1", true, nullptr, "tcp", { { "u:p", "h:1", NO } }, E, {}, NO,
          "tcp://u:p@h:1" },
        { "tcp://u@", true, nullptr, "tcp", { { "u", "", NO } }, E, {}, NO, "tcp://u@" },
        // bracketed and bare IPv6
        { "tcp://[::1]:4567", true, nullptr, "tcp", { HP("[::1]", "4567") }, E, {}, NO,
          "tcp://[::1]:4567" },
        { "tcp://[::1]", true, nullptr, "tcp", { H("[::1]") }, E, {}, NO, "tcp://[::1]" },
        { "tcp://[::1]x", true, nullptr, "tcp", { H("[::1]x") }, E, {}, NO, "tcp://[::1]x" },
        { "tcp://[::1]:", true, nullptr, "tcp", { H("[::1]") }, E, {}, NO, "tcp://[::1]" },
        { "tcp://u@[fe80::1%eth0]:99", true, nullptr, "tcp",
          { { "u", "[fe80::1%eth0]", "99" } }, E, {}, NO, "tcp://u@[fe80::1%eth0]:99" },
        { "tcp://[::1", true, "Expected ']' in [::1", NO, {}, E, {}, NO, nullptr },
        { "tcp://fe80::1", true, nullptr, "tcp", { H("fe80::1") }, E, {}, NO, "tcp://fe80::1" },
        // ports
        { "tcp://h:", true, nullptr, "tcp", { H("h") }, E, {}, NO, "tcp://h" },
        { "tcp://:4567", true, nullptr, "tcp", { HP("", "4567") }, E, {}, NO, "tcp://:4567" },
        { "tcp://h:0", true, nullptr, "tcp", { HP("h", "0") }, E, {}, NO, "tcp://h:0" },
        { "tcp://h:007", true, nullptr, "tcp", { HP("h", "007") }, E, {}, NO, "tcp://h:007" },
        { "tcp://h:65535", true, nullptr, "tcp", { HP("h", "65535") }, E, {}, NO,
          "tcp://h:65535" },
        { "tcp://h:65536", true, "Can't parse port number from '65536'", NO, {}, E, {}, NO,
          nullptr },
        { "tcp://h:45a", true, "Can't parse port number from '45a'", NO, {}, E, {}, NO, nullptr },
        { "tcp://h:-1", true, "Can't parse port number from '-1'", NO, {}, E, {}, NO, nullptr },
        { "tcp://h: 1", true, "Can't parse port number from ' 1'", NO, {}, E, {}, NO, nullptr },
        { "tcp://h:99999999999999999999", true, NOT_FOUND, NO, {}, E, {}, NO, nullptr },
        // several authorities
        { "tcp://a:1,b:2", true, nullptr, "tcp", { HP("a", "1"), HP("b", "2") }, E, {}, NO,
          "tcp://a:1,b:2" },
        { "tcp://a,,b", true, nullptr, "tcp", { H("a"), H(""), H("b") }, E, {}, NO,
          "tcp://a,,b" },
        { "tcp://,a", true, nullptr, "tcp", { H(""), H("a") }, E, {}, NO, "tcp://,a" },
        { "tcp://a,", true, nullptr, "tcp", { H("a") }, E, {}, NO, "tcp://a" },
        { "tcp://a,b:x", true, "Can't parse port number from 'x'", NO, {}, E, {}, NO, nullptr },
        { "tcp://", true, nullptr, "tcp", {}, E, {}, NO, "tcp://" },
        // no authority part
        { "file:/x", true, nullptr, "file", { NOTHING }, "/x", {}, NO, "file:///x" },
        { "h:1", true, nullptr, "h", { NOTHING }, "1", {}, NO, "h://1" },
        // scheme required when strict
        { "//h:1", true, "URI '//h:1' has empty scheme", NO, {}, E, {}, NO, nullptr },
        { "h", true, "URI 'h' has empty scheme", NO, {}, E, {}, NO, nullptr },
        { "", true, "URI '' has empty scheme", NO, {}, E, {}, NO, nullptr },
        // bare addresses when not strict
        { "h:1", false, nullptr, NO, { HP("h", "1") }, E, {}, NO, "//h:1" },
        { "192.168.0.1:4567", false, nullptr, NO, { HP("192.168.0.1", "4567") }, E, {}, NO,
          "//192.168.0.1:4567" },
        { "", false, nullptr, NO, {}, E, {}, NO, "//" },
        { "tcp://h:1", false, nullptr, "tcp", { HP("h", "1") }, E, {}, NO, "tcp://h:1" },
        { "h:1/p?a=b", false, nullptr, NO, { HP("h", "1") }, "/p", { { "a", "b" } }, NO,
          "//h:1/p?a=b" },
        // options
        { "tcp://h?b=2&a=1&a=3", true, nullptr, "tcp", { H("h") }, E,
          { { "a", "1" }, { "a", "3" }, { "b", "2" } }, NO, "tcp://h?a=1&a=3&b=2" },
        { "tcp://h?", true, nullptr, "tcp", { H("h") }, E, {}, NO, "tcp://h" },
        { "tcp://h?a=1&", true, nullptr, "tcp", { H("h") }, E, { { "a", "1" } }, NO,
          "tcp://h?a=1" },
        { "tcp://h?=1", true, nullptr, "tcp", { H("h") }, E, { { "", "1" } }, NO,
          "tcp://h?=1" },
        { "tcp://h?&a=1", true, "Invalid URI query part: ''", NO, {}, E, {}, NO, nullptr },
        { "tcp://h?a=1&&b=2", true, "Invalid URI query part: ''", NO, {}, E, {}, NO, nullptr },
        { "tcp://h?a", true, "Invalid URI query part: 'a'", NO, {}, E, {}, NO, nullptr },
        { "tcp://h?a=", true, "Invalid URI query part: 'a='", NO, {}, E, {}, NO, nullptr },
        { "tcp://h?a=1=2", true, "Invalid URI query part: 'a=1=2'", NO, {}, E, {}, NO, nullptr },
        // fragment
        { "tcp://h#", true, nullptr, "tcp", { H("h") }, E, {}, "", "tcp://h#" },
        { "tcp://h#f?x", true, nullptr, "tcp", { H("h") }, E, {}, "f?x", "tcp://h#f?x" },
        // everything at once
        { "gcomm://a:1,[::2]:3/p/q?x=%41&y=2#frag", true, nullptr, "gcomm",
          { HP("a", "1"), HP("[::2]", "3") }, "/p/q", { { "x", "%41" }, { "y", "2" } }, "frag",
          "gcomm://a:1,[::2]:3/p/q?x=%41&y=2#frag" },
    };

    for (const Case& c : cases) {
        // Adds the row's text and mode to any failure below, since the line numbers are the same
        // for all rows.
        SCOPED_TRACE(std::string("'") + c.text + "' strict=" + (c.strict ? "1" : "0"));

        // This test has to come before the one for a non-null error: the marker is non-null too
        // and would otherwise be taken for the beginning of a message.
        if (c.error == NOT_FOUND) {
            EXPECT_THROW(ov::URI(c.text, c.strict), ov::NotFound);
            continue;
        }
        if (c.error != nullptr) {
            try {
                ov::URI u(c.text, c.strict);
                // Reached only when the constructor did not throw; it records the failure and
                // shows what the text was parsed into.
                ADD_FAILURE() << "parsed as " << u.to_string();
            } catch (ov::Exception& e) {
                std::string const what(e.what());
                // The exception appends the errno value to its message, so for "h" the expected
                // beginning is "URI 'h' has empty scheme: 22 (". What follows the parenthesis is
                // left unchecked.
                std::string const want = std::string(c.error) + ": 22 (";
                // If the message is shorter than expected, substr returns all of it, so the
                // comparison fails with the full text printed instead of throwing.
                EXPECT_EQ(what.substr(0, want.size()), want) << what;
                EXPECT_EQ(e.get_errno(), EINVAL);
            }
            continue;
        }

        ov::URI const u(c.text, c.strict);
        EXPECT_EQ(part([&] { return u.get_scheme(); }), c.scheme);

        std::vector<Auth> auths;
        // The parts are fetched one by one through part(), because any of them may be unset and
        // throw.
        for (const auto& a : u.get_authority_list()) {
            auths.push_back(Auth{ part([&] { return a.user(); }), part([&] { return a.host(); }),
                                  part([&] { return a.port(); }) });
        }
        EXPECT_EQ(auths, c.auths);

        EXPECT_EQ(u.get_path(), c.path);
        // The order is checked as well: keys are sorted, and equal keys keep the order of the
        // text, so "b=2&a=1&a=3" must list a=1, a=3, b=2.
        Options const opts(u.get_query_list().begin(), u.get_query_list().end());
        EXPECT_EQ(opts, c.options);
        EXPECT_EQ(part([&] { return u.get_fragment(); }), c.fragment);
        EXPECT_EQ(u.to_string(), c.recomposed);

        // the first-authority getters agree with the list
        Auth const first = c.auths.empty() ? NOTHING : c.auths.front();
        EXPECT_EQ(part([&] { return u.get_user(); }), first.user);
        EXPECT_EQ(part([&] { return u.get_host(); }), first.host);
        EXPECT_EQ(part([&] { return u.get_port(); }), first.port);

        // with a scheme, the recomposed text parses to the same text again
        if (c.scheme) {
            // Rows without a scheme are left out because their text, such as "//h:1", is refused
            // by a strict parse.
            EXPECT_EQ(ov::URI(u.to_string()).to_string(), c.recomposed);
        }
    }
}

TEST(URI, AuthorityText)
{
    const struct {
        const char* text;
        Opt         authority; // nullopt: NotSet
    } cases[] = {
        { "tcp://u@h:1", "u@h:1" }, { "tcp://h:1,x:2", "h:1" }, { "tcp://u@", "u@" },
        { "tcp://", "" },           { "file:/x", NO },          { "tcp://:5", ":5" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ov::URI const u(c.text);
        EXPECT_EQ(part([&] { return u.get_authority(); }), c.authority);
    }
}

TEST(URI, Options)
{
    ov::URI u("tcp://h?a=1&a=2&b=3");
    EXPECT_EQ(u.get_option("a"), "1");
    // Without a default a missing key throws; with one, the default is returned, and it is ignored
    // when the key exists.
    EXPECT_THROW(u.get_option("zz"), ov::NotFound);
    EXPECT_EQ(u.get_option("zz", "dflt"), "dflt");
    EXPECT_EQ(u.get_option("b", "dflt"), "3");

    u.set_option("a", "9"); // first entry only
    EXPECT_EQ(u.to_string(), "tcp://h?a=9&a=2&b=3");
    u.append_option("a", "7"); // after the existing ones
    EXPECT_EQ(u.to_string(), "tcp://h?a=9&a=2&a=7&b=3");
    // Setting a key that does not exist adds it. "0" sorts before "a" and "c" after "b", so the
    // next check shows that the order follows the keys and not the calls.
    u.set_option("c", "4");
    u.append_option("0", "5");
    EXPECT_EQ(u.to_string(), "tcp://h?0=5&a=9&a=2&a=7&b=3&c=4");
    EXPECT_EQ(u.get_option("a"), "9");

    ov::URI v("tcp://h");
    v.set_option("gmcast.group", "g");
    EXPECT_EQ(v.to_string(), "tcp://h?gmcast.group=g");
    std::ostringstream os;
    os << v;
    EXPECT_EQ(os.str(), "tcp://h?gmcast.group=g");
}

TEST(URI, CopyAndAssignKeepEveryPart)
{
    ov::URI const a("tcp://u@h:1/p?k=v#f");
    ov::URI       b(a);
    // Starts with another scheme and host and no user, port, path, option or fragment, so the
    // assignment has to replace some parts and add others.
    ov::URI       c("x://y");
    c = a;
    for (const ov::URI* u : { &b, &c }) {
        EXPECT_EQ(u->to_string(), "tcp://u@h:1/p?k=v#f");
        EXPECT_EQ(u->get_user(), "u");
        EXPECT_EQ(u->get_option("k"), "v");
    }
    // Changing the copy must leave the source alone, which shows that the two do not share their
    // options.
    b.set_option("k", "w");
    EXPECT_EQ(a.get_option("k"), "v");
}

TEST(URI, ConcurrentParsing)
{
    // The compiled pattern is shared; every thread must still see its own parts.
    std::atomic<int>         bad{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. bad is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 500; ++i) {
                // The ranges do not overlap: thread 0 uses 1000 to 1499 and thread 3 uses 4000 to
                // 4499. A part taken from another thread's parse therefore cannot match by chance,
                // and the values stay below the port limit of 65535.
                std::string const port = std::to_string(1000 + t * 1000 + i);
                ov::URI const     u("tcp://host" + std::to_string(t) + ":" + port + "?n=" + port);
                if (u.get_port() != port || u.get_option("n") != port ||
                    u.get_host() != "host" + std::to_string(t)) {
                    ++bad;
                }
            }
        });
    }
    // Joining first makes the count final before it is read, and a std::thread destroyed while
    // joinable would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace

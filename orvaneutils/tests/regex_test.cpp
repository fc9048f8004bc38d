/*
 * Checks a wrapper around POSIX regular expressions. The constructor compiles the pattern, and
 * match() returns as many entries as the caller asks for, entry 0 being the whole match and the
 * next ones the groups. An entry may be unset, which differs from matching an empty string, and
 * reading an unset one throws. Compile and match failures arrive as exceptions with different
 * error numbers.
 */
#include "ov_regex.hpp"

#include "ov_exception.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(OvRegEx, GroupsSetAndNotSet)
{
    ov::RegEx const re("^(a)?(b)$");
    // Three entries: the whole match and two groups. The optional group takes no part in matching
    // "b", so its entry stays unset while the later one is set.
    auto const      m = re.match("b", 3);
    ASSERT_EQ(3u, m.size());
    EXPECT_TRUE(m[0].is_set());
    EXPECT_EQ("b", m[0].str());
    EXPECT_FALSE(m[1].is_set());
    EXPECT_THROW(m[1].str(), ov::NotSet);
    EXPECT_TRUE(m[2].is_set());
    EXPECT_EQ("b", m[2].str());

    auto const both = re.match("ab", 3);
    EXPECT_EQ("ab", both[0].str());
    EXPECT_EQ("a", both[1].str());
}

TEST(OvRegEx, EmptyGroupIsSetAndExtraEntriesAreNot)
{
    ov::RegEx const re("^(x*)b");
    // Four entries are asked for but the pattern fills two, the whole match and one group; the
    // surplus stays unset.
    auto const      m = re.match("bzz", 4);
    ASSERT_EQ(4u, m.size());
    EXPECT_EQ("b", m[0].str()); // anchored at the start only
    EXPECT_TRUE(m[1].is_set());
    EXPECT_EQ("", m[1].str());
    EXPECT_FALSE(m[2].is_set());
    EXPECT_FALSE(m[3].is_set());
    EXPECT_TRUE(re.match("b", 0).empty());
}

TEST(OvRegEx, MatchStopsAtNul)
{
    ov::RegEx const re("^a$");
    // The string holds three bytes, yet matching sees a C string that ends at the NUL, so the end
    // anchor matches right after the "a".
    EXPECT_EQ("a", re.match(std::string("a\0b", 3), 1)[0].str());
}

TEST(OvRegEx, NoMatchThrowsEinval)
{
    ov::RegEx const re("^(a)?(b)$");
    try {
        (void)re.match("c", 3);
        FAIL() << "nothing thrown";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
        EXPECT_TRUE(starts_with(e.what(), "regexec(c): ")) << e.what();
    }
}

TEST(OvRegEx, BadPatternIsFatal)
{
    try {
        // An unclosed group does not compile. The message puts the pattern in parentheses, hence
        // the doubled bracket expected below.
        ov::RegEx const re("(");
        FAIL() << "nothing thrown";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_TRUE(starts_with(e.what(), "regcomp((): ")) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("(FATAL)")) << e.what();
    }
}

TEST(OvRegEx, Strerror)
{
    ov::RegEx const re("a");
    EXPECT_FALSE(re.strerror(REG_NOMATCH).empty());
    // The wording depends on the C library, so the test pins just a bound on its length.
    EXPECT_LT(re.strerror(REG_NOMATCH).size(), 128u);
}

TEST(OvRegEx, MatchCopiesBothMembers)
{
    ov::RegEx::Match const a("x");
    ov::RegEx::Match       b;
    EXPECT_FALSE(b.is_set());
    b = a;
    EXPECT_TRUE(b.is_set());
    EXPECT_EQ("x", b.str());
    // Braces are needed: with parentheses this line would declare a function. An empty string
    // still counts as set.
    ov::RegEx::Match const empty_set{std::string()};
    EXPECT_TRUE(empty_set.is_set());
}

// One compiled expression serves many threads at once.
TEST(OvRegEx, SharedAcrossThreads)
{
    ov::RegEx const          re("^([a-z]+)=([0-9]+)$");
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int>         bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&re, &bad, t] {
            for (int i = 0; i < 2000; ++i) {
                // The numbers differ between threads, so a result leaking from another thread's
                // match would show up as a mismatch.
                std::string const n = std::to_string(i * 4 + t);
                auto const        m = re.match("key=" + n, 3);
                if (m[1].str() != "key" || m[2].str() != n) ++bad[t];
            }
        });
    }
    // The counters are read after the joins, when no thread can still be writing them.
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(0, b);
}

} // namespace

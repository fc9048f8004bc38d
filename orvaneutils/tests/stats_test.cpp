/*
 * Checks the running statistics of ov::Stats and the key/value list of ov::Status. Samples go in
 * one at a time, and the tests then read the results singly or as text in the order min, mean,
 * max, standard deviation, count. For Status, the tests insert pairs and read them back through
 * its iterators.
 */
#include "ov_stats.hpp"
#include "ov_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(OvStats, OneToFour)
{
    ov::Stats s;
    for (double x : {1.0, 2.0, 3.0, 4.0}) s.insert(x);
    EXPECT_EQ(4u, s.times());
    EXPECT_DOUBLE_EQ(1.0, s.min());
    EXPECT_DOUBLE_EQ(4.0, s.max());
    EXPECT_DOUBLE_EQ(2.5, s.mean());
    // The squared distances from 2.5 are 2.25, 0.25, 0.25 and 2.25; their sum 5 over the count 4
    // gives 1.25.
    EXPECT_DOUBLE_EQ(1.25, s.variance()); // the population variance
    EXPECT_NEAR(1.118034, s.std_dev(), 1e-6);
    EXPECT_EQ("1/2.5/4/1.11803/4", s.to_string());
    std::ostringstream os;
    os << s;
    EXPECT_EQ(s.to_string(), os.str());
}

TEST(OvStats, EmptyClearedAndSingleSeries)
{
    ov::Stats s;
    EXPECT_EQ("0/0/0/0/0", s.to_string());

    for (double x : {-5.0, 7.0, 100.0}) s.insert(x);
    s.clear();
    EXPECT_EQ("0/0/0/0/0", s.to_string());
    // The next sample starts a new series: nothing of the old one remains.
    s.insert(10);
    EXPECT_EQ("10/10/10/0/1", s.to_string());
    s.insert(-10);
    EXPECT_EQ("-10/0/10/10/2", s.to_string());
}

TEST(OvStats, NaNSampleLeavesTheBoundsAlone)
{
    ov::Stats s;
    s.insert(2);
    // NaN still counts as a sample and turns the mean into NaN.
    s.insert(std::numeric_limits<double>::quiet_NaN());
    s.insert(3);
    EXPECT_EQ(3u, s.times());
    EXPECT_DOUBLE_EQ(2.0, s.min());
    EXPECT_DOUBLE_EQ(3.0, s.max());
    EXPECT_TRUE(std::isnan(s.mean()));
}

TEST(OvStatus, FirstValueOfAKeyStaysAndKeysAreOrdered)
{
    ov::Status st;
    EXPECT_EQ(0u, st.size());
    st.insert("b", "1");
    st.insert("a", "2");
    st.insert("b", "3");
    EXPECT_EQ(2u, st.size());
    std::vector<std::pair<std::string, std::string>> const expect = {{"a", "2"}, {"b", "1"}};
    std::vector<std::pair<std::string, std::string>> got(st.begin(), st.end());
    EXPECT_EQ(expect, got);
}

} // namespace

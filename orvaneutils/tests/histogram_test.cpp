/*
 * Checks how a histogram parses its comma-separated bounds, assigns samples to bins and prints
 * each bin's share of the accepted samples. Rejected samples are observed through LogCapture,
 * which has to exist before the insert that warns. Malformed or repeated bounds must instead throw
 * from the constructor.
 */
#include "ov_histogram.hpp"

#include "ov_exception.hpp"
#include "ov_log.h"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

// The latency bins of the group protocol.
const char* const kEvsBounds = "0.0,0.0001,0.00031623,0.001,0.0031623,0.01,0.031623,0.1,"
                               "0.31623,1.,3.1623,10.,31.623";

TEST(OvHistogram, SamplesLandInTheBinOfTheHighestBoundNotAboveThem)
{
    orv_testing::LogCapture cap;
    ov::Histogram h(kEvsBounds);
    h.insert(0.0005);
    h.insert(100);
    // Two samples were accepted, so each occupied bin shows 1/2. 0.0005 lies between 0.00031623
    // and 0.001 and takes the lower bound; 100 exceeds the last bound and stays in that open-ended
    // bin.
    EXPECT_EQ("0:0,0.0001:0,0.00031623:0.5,0.001:0,0.0031623:0,0.01:0,0.031623:0,0.1:0,"
              "0.31623:0,1:0,3.1623:0,10:0,31.623:0.5",
              h.to_string());
    std::ostringstream os;
    os << h;
    EXPECT_EQ(h.to_string(), os.str());

    h.insert(-1);
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ(OV_LOG_WARN, cap.lines()[0].first);
    EXPECT_EQ("Negative value (-1), discarding", cap.lines()[0].second);
    // Had the negative sample been counted, this share would have dropped to a third.
    EXPECT_NE(std::string::npos, h.to_string().find("0.00031623:0.5,"));

    // A sample equal to a bound belongs to that bound's bin.
    h.clear();
    h.insert(0.001);
    h.insert(0);
    EXPECT_EQ(0u, h.to_string().rfind("0:0.5,0.0001:0,0.00031623:0,0.001:0.5,0.0031623:0,", 0))
        << h.to_string();
}

TEST(OvHistogram, BoundsAreSortedAndSamplesBelowThemDiscarded)
{
    orv_testing::LogCapture cap;
    ov::Histogram h("3,1,2");
    // With a zero total, each share is 0/0 and prints as nan.
    EXPECT_EQ("1:nan,2:nan,3:nan", h.to_string()); // nothing counted yet
    h.insert(0.5);
    EXPECT_TRUE(cap.contains("value 0.5 below histogram range, discarding"));
    h.insert(1.5);
    h.insert(2);
    h.insert(2.5);
    h.insert(1e9);
    // Four samples count: 1.5 in bin 1, 2 and 2.5 in bin 2, 1e9 in bin 3. The discarded 0.5 is not
    // part of the total.
    EXPECT_EQ("1:0.25,2:0.5,3:0.25", h.to_string());
    h.clear();
    EXPECT_EQ("1:nan,2:nan,3:nan", h.to_string());
}

TEST(OvHistogram, BadBoundsTextIsAFatalError)
{
    struct Case {
        const char* text;
        const char* message;
    };
    Case const cases[] = {
        {"1,x", "Parse error (FATAL)"},
        {",1", "Parse error (FATAL)"}, // an empty piece reads as nothing
        {"1,,2", "Parse error (FATAL)"},
        {"1,1", "Failed to insert value: 1 (FATAL)"},
        {"0.5,2,0.50", "Failed to insert value: 0.5 (FATAL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ov::Histogram h(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const ov::Exception& e) {
            // rfind from position 0 tests for a prefix, leaving room for further text after the
            // message.
            EXPECT_EQ(0u, std::string(e.what()).rfind(c.message, 0)) << e.what();
            EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        }
    }
}

TEST(OvHistogram, WithoutBinsEverySampleIsDiscarded)
{
    orv_testing::LogCapture cap;
    ov::Histogram h("");
    EXPECT_EQ("", h.to_string());
    h.insert(1);
    h.insert(0);
    EXPECT_EQ("", h.to_string());
    ASSERT_EQ(2u, cap.lines().size());
    EXPECT_EQ(OV_LOG_WARN, cap.lines()[0].first);
    EXPECT_EQ("Histogram without bins, discarding value 1", cap.lines()[0].second);
}

} // namespace

/*
 * Checks the C logging calls, the stream loggers and the hex dump by comparing the text they
 * produce. Log lines are caught either by DefaultSink, which gives the built-in sink a temporary
 * file, or by LogCapture, which collects pairs of level and line. Sink, debug switch, timestamp
 * switch and debug filter are shared by the whole process, so tests have to put back what they
 * change. LevelGuard does so for the two switches and is declared before the sinks, so that it
 * acts after they are gone. The filter cannot be put back, and its test runs in a child process.
 */
#include "ov_log.h"
#include "ov_logger.hpp"

#include "log_capture.hpp"
#include "xelt.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The server's logger callback receives the library's severities unchanged.
static_assert(int(XELT_LOG_FATAL) == OV_LOG_FATAL && int(XELT_LOG_ERROR) == OV_LOG_ERROR &&
                  int(XELT_LOG_WARN) == OV_LOG_WARN && int(XELT_LOG_INFO) == OV_LOG_INFO &&
                  int(XELT_LOG_DEBUG) == OV_LOG_DEBUG,
              "log levels of the interface and the library differ");

// Routes the default sink into a temporary file and reads back what it wrote.
class DefaultSink {
public:
    DefaultSink() : file_(std::tmpfile()) { ov_conf_set_log_file(file_); }
    ~DefaultSink()
    {
        // Detached before the file is closed: the library must not keep a closed FILE, and the
        // announcement of a change goes through the sink being replaced.
        ov_conf_set_log_file(nullptr);
        std::fclose(file_);
    }
    // Returns everything written since construction, not just what is new. Reading stops at end of
    // file, which leaves the position right for further log lines and is what C asks for before a
    // stream may turn from reading to writing.
    std::string text()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* file_;
};

// Switches debug and self timestamps off at the end of a test, including when an ASSERT leaves it
// early.
struct LevelGuard {
    ~LevelGuard()
    {
        ov_conf_debug_off();
        ov_conf_self_tstamp_off();
    }
};

// ERROR and FATAL lines carry file, function and line number here, while INFO and WARN do not.
// Level names are padded to five characters.
TEST(OvLog, DefaultSinkAddsPrefixAndLocationOnlyWhereDue)
{
    LevelGuard guard;
    DefaultSink sink;
    ov_log(OV_LOG_ERROR, "a.c", "f", 7, "%d", 5);
    ov_log(OV_LOG_INFO, "a.c", "f", 7, "%d", 5);
    ov_log(OV_LOG_WARN, "a.c", "f", 7, "w");
    // A null format stands for an empty message: prefix and location are still written.
    ov_log(OV_LOG_FATAL, "a.c", "f", 7, nullptr);
    EXPECT_EQ("ERROR: a.c:f():7: 5\n INFO: 5\n WARN: w\nFATAL: a.c:f():7: \n", sink.text());
}

TEST(OvLog, OtherCallbackGetsBareLineAndTimestamp)
{
    LevelGuard guard;
    orv_testing::LogCapture cap;
    ov_log(OV_LOG_ERROR, "a.c", "f", 7, "%d", 5);
    ov_log(OV_LOG_INFO, "a.c", "f", 7, "%d", 5);
    ov_conf_debug_on();
    // An INFO line, yet it gains its location because debug is on.
    ov_log(OV_LOG_INFO, "a.c", "f", 8, "x");
    ov_conf_debug_off();
    ov_conf_self_tstamp_on();
    ov_log(OV_LOG_INFO, "a.c", "f", 7, "%d", 5);

    auto const lines = cap.lines();
    // Four messages and two debug announcements. Turning on timestamps adds no line here, where
    // debug is off; SwitchMessagesReachTheOldSink sees that announcement with debug on.
    ASSERT_EQ(lines.size(), 6u); // debug on/off announce themselves
    EXPECT_EQ(lines[0], std::make_pair(1, std::string("a.c:f():7: 5")));
    EXPECT_EQ(lines[1], std::make_pair(3, std::string("5")));
    EXPECT_NE(lines[2].second.find("Turning debug logging on"), std::string::npos);
    EXPECT_EQ(lines[3], std::make_pair(3, std::string("a.c:f():8: x")));
    EXPECT_NE(lines[4].second.find("Turning debug logging off"), std::string::npos);
    // "YYYY-MM-DD hh:mm:ss.mmm 5"
    std::string const& ts = lines[5].second;
    // The timestamp takes 23 characters (10 for the date, a space, 8 for the time, 4 for the
    // milliseconds), and " 5" makes 25.
    ASSERT_EQ(ts.size(), 25u) << ts;
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.substr(23), " 5");
}

TEST(OvLog, LongLinesAreCut)
{
    orv_testing::LogCapture cap;
    std::string const big(5000, 'x');
    ov_log(OV_LOG_INFO, "a.c", "f", 1, "%s", big.c_str());
    ASSERT_EQ(cap.lines().size(), 1u);
    // Of 5000 characters 2047 remain, and the rest is dropped instead of continuing in a second
    // line. The count holds for an INFO line with debug off, which has no location in front.
    EXPECT_EQ(cap.lines()[0].second.size(), 2047u);
}

TEST(OvLog, DebugSwitchAnnouncements)
{
    LevelGuard guard;
    orv_testing::LogCapture cap;
    ov_conf_debug_off(); // already off: silent
    EXPECT_TRUE(cap.lines().empty());
    ov_conf_debug_on();
    ov_conf_debug_off();
    auto const lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, OV_LOG_DEBUG);
    EXPECT_NE(lines[0].second.find("Turning debug logging on"), std::string::npos);
    EXPECT_NE(lines[1].second.find("Turning debug logging off"), std::string::npos);
    EXPECT_EQ(ov_log_level(), OV_LOG_INFO);
}

TEST(OvLogger, HeadsDependOnSinkAndLevel)
{
    LevelGuard guard;
    {
        DefaultSink sink;
        // Unlike ov_log, the stream logger leaves the location out of an ERROR line as long as
        // debug is off.
        log_error << "boom " << 1;
        log_debug << "hidden";
        EXPECT_EQ("ERROR: boom 1\n", sink.text());
    }
    {
        orv_testing::LogCapture cap;
        log_error << "boom";
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(cap.lines()[0], std::make_pair(1, std::string("boom")));
        // a self timestamp is only for the default sink
        ov_conf_self_tstamp_on();
        log_info << "i";
        ov_conf_self_tstamp_off();
        ASSERT_EQ(cap.lines().size(), 2u);
        EXPECT_EQ(cap.lines()[1].second, "i");
        ov_conf_debug_on();
        // Drops the earlier lines and the debug announcement, so that the warning is the single
        // line left.
        cap.clear();
        log_warn << "w";
        auto const lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, ov::LOG_WARN);
        // file:function():line: text
        EXPECT_NE(lines[0].second.find("log_test.cpp:TestBody():"), std::string::npos)
            << lines[0].second;
        // The line number in the middle moves with every edit of the source, so just the two ends
        // of the text are checked.
        EXPECT_EQ(lines[0].second.substr(lines[0].second.size() - 3), ": w");
    }
    {
        DefaultSink sink;
        log_error << "e"; // debug is still on: prefix, then the location
        std::string const text = sink.text();
        EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
        EXPECT_NE(text.find("log_test.cpp:TestBody():"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 4), ": e\n") << text;

        // Announced in the file too, so it has to come before the length is taken.
        ov_conf_debug_off();
        // text() returns the whole file; this offset cuts off all that was written before the
        // timestamped line.
        size_t const before = sink.text().size();
        ov_conf_self_tstamp_on();
        log_warn << "t";
        ov_conf_self_tstamp_off();
        // "YYYY-MM-DD hh:mm:ss.mmm  WARN: t\n"
        std::string const ts = sink.text().substr(before);
        // 23 characters of timestamp and 10 of "  WARN: t" with its newline.
        ASSERT_EQ(ts.size(), 33u) << ts;
        EXPECT_EQ(ts[4], '-');
        EXPECT_EQ(ts[13], ':');
        EXPECT_EQ(ts[19], '.');
        EXPECT_EQ(ts.substr(23), "  WARN: t\n");
    }
}

// The switches announce a change through the sink that was in place before it.
std::vector<std::string> second_sink_lines;
void second_sink(int, const char* msg) { second_sink_lines.emplace_back(msg); }

TEST(OvLog, SwitchMessagesReachTheOldSink)
{
    LevelGuard guard;
    // The vector outlives the test, so a repeated run in one process would otherwise begin with
    // the old line.
    second_sink_lines.clear();
    {
        orv_testing::LogCapture cap;
        // Stays on to the end of the test; the timestamp switch would not be announced without it.
        ov_conf_debug_on();
        cap.clear();
        ov_conf_self_tstamp_on();
        ov_conf_self_tstamp_off();
        ov_conf_set_log_callback(second_sink);
        EXPECT_TRUE(cap.contains("Turning self timestamping on"));
        EXPECT_TRUE(cap.contains("Turning self timestamping off"));
        EXPECT_TRUE(cap.contains("Logging function changed by application"));
        EXPECT_TRUE(second_sink_lines.empty());
        ov_conf_set_log_callback(nullptr);
        ASSERT_EQ(second_sink_lines.size(), 1u);
        EXPECT_NE(second_sink_lines[0].find("Logging function restored to default"),
                  std::string::npos);
    }
    {
        // Destroying the second sink does not make this one current again, but its file is still
        // open and keeps the announcement.
        DefaultSink first;
        {
            DefaultSink second; // its announcement goes to the first file
            EXPECT_EQ(second.text(), "");
        }
        EXPECT_NE(first.text().find("Log file changed by application"), std::string::npos);
    }
}

TEST(OvLogger, NullLocationStopsTheLine)
{
    LevelGuard guard;
    orv_testing::LogCapture cap;
    ov_conf_debug_on();
    const struct {
        const char* file;
        const char* func;
        const char* expected;
    } cases[] = {
        {nullptr, "f", ""},
        {"a.c", nullptr, "a.c:"}, // the file before the missing name stays
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        cap.clear();
        {
            // The line is handed on when the logger is destroyed, so the block has to end before
            // the lines are counted.
            ov::Logger l(ov::LOG_INFO);
            l.get(c.file, c.func, 1) << "text";
        }
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(cap.lines()[0].second, c.expected);
    }
}

// Two functions with the same body, because the filter goes by the name of the function that logs.
void filtered_function(const std::string& tag) { log_debug << tag; }
void other_function(const std::string& tag) { log_debug << tag; }

// The filter only ever grows, so the test runs in a freshly started copy of this
// program: it leaves nothing behind for the tests after it, or for a repeated run.
TEST(OvLoggerDeathTest, DebugFilterAdmitsNamedFunctions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation in the child would not reach the parent, so the checks report through
    // the exit code. Each has its own bit: 20, for example, would mean that checks 4 and 16
    // failed.
    EXPECT_EXIT(
        {
            int code = 0;
            auto check = [&code](bool ok, int bit) {
                if (!ok) code |= bit;
            };
            {
                orv_testing::LogCapture cap;
                ov_conf_debug_on();
                cap.clear();
                filtered_function("a");
                other_function("b");
                check(cap.lines().size() == 2u, 1); // an empty filter admits everything

                check(!ov::Logger::no_debug("x.c", "anything", 1), 2);
                ov::Logger::set_debug_filter("filtered_function,Class");
                cap.clear();
                filtered_function("a");
                other_function("b");
                check(cap.lines().size() == 1u &&
                          cap.lines()[0].second.find("a") != std::string::npos,
                      4);
                check(!ov::Logger::no_debug("x.c", "Class::method", 1), 8); // part before ':'
                check(ov::Logger::no_debug("x.c", "Other::method", 1), 16);
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OvHexdump, Layout)
{
    struct Case {
        std::vector<unsigned char> bytes;
        // Size of the output with its terminating zero. With 6, "0001" and the zero take 5, and
        // two more digits do not fit; with 10, "00010203 " and the zero fill it exactly.
        ssize_t                    str_size;
        // When set, a printable byte is written as itself and a dot, and others stay in hex, so a
        // byte takes two characters either way.
        bool                       alpha;
        std::string                expected;
    };
    std::vector<unsigned char> ten;
    for (unsigned char i = 0; i < 10; ++i) ten.push_back(i);
    std::vector<unsigned char> b33(33, 0xab);
    std::string line32;
    // Eight groups of four bytes are the 32 bytes of a full line. The 33rd byte follows a newline,
    // not a space.
    for (int g = 0; g < 8; ++g) line32 += std::string(g ? " " : "") + "abababab";
    std::vector<Case> const cases = {
        {ten, 100, false, "00010203 04050607 0809"},
        {ten, 1, false, ""},
        {ten, 6, false, "0001"},  // stops at a byte boundary
        {ten, 10, false, "00010203 "}, // the separator fits, the next byte does not
        {b33, 200, false, line32 + "\nab"},
        {{0x41, 0x0a}, 10, true, "A.0a"},
    };
    for (const Case& c : cases) {
        char out[256];
        ov_hexdump(c.bytes.data(), static_cast<ssize_t>(c.bytes.size()), out, c.str_size,
                   c.alpha);
        EXPECT_EQ(c.expected, out) << c.expected;
    }
}

TEST(OvHexdump, StreamFormSplitsIn32ByteLines)
{
    // 65 bytes are two full lines and one byte over; newlines stand between lines, with none at
    // the end.
    std::vector<unsigned char> bytes(65, 0x11);
    std::ostringstream os;
    os << ov::Hexdump(bytes.data(), bytes.size());
    std::string line;
    for (int g = 0; g < 8; ++g) line += std::string(g ? " " : "") + "11111111";
    EXPECT_EQ(line + "\n" + line + "\n11", os.str());

    std::ostringstream empty;
    empty << ov::Hexdump(bytes.data(), 0);
    EXPECT_EQ("", empty.str());
}

} // namespace

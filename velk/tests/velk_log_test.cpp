// The arbitrator's log sinks: the file gets one flushed line per log line and is
// reopened by name after a rotation; severities map onto system log priorities.
#include "velk_config.hpp"
#include "velk_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ov_log.h"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "temp_dir.hpp"

namespace {

std::string slurp(const std::string& p)
{
    std::ifstream     f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(VelkLog, FileLinesAreFlushedAndTheFileReopensAfterRotation)
{
    orv_testing::TempDir dir;
    std::string const    path = dir.file("velkd.log");
    std::ofstream(path) << "kept\n";
    velk::set_logfile(path);
    log_info << "first line";
    // Flushed as written: readable before anything else happens.
    std::string const one = slurp(path);
    EXPECT_EQ(0u, one.find("kept\n")) << "the file is appended to";
    EXPECT_NE(std::string::npos, one.find("first line\n"));

    std::string const rotated = dir.file("velkd.log.1");
    ASSERT_EQ(0, std::rename(path.c_str(), rotated.c_str()));
    EXPECT_TRUE(velk::reopen_logfile());
    log_info << "second line";
    EXPECT_NE(std::string::npos, slurp(path).find("second line\n"));
    EXPECT_EQ(std::string::npos, slurp(rotated).find("second line"));

    ov_conf_set_log_callback(ov_log_cb_default);
}

TEST(VelkLog, SyslogPriorities)
{
    // LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG: <syslog.h>'s names clash
    // with the logger's own.
    const std::pair<int, int> cases[] = {
        {OV_LOG_FATAL, 2}, {OV_LOG_ERROR, 3}, {OV_LOG_WARN, 4}, {OV_LOG_INFO, 6}, {OV_LOG_DEBUG, 7}};
    for (const auto& c : cases) EXPECT_EQ(c.second, velk::syslog_priority(c.first)) << c.first;
}

TEST(VelkLog, UnopenableFileIsAnError)
{
    EXPECT_THROW(velk::set_logfile("/nonexistent-dir/velkd.log"), ov::Exception);
}

} // namespace

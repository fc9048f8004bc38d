// The velkd program's command-line behaviour: help and version end with 0, a bad
// option or configuration file with 2 and one line naming it and pointing to --help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "temp_dir.hpp"

namespace {

using velk_test::slurp;
using velk_test::wait_for_text;
using velk_test::wait_gone;

struct Outcome {
    int         status;
    std::string err;
};

// Runs velkd with `args` in `cwd` (a directory of its own when empty), where it keeps
// its cache; its output into a file.
Outcome velkd(const std::vector<std::string>& args, const std::string& cwd = std::string())
{
    orv_testing::TempDir dir;
    std::string const    out = dir.file("out");
    pid_t const          pid = velk_test::spawn(VELKD_PATH, args, out, cwd.empty() ? dir.path() : cwd);
    EXPECT_GT(pid, 0);
    int const status = pid > 0 ? velk_test::wait_exit(pid, 30) : -1;
    return {status, slurp(out)};
}

TEST(Velkd, HelpAndVersionExitZero)
{
    Outcome const h = velkd({"--help"});
    EXPECT_EQ(0, h.status);
    EXPECT_NE(std::string::npos, h.err.find("Usage: ")) << h.err;
    EXPECT_EQ(0, velkd({"--version"}).status);
}

TEST(Velkd, BadInputExitsTwoWithOneLine)
{
    orv_testing::TempDir dir;
    std::string const    cnf = dir.file("bad.cnf");
    std::ofstream(cnf) << "help = 1\n";
    struct Case {
        std::vector<std::string> args;
        const char*              names;
    };
    const Case cases[] = {
        {{"--bogus"}, "bogus"},
        {{"-g", "g"}, "Group address not specified"},
        {{"-a", "x", "-g", "g", "-c", cnf}, "help"},
        {{"-a", "x", "-g", "g", "-c", dir.file("missing.cnf")}, "missing.cnf"},
    };
    for (const Case& c : cases) {
        Outcome const r = velkd(c.args);
        EXPECT_EQ(2, r.status) << c.names;
        EXPECT_NE(std::string::npos, r.err.find(c.names)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("--help")) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

// Over the one-node loop-back group: a daemon writes its log file, reopens it on SIGHUP
// and leaves gracefully on SIGTERM.
TEST(Velkd, DaemonLogsReopensAndLeavesOnSignal)
{
    orv_testing::TempDir dir;
    std::string const    log = dir.file("velkd.log");
    Outcome const        parent = velkd({"-d", "-a", "dummy://", "-g", "grp", "-l", log}, dir.path());
    EXPECT_EQ(0, parent.status) << "the foreground process ends once detached";
    ASSERT_TRUE(wait_for_text(log, "New configuration 1")) << slurp(log);
    std::string const text = slurp(log);
    size_t const      at   = text.find("running as process ");
    ASSERT_NE(std::string::npos, at);
    pid_t const pid = pid_t(std::atol(text.c_str() + at + 19));
    ASSERT_GT(pid, 1);

    std::string const rotated = dir.file("velkd.log.1");
    ASSERT_EQ(0, std::rename(log.c_str(), rotated.c_str()));
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(wait_for_text(log, "Exiting main loop")) << slurp(log);
    EXPECT_NE(std::string::npos, slurp(log).find("leaving the group"));
    EXPECT_TRUE(wait_gone(pid)) << "the daemon is not our child: it is polled";
}

} // namespace
